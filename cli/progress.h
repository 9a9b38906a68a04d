/* The progress bar on the standard error: frames done, of how many,
 * frames per second and the time left. */
#ifndef CHROMASIEVE_CLI_PROGRESS_H
#define CHROMASIEVE_CLI_PROGRESS_H

struct Progress {
    bool on = false;
    bool drawn = false;
    int total = 0; /* 0 when unknown (streams) */
    int done = 0;
    double start = 0;
};
/* Seconds on the monotonic clock. */
double now_seconds();

/* Removes the bar, so that a line can be printed in its place. */
void progress_clear(Progress *p);

/* Draws the bar again with p->done frames done, when it is on. */
void progress_draw(Progress *p);

#endif

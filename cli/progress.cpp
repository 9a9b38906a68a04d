/* The progress bar (progress.h). */
#include "progress.h"

#include <stdio.h>
#include <time.h>

// Keeps a one-line display on the standard error, redrawn in place: the rate and time left come
// from the frames done since `start`, and `drawn` tells progress_clear whether there is a line to
// erase.
double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void progress_clear(Progress *p)
{
    if (p->drawn) fputs("\r\033[K", stderr);
    p->drawn = false;
}

void progress_draw(Progress *p)
{
    if (!p->on) return;
    double t = now_seconds() - p->start;
    double fps = t > 0 ? p->done / t : 0;
    char line[160];
    if (p->total > 0) {
        const int width = 30;
        // Rounds down: 10 of 40 frames fill 7 of the 30 cells.
        int fill = p->done * width / p->total;
        char bar[width + 1];
        for (int i = 0; i < width; i++) bar[i] = i < fill ? '#' : '.';
        bar[width] = 0;
        // Rounded to the nearest second; 0 while no rate is known.
        int left = fps > 0 ? (int)((p->total - p->done) / fps + 0.5) : 0;
        snprintf(line, sizeof line, "\r[%s] %d/%d frames  %.2f fps  %d:%02d left\033[K", bar, p->done, p->total,
                 fps, left / 60, left % 60);
    } else {
        snprintf(line, sizeof line, "\r%d frames  %.2f fps\033[K", p->done, fps);
    }
    fputs(line, stderr);
    fflush(stderr);
    p->drawn = true;
}

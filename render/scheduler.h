/* The run of `chromasieve key`: its frames keyed in this process or in
 * worker processes and delivered in frame order. */
#ifndef CHROMASIEVE_RENDER_SCHEDULER_H
#define CHROMASIEVE_RENDER_SCHEDULER_H

#include "key_setup.h"

/* Runs the job; on failure prints one line on standard error. Returns the
 * exit status (0 done, 1 failed). */
int key_run(KeySetup &setup);

#endif

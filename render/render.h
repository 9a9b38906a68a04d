/* Keying frames: what `chromasieve key` was asked to do (key_setup.h),
 * one frame's key (key_frame.h) and its --refine step (refine_keyed.h),
 * the clean plate read once for the run (plate.h),
 * the rule that no output is another frame's input (output_names.h),
 * the run that hands frames out and delivers them in order
 * (scheduler.h), the worker processes (workers.h) and the CPUs they may
 * use (cpus.h), where a run's frames come from (source.h), which of them
 * are finished already (finished_frame.h) and its --report lines
 * (frame_log.h), the setup of a run from or into a clip (clip_setup.h),
 * a stream's first frame read ahead of the run (stream_head.h), and the
 * end on a stopping signal that leaves no part-written file (signals.h). */
#ifndef CHROMASIEVE_RENDER_H
#define CHROMASIEVE_RENDER_H

#include "clip_setup.h"
#include "cpus.h"
#include "finished_frame.h"
#include "frame_log.h"
#include "key_frame.h"
#include "key_setup.h"
#include "output_names.h"
#include "plate.h"
#include "refine_keyed.h"
#include "scheduler.h"
#include "signals.h"
#include "source.h"
#include "stream_head.h"
#include "workers.h"

#endif

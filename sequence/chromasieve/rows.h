/* The row-streamed pipeline: the pixel work of a frame's stages done row
 * by row, once the stages have reported, allocated and decided. */
#ifndef CHROMASIEVE_ROWS_H
#define CHROMASIEVE_ROWS_H

#include "frame.h"

/* Whether the work image has room for the streamed pipeline's rows. */
bool streamable(const Frame *f);
/* Runs stages 4 to 12's pixel work row by row. */
void stream_frame(Frame *f);

#endif

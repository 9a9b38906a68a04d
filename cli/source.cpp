/* Where frames come from (source.h). */
#include "source.h"

bool next_frame(Source *src, int *frame)
{
    if (src->next >= src->frames.size()) return false;
    *frame = src->frames[src->next++];
    return true;
}

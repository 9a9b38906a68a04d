/* The frame's pixel work over the whole frame at once: what the reference
 * library always runs, and the shipped one for frames too small to
 * stream. */
#include "wholeframe.h"

#include <string.h>

#include "spans.h"

void whole_lay(const Frame *f)
{
    if (f->fdest)
        yuvfromfloat(f->fsrc, f->fwork, f->pixels);
    else
        yuvfrombytes(f->csrc, f->fwork, f->pixels);
    if (f->check == BACKGROUND_COLOUR)
        colourspan(f, f->fback, f->pixels);
    else if (f->check < BACKGROUND_SECOND)
        makecheck(f->fback, f->sx, f->sy);
    else
        secondspan(f, 0, f->fback, f->pixels);
}

void whole_display(const Frame *f)
{
    const DisplayPlan *p = &f->plan;
    if (p->display == SHOW_SELECTION) {
        selectspan(f, f->fwork, f->fback, f->pixels);
    } else if (!p->keyed) {
        yuvspan(f, f->fwork, f->fback, f->pixels);
    } else {
        keyspan(f, f->fwork, f->fback, f->pixels);
        if (p->edge) memcpy(f->fwork, f->fback, (size_t)f->floatbytes);
    }
}

void whole_finish(const Frame *f)
{
    const DisplayPlan *p = &f->plan;
    if (p->matte)
        maskspan(p->edge ? f->fwork : f->fback, f->fback, f->pixels);
    else if (p->edge)
        mergespan(f->fwork, f->fback, f->pixels);
    if (!f->fdest && f->cdest) fl2ch(f->fback, f->cdest, f->values);
}

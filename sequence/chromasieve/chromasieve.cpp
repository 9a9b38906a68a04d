/* chromasieve: chroma-key sequence effect.
 *
 * The host loads this library, reads the registration record and the
 * parameter table, and calls plugin_seq_doit once per frame. A frame is
 * keyed in YUV against a box, composited over a background in RGB, and
 * written to the output as floats or bytes. Everything a frame needs is
 * allocated from the host for the length of the call and released on
 * every path; nothing survives between calls.
 *
 * What a frame prints and which buffers it asks the host for are part of
 * what it does, the same at every size: so every stage runs in turn,
 * reports and allocates, also when the frame is large enough to go row by
 * row. The stages only decide (and note their blur kernels); the pixel
 * work is done in the buffers they obtained by one of two pipelines, to
 * the same bits: whole_lay, whole_display and whole_finish (wholeframe.cpp)
 * between the blurs, or stream_frame (rows.cpp) once the stages are done.
 * Which stages a display runs, and which pipeline, the frame's plan
 * (DisplayPlan, frame.h) says. */
#include <stdio.h>
#include <string.h>

#include "chromasieve.h"
#include "build.h"
#include "blur.h"
#include "frame.h"
#include "rows.h"
#include "spans.h"
#include "states.h"
#include "wholeframe.h"


/* ---- registration ------------------------------------------------------ */

extern "C" {
CS_EXPORT extern const char name[24];
CS_EXPORT extern const VarStruct varstr[CS_NVARS];
CS_EXPORT extern float cfra;
}

const char name[24] = "chromasieve1.3";

/* The parameter panel; one row per slot of Cast, in slot order. */
const VarStruct varstr[CS_NVARS] = {
    {CTRL_TOG3 | VAR_SHORT, "chromasieve1.3", 1.0f, 0.0f, 0.1f,
     "toggle chromasieve plugin off || on || invert selection"},
    {CTRL_TOG | VAR_INT, "dv4.1.1", 0.0f, 0.0f, 0.0f, "dv 4:1:1 compression filter"},
    {CTRL_NUMSLI | VAR_FLOAT, "Ymin", 0.1f, 0.0f, 1.0f, "lower luminance clip"},
    {CTRL_NUMSLI | VAR_FLOAT, "Ymax", 0.9f, 0.0f, 1.0f, "upper luminance clip"},
    {CTRL_NUMSLI | VAR_FLOAT, "Uclip", 0.5f, 0.0f, 1.0f, "blue factor clipping value"},
    {CTRL_NUMSLI | VAR_FLOAT, "Vclip", 0.5f, 0.0f, 1.0f, "red factor clipping value"},
    {CTRL_NUM | VAR_INT, "display:", 0.0f, 0.0f, 5.0f,
     "display: 0)composited output, 1)selection, 2)alpha mask, 3) Y, 4) U, 5) V"},
    {CTRL_TOG3 | VAR_SHORT, "check / ibuf2", 0.0f, 0.0f, 1.0f,
     "composite background: color(off) || checker board || use ibuf2"},
    {CTRL_COL | VAR_UCHAR, "back Color", 0.0f, 0.0f, 255.0f, "background color"},
    {CTRL_TOG | VAR_INT, "edge blur", 0.0f, 0.0f, 1.0f, "alpha blur of mask edge"},
    {CTRL_NUM | VAR_FLOAT, "blur", 0.6f, 0.0f, 10.0f, "Amount of edge blur"},
    {CTRL_NUM | VAR_INT, "radius", 1.0f, 1.0f, 5.0f, "radius of edge blur [kernal=(2*radius)+1]"},
    {CTRL_TOG3 | VAR_SHORT, "info / TMI", 1.0f, 0.0f, 1.0f,
     "output plugin info to the console or (probably)Too Much Info"},
    {CTRL_TOG3 | VAR_SHORT, "spill / spill+", 0.0f, 0.0f, 1.0f,
     "green spill reduction w/ respill: manual adjustment || auto to bk color"},
    {CTRL_NUM | VAR_FLOAT, "factor", 0.0f, 0.0f, 1.0f, "green spill reduction factor"},
    {CTRL_NUM | VAR_FLOAT, "Yadj", 0.0f, -1.0f, 1.0f,
     "luminance adjustment of spill area -> not active with spill+"},
    {CTRL_NUM | VAR_FLOAT, "Uadj", 0.0f, -1.0f, 1.0f,
     "blue adjustment of spill area -> not active with spill+"},
    {CTRL_NUM | VAR_FLOAT, "Vadj", 0.0f, -1.0f, 1.0f,
     "red adjustment of spill area -> not active with spill+"},
};

float cfra = 0.0f;

extern "C" CS_EXPORT int plugin_seq_getversion(void) { return PLUGIN_SEQ_VERSION; }

extern "C" CS_EXPORT void plugin_init(void) {}

extern "C" CS_EXPORT void plugin_but_changed(int but) { (void)but; }

extern "C" CS_EXPORT void plugin_getinfo(PluginInfo *info)
{
    info->name = (char *)name;
    info->nvars = CS_NVARS;
    info->cfra = &cfra;
    info->varstr = (VarStruct *)varstr;
    info->init = plugin_init;
    info->seq_doit = plugin_seq_doit;
    info->callback = plugin_but_changed;
}

/* ---- one frame ---------------------------------------------------------- */

/* The displays as the console names them. */
static const char *const displaynames[SHOW_COUNT] = {
    "normal output", "selection", "key mask...", "luminence(y)", "chrominance(u)", "chrominance(v)",
};

/* Copies the input to the output unchanged: floats when the output has a
 * float image, bytes otherwise; a copy without its source is skipped. */
static void passthrough(const Frame *f)
{
    if (f->fdest) {
        if (f->fsrc) memmove(f->fdest, f->fsrc, (size_t)f->floatbytes);
    } else if (f->cdest && f->csrc) {
        memmove(f->cdest, f->csrc, (size_t)f->values);
    }
}

/* The stages the display of block c runs; whether its pixels stream is
 * left for when the frame's sizes are known. */
static DisplayPlan plandisplay(const Cast *c)
{
    DisplayPlan p;
    memset(&p, 0, sizeof p);
    /* a selector outside the displays shows the composite, and says so */
    p.display = c->showchannel >= 0 && c->showchannel < SHOW_COUNT ? c->showchannel : SHOW_COMPOSITE;
    p.keyed = p.display == SHOW_COMPOSITE || p.display == SHOW_MATTE;
    p.matte = p.display == SHOW_MATTE;
    p.edge = p.keyed && c->edgeblur != 0;
    p.edgeradius = p.edge ? edgeradius(c) : 0;
    p.channel = p.display >= SHOW_Y ? p.display - SHOW_Y : 0;
    p.dvfilter = c->dv411 != 0;
    return p;
}

/* ---- stages --------------------------------------------------------------- */

/* Stage 1: the selectors from the block, the sizes and pixels from the
 * images, and the plan. False, having said so, for a frame size no buffer
 * can hold. */
static bool decode(Frame *f, Cast *c, int32_t sx, int32_t sy, const ImBuf *ibuf1, const ImBuf *out)
{
    memset(f, 0, sizeof *f);
    f->cast = c;
    f->talk = tog3_load(c->talk);
    f->check = tog3_load(c->check);
    f->bleed = tog3_load(c->bleed);
    f->showchannel = c->showchannel;
    f->plan = plandisplay(c);
    if (f->talk) printf("\nchromasieve...frame %d...setting up\n", (int)cfra);
    if (!fitsimage(sx, sy)) {
        printf("bad frame size %dx%d...aborting\n", sx, sy);
        return false;
    }
    f->sx = sx;
    f->sy = sy;
    f->pixels = sx * sy;
    f->values = 4 * f->pixels;
    f->floatbytes = 4 * f->values;
    f->csrc = ibuf1 ? (const unsigned char *)ibuf1->rect : NULL;
    f->fsrc = ibuf1 ? ibuf1->rect_float : NULL;
    f->cdest = out ? (unsigned char *)out->rect : NULL;
    f->fdest = out ? out->rect_float : NULL;
    /* large frames go row by row once the stages have reported */
#ifdef CS_REFERENCE
    f->plan.streamed = false;
#else
    f->plan.streamed = streamable(f);
#endif
    return true;
}

/* Stages 3 and 4's buffers: the work image, and the composite, which is
 * the float output itself or a float image of its own for a byte output.
 * False, having said why, when the frame cannot go on; then release
 * gives back whatever was obtained. */
static bool workimages(Frame *f)
{
    f->fwork = (float *)mallocN(f->floatbytes, "workbuf");
    if (!f->fwork) {
        printf("buffer allocation failure\n");
        return false;
    }
    if (f->fdest) {
        if (!f->fsrc) {
            if (f->talk) printf("no float foreground...aborting\n");
            return false;
        }
        f->fback = f->fdest;
        return true;
    }
    if (f->talk) printf("\nno floatbuffer...this plugin uses float values->converting...\n");
    if (!f->csrc) {
        if (f->talk) printf("heh...no char buffer either...aborting\n");
        return false;
    }
    f->fback = (float *)mallocN(f->floatbytes, "malfback");
    if (!f->fback) {
        printf("buffer allocation failure\n");
        return false;
    }
    return true;
}

/* Gives back the buffers workimages obtained, the composite first. */
static void release(Frame *f)
{
    if (f->fback && f->fback != f->fdest) freeN(f->fback);
    if (f->fwork) freeN(f->fwork);
}

/* Stage 5: the background colour, in RGB for the background and the
 * reports, in YUV for the automatic respill. */
static void backgroundcolour(Frame *f)
{
    ch2fl(f->cast->bcol, f->bgrgb, 4);
    frgb2fyuv(f->bgrgb, f->bgyuv);
}

/* Stage 6 for a background other than the colour: checkerboard or second
 * input, or the fallback that resets the selector in the host's block. */
static void otherbackground(Frame *f, ImBuf *ibuf1, ImBuf *ibuf2)
{
    bool report = f->talk && f->showchannel != SHOW_SELECTION;
    if (f->check < BACKGROUND_SECOND) {
        if (report) printf("-> background: checkerboard...\n");
        return;
    }
    /* A second input with no image at all cannot be a background. */
    if (ibuf2 && ibuf2 != ibuf1 && (ibuf2->rect_float || ibuf2->rect)) {
        f->ibuf2 = ibuf2;
        if (report) printf("-> background: ibuf2...\n");
        return;
    }
    if (report) printf("...no ibuf2...defaulting...");
    f->cast->check[1] = 0;
    f->cast->check[0] = 0;
    f->check = BACKGROUND_COLOUR;
}

/* Stage 6 for the background colour. */
static void colourbackground(const Frame *f)
{
    if (f->talk && f->showchannel != SHOW_SELECTION)
        printf("-> background color  R:%4.3f G:%4.3f B:%4.3f A:%4.3f ...\n", f->bgrgb[0], f->bgrgb[1],
               f->bgrgb[2], f->bgrgb[3]);
}

/* Stage 6: which background the composite gets. */
static void background(Frame *f, ImBuf *ibuf1, ImBuf *ibuf2)
{
    if (f->check != BACKGROUND_COLOUR) otherbackground(f, ibuf1, ibuf2);
    if (f->check == BACKGROUND_COLOUR) colourbackground(f);
}

/* One blur of the work image in place; when streamed, only its reports
 * and buffers, keeping its kernel for the rows. */
static bool workblur(const Frame *f, float bfactor, int32_t rad, int32_t bmode, float *kernel)
{
    if (!f->plan.streamed) {
        gaussianBlur(f->fwork, f->fwork, f->sx, f->sy, bfactor, rad, f->talk, bmode);
        return false;
    }
    BlurRun b;
    if (!blur_open(&b, f->sx, f->sy, bfactor, rad, f->talk, bmode)) return false;
    memcpy(kernel, b.filter, sizeof(float) * (2 * rad + 1));
    blur_close(&b);
    return true;
}

/* Stage 7: smooths U then V of the work image for DV 4:1:1 footage. */
static void dvfilter(Frame *f)
{
    if (f->talk) printf("dv 4:1:1 filter U & V blur...");
    f->dvfilteredu = workblur(f, 1.0f, DV_RADIUS, blurmode(1, false), f->dvkernel);
    f->dvfilteredv = workblur(f, 1.0f, DV_RADIUS, blurmode(2, false), f->dvkernel);
    if (f->talk) printf("dv filter done\n");
}

static void spillreport(const Frame *f)
{
    const Cast *c = f->cast;
    if (f->bleed >= SPILL_AUTO) {
        printf("\nspill+ control at %4.3f%%...auto respill to background color\n"
               "R:%4.3f G:%4.3f B:%4.3f A:%4.3f ...\n",
               c->tgfact, f->bgrgb[0], f->bgrgb[1], f->bgrgb[2], f->bgrgb[3]);
    } else {
        printf("\nspill control at %4.3f%%...manual respill\n", c->tgfact);
    }
}

/* Stage 9's reports: the key and the composite. */
static void keycomposite(const Frame *f)
{
    if (!f->talk) return;
    printf("\nprocessing image...");
    printf("key mask set...");
    if (f->cast->doit[1]) printf("inverting mask...");
    if (f->bleed) spillreport(f);
}

/* Stage 8's reports, and stage 9's for the displays of the key. */
static void display(const Frame *f)
{
    const DisplayPlan *p = &f->plan;
    if (f->talk) printf("show: %d) %s ", f->showchannel, displaynames[p->display]);
    if (p->display == SHOW_SELECTION) {
        if (f->talk) printf("channels...");
    } else if (!p->keyed) {
        if (f->talk) printf("(yuv[%d])...", p->channel);
    } else {
        keycomposite(f);
    }
}

/* Stage 10: the blur of the composite's copy in the work image. */
static void edgesoften(Frame *f)
{
    if (f->talk) printf("edge blur...");
    f->edgeblurred = workblur(f, f->cast->eblur, f->plan.edgeradius, blurmode(0, false), f->edgekernel);
}

/* Stage 12's report: a byte output gets the composite as bytes. */
static void output(const Frame *f)
{
    if (f->fdest) return;
    if (f->talk) printf("\nconverting back to char values...");
}

extern "C" CS_EXPORT void plugin_seq_doit(void *vcast, float facf0, float facf1, int32_t sx,
                                          int32_t sy, ImBuf *ibuf1, ImBuf *ibuf2, ImBuf *out,
                                          ImBuf *use)
{
    (void)facf0, (void)facf1, (void)use;
    Frame f;
    if (!decode(&f, (Cast *)vcast, sx, sy, ibuf1, out)) return;
    const DisplayPlan *p = &f.plan;
    /* stage 2: the effect off */
    if (!f.cast->doit[0]) {
        if (f.talk) printf("just lurking...\n");
        passthrough(&f);
        return;
    }
    if (!workimages(&f)) {
        passthrough(&f);
        release(&f);
        return;
    }
    backgroundcolour(&f);
    background(&f, ibuf1, ibuf2);
    if (!p->streamed) whole_lay(&f); /* stages 4 and 6 of the pixels */
    if (p->dvfilter) dvfilter(&f);
    display(&f);
    if (!p->streamed) whole_display(&f); /* stages 8 and 9, and 10's copy */
    if (p->edge) edgesoften(&f);
    /* the rest of the pixels, or stages 4 to 12 of them row by row */
    if (p->streamed)
        stream_frame(&f);
    else
        whole_finish(&f);
    output(&f);
    release(&f);
    if (f.talk) printf("done\n");
}

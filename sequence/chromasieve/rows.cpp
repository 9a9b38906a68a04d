/* The frame's pixel work streamed in row order.
 *
 * Every value the pipeline produces depends only on a few neighbouring
 * rows: the DV pre-filter reads 2 rows either side, the edge softening
 * erad rows. So instead of whole-frame passes, each row is taken through
 * all stages as soon as the rows it needs exist, and the rows in flight
 * live in small rings at the start of the work image, where they stay in
 * cache. The stages have already reported, allocated and decided (and
 * noted their blur kernels) by the time this runs; the pixel routines are
 * the same span routines the whole-frame pipeline uses, so the results are
 * the same to the bit. */
#include <string.h>

#include "blur.h"
#include "frame.h"

/* Rows k of a ring of n rows, each rowlen floats. */
typedef struct Ring {
    float *base;
    int32_t n;
    size_t rowlen;
} Ring;

static inline float *ringrow(const Ring *r, int32_t k)
{
    return r->base + (size_t)(k % r->n) * r->rowlen;
}

static Ring take(float **next, int32_t n, size_t rowlen)
{
    Ring r = {*next, n > 0 ? n : 1, rowlen};
    *next += (size_t)(n > 0 ? n : 0) * rowlen;
    return r;
}

static inline int32_t clamprow(int32_t y, int32_t sy)
{
    return y < 0 ? 0 : (y >= sy ? sy - 1 : y);
}

static int32_t dvrad(const Frame *f) { return f->cast->dv411 ? 2 : 0; }

static bool keyed(const Frame *f) { return f->sc == 0 || f->sc == 2; }

static int32_t edgerad(const Frame *f)
{
    if (!keyed(f) || !f->cast->edgeblur) return 0;
    int32_t e = f->cast->erad;
    return e < 0 ? 0 : (e > 5 ? 5 : e);
}

int32_t stream_rows(const Frame *f)
{
    int32_t rd = dvrad(f), re = edgerad(f);
    /* rings, the blurred row, the DV column row, two background rows and
     * their bytes, and the keep flags */
    return (rd + 1) + (2 * rd + 1) + (re + 1) + (2 * re + 1) + 6;
}

typedef struct Stream {
    Frame *f;
    int32_t rd, re; /* radii of the DV pre-filter and edge blur, 0 when off */
    size_t rl;      /* floats per row */
    Ring raw;       /* work rows: YUV, DV-filtered in place */
    Ring dvt;       /* DV row-pass rows */
    Ring comp;      /* composite rows of the byte path */
    Ring et;        /* edge row-pass rows */
    float *blurred; /* the edge-blurred composite row */
    float *dvcol;   /* the DV column pass of all four channels */
    /* The colour and the checkerboard give at most two different
     * background rows: made once, then copied. */
    float *bg[2];
    unsigned char *bgbytes[2];
    bool bgmade[2];
    unsigned char *keep;
} Stream;

static float *backrow(const Stream *s, int32_t y)
{
    return s->f->fdest ? s->f->fdest + s->rl * y : ringrow(&s->comp, y);
}

/* Which of the two made background rows row y takes. */
static int32_t bgkind(const Frame *f, int32_t y) { return f->check == 0 ? 0 : (y / 8) % 2; }

static void makebg(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    int32_t k = bgkind(f, y);
    if (s->bgmade[k]) return;
    if (f->check == 0)
        colorspan(f, s->bg[k], f->sx);
    else
        checkspan(s->bg[k], f->sx, checkrowgrey(y));
    fl2ch(s->bg[k], s->bgbytes[k], 4 * f->sx);
    s->bgmade[k] = true;
}

static void layback(Stream *s, int32_t y, float *back)
{
    const Frame *f = s->f;
    if (f->check >= 2) {
        secondspan(f, y * f->sx, back, f->sx);
        return;
    }
    makebg(s, y);
    memcpy(back, s->bg[bgkind(f, y)], s->rl * sizeof(float));
}

/* Foreground row y into YUV, and its DV row pass. */
static void produce(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    float *work = ringrow(&s->raw, y);
    if (f->fdest)
        SPAN(yuvfromfloat)(f->fsrc + s->rl * y, work, f->sx);
    else
        SPAN(yuvfrombytes)(f->csrc + s->rl * y, work, f->sx);
    if (s->rd) blur_row(work, ringrow(&s->dvt, y), f->dvk, f->sx, s->rd);
}

/* Work row y with its chroma DV-filtered, then its display or key. */
static void compose(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    float *work = ringrow(&s->raw, y);
    if (s->rd) {
        /* U and V each depend on their own channel only, so one column
         * pass of all four gives both blurs' values */
        const float *rows[5];
        for (int32_t j = -2; j <= 2; j++) rows[j + 2] = ringrow(&s->dvt, clamprow(y + j, f->sy));
        blur_col(rows, s->dvcol, f->dvk, f->sx, 2, 0);
        for (int32_t i = 0; i < 4 * f->sx; i += 4) {
            if (f->dvu) work[i + 1] = s->dvcol[i + 1];
            if (f->dvv) work[i + 2] = s->dvcol[i + 2];
        }
    }
    float *back = backrow(s, y);
    layback(s, y, back);
    if (f->sc == 1)
        selectspan(f, work, back, f->sx);
    else if (f->sc >= 3)
        yuvspan(f, work, back, f->sx);
    else
        SPAN(keyspan)(f, work, back, f->sx);
    if (s->re) blur_row(back, ringrow(&s->et, y), f->ek, f->sx, s->re);
}

/* Composite row y: edge merge or mask, then out. */
static void finish(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    float *back = backrow(s, y);
    if (keyed(f)) {
        if (s->re) {
            const float *rows[11];
            for (int32_t j = -s->re; j <= s->re; j++)
                rows[j + s->re] = ringrow(&s->et, clamprow(y + j, f->sy));
            blur_col(rows, s->blurred, f->ek, f->sx, s->re, 0);
        }
        if (f->sc == 2)
            maskspan(s->re ? s->blurred : back, back, f->sx);
        else if (s->re)
            mergespan(s->blurred, back, f->sx);
    }
    if (!f->fdest) fl2ch(back, f->cdest + s->rl * y, 4 * f->sx);
}

/* Byte frames whose kept pixels nothing changes after the key: those come
 * back as their own bytes, the rest is the background. */
static void keybytes(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    const unsigned char *src = f->csrc + s->rl * y;
    unsigned char *dst = f->cdest + s->rl * y;
    if (f->check >= 2) {
        float *back = ringrow(&s->comp, 0);
        secondspan(f, y * f->sx, back, f->sx);
        fl2ch(back, dst, 4 * f->sx);
    } else {
        makebg(s, y);
        memcpy(dst, s->bgbytes[bgkind(f, y)], s->rl);
    }
    keepbytes(f, src, s->keep, f->sx);
    pickbytes(src, s->keep, dst, f->sx);
}

void stream_frame(Frame *f)
{
    Stream s;
    memset(&s, 0, sizeof s);
    s.f = f;
    s.rl = (size_t)4 * f->sx;
    s.rd = f->dvu || f->dvv ? dvrad(f) : 0;
    s.re = f->edge ? edgerad(f) : 0;
    float *next = f->fwork;
    s.raw = take(&next, s.rd + 1, s.rl);
    s.dvt = take(&next, s.rd ? 2 * s.rd + 1 : 0, s.rl);
    s.comp = take(&next, s.re + 1, s.rl);
    s.et = take(&next, s.re ? 2 * s.re + 1 : 0, s.rl);
    s.blurred = next;
    s.dvcol = next + s.rl;
    s.bg[0] = next + 2 * s.rl;
    s.bg[1] = next + 3 * s.rl;
    s.bgbytes[0] = (unsigned char *)(next + 4 * s.rl);
    s.bgbytes[1] = s.bgbytes[0] + s.rl;
    s.keep = (unsigned char *)(next + 5 * s.rl);

    bool bytes = !f->fdest;
    if (bytes && !f->cdest) return; /* nothing would reach the output */

    if (bytes && !s.rd && !s.re && !f->bleed && f->sc == 0) {
        for (int32_t y = 0; y < f->sy; y++) keybytes(&s, y);
        return;
    }
    for (int32_t t = 0; t < f->sy + s.rd + s.re; t++) {
        if (t < f->sy) produce(&s, t);
        int32_t y2 = t - s.rd, y3 = y2 - s.re;
        if (y2 >= 0 && y2 < f->sy) compose(&s, y2);
        if (y3 >= 0 && y3 < f->sy) finish(&s, y3);
    }
}

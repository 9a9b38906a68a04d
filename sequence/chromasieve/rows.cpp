/* The frame's pixel work streamed in row order.
 *
 * Every value the pipeline produces depends only on a few neighbouring
 * rows: the DV pre-filter reads DV_RADIUS rows either side, the edge
 * softening as many as its radius. So instead of whole-frame passes, each
 * row is taken through all stages as soon as the rows it needs exist
 * (with the DV filter, two rows at a time, which share all but one of
 * them), and the rows in flight live in small rings at the start of the
 * work image, where they stay in cache. The stages have already reported, allocated and decided (and
 * noted their blur kernels) by the time this runs; which of them the
 * display runs, the frame's plan says.
 *
 * Work is only done where a result needs it: the DV filter blurs U and V
 * as planes of their own; the edge softening blurs the alpha of every
 * pixel, but the colour only of the pixels whose blurred alpha makes the
 * merge take them. Each value is the same sum, in the same order, as the
 * whole-frame stages compute, so the results are the same to the bit. */
#include "rows.h"

#include <string.h>

#include "blur.h"
#include "build.h"
#include "fastspans.h"
#include "rules.h"
#include "spans.h"

/* Row k of a ring of n rows, each len floats. */
typedef struct Ring {
    float *base;
    int32_t n;
    size_t len;
} Ring;

static inline float *ringrow(const Ring *r, int32_t k)
{
    return r->base + (size_t)(k % r->n) * r->len;
}

/* Carves n rows of len floats from the scratch at offset *at. Counting
 * only (no scratch), the rows get no address: offsets from a null pointer
 * would be undefined. */
static Ring take(float *scratch, size_t *at, int32_t n, size_t len)
{
    Ring r = {scratch ? scratch + *at : NULL, n, len};
    *at += (size_t)n * len;
    return r;
}

/* n floats from the scratch at offset *at, the same way. */
static float *carve(float *scratch, size_t *at, size_t n)
{
    float *p = scratch ? scratch + *at : NULL;
    *at += n;
    return p;
}

typedef struct Stream {
    Frame *f;
    int32_t sx, sy;
    int32_t dvrad, edgerad; /* radii of the DV pre-filter and edge blur, 0 when off */
    int32_t batch;    /* rows composed at a time: 2 with the DV filter, whose
                       * column pass then reads each row once for both */
    size_t rowlen;    /* floats per RGBA row */
    Ring raw;         /* work rows: Y, U, V, alpha planes, DV-filtered in place */
    Ring dvu, dvv;    /* DV row passes of the U and V planes */
    Ring comp;        /* composite rows, unmerged */
    Ring edgealpha;   /* edge row passes of the alpha plane */
    float *compalpha; /* the composite's alpha plane of a row */
    float *blurredalpha; /* the edge-blurred alpha of a row */
    float *out;       /* a finished row on its way to bytes */
    /* The colour and the checkerboard give at most two different
     * background rows: made once, then copied. */
    float *bg[2];
    unsigned char *bgbytes[2];
    bool bgmade[2];
    unsigned char *merged; /* per pixel of a row: whether the edge merge takes it */
    Ring kept;        /* per composite row: which blocks of pixels the key kept */
    /* Whether composite rows hold the background where the key kept
     * nothing; when not, those pixels are read from the made background
     * rows, which stay. */
    bool filled;
} Stream;

/* Lays the rings out in scratch (null: only counts); returns the floats used. */
static size_t layout(Stream *s, float *scratch)
{
    size_t rowlen = s->rowlen, sx = (size_t)s->sx;
    int32_t dvrad = s->dvrad, edgerad = s->edgerad;
    size_t at = 0;
    int32_t batch = s->batch;
    s->raw = take(scratch, &at, dvrad + batch, rowlen);
    s->dvu = take(scratch, &at, dvrad ? 2 * dvrad + batch : 0, sx);
    s->dvv = take(scratch, &at, dvrad ? 2 * dvrad + batch : 0, sx);
    s->comp = take(scratch, &at, 2 * edgerad + batch, rowlen);
    s->edgealpha = take(scratch, &at, edgerad ? 2 * edgerad + batch : 0, sx);
    s->compalpha = carve(scratch, &at, sx);
    s->blurredalpha = carve(scratch, &at, sx);
    s->out = carve(scratch, &at, rowlen);
    s->bg[0] = carve(scratch, &at, rowlen);
    s->bg[1] = carve(scratch, &at, rowlen);
    s->bgbytes[0] = (unsigned char *)carve(scratch, &at, sx);
    s->bgbytes[1] = (unsigned char *)carve(scratch, &at, sx);
    s->merged = (unsigned char *)carve(scratch, &at, sx);
    /* a byte per block, in floats */
    s->kept = take(scratch, &at, 2 * edgerad + batch, ((size_t)s->sx / KEYBLOCK + 1 + 3) / 4);
    return at;
}

static void setup(Stream *s, Frame *f, int32_t dvrad, int32_t edgerad)
{
    memset(s, 0, sizeof *s);
    s->f = f;
    s->sx = f->sx, s->sy = f->sy;
    s->rowlen = (size_t)4 * f->sx;
    s->dvrad = dvrad, s->edgerad = edgerad;
    s->batch = dvrad ? 2 : 1;
    /* composite rows are read through the kept blocks alone over a made
     * background, unless they are the output itself */
    s->filled = (f->fdest && !edgerad) || f->check >= BACKGROUND_SECOND || f->plan.display != SHOW_COMPOSITE;
}

/* The radii of the blurs the plan runs. */
static int32_t dvradius(const Frame *f) { return f->plan.dvfilter ? DV_RADIUS : 0; }

bool streamable(const Frame *f)
{
    Stream s;
    setup(&s, (Frame *)f, dvradius(f), f->plan.edgeradius);
    return f->sy > 2 * (s.dvrad + s.edgerad) && layout(&s, NULL) * sizeof(float) <= (size_t)f->floatbytes;
}

/* ---- backgrounds ---------------------------------------------------------- */

/* Which of the two made background rows row y takes. */
static int32_t bgkind(const Frame *f, int32_t y) { return f->check == BACKGROUND_COLOUR ? 0 : checkband(y); }

static void makebg(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    int32_t k = bgkind(f, y);
    if (s->bgmade[k]) return;
    if (f->check == BACKGROUND_COLOUR)
        colourspan(f, s->bg[k], s->sx);
    else
        checkspan(s->bg[k], s->sx, checkrowgrey(y));
    fl2ch(s->bg[k], s->bgbytes[k], 4 * s->sx);
    s->bgmade[k] = true;
}

/* The background of row y: a made row, or the second input's row read
 * into scratch. */
static const float *bgrow(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    if (f->check >= BACKGROUND_SECOND) {
        secondspan(f, y * s->sx, s->bg[0], s->sx);
        return s->bg[0];
    }
    makebg(s, y);
    return s->bg[bgkind(f, y)];
}

/* ---- the rows --------------------------------------------------------------- */

static Planes workplanes(const Stream *s, int32_t y)
{
    float *row = ringrow(&s->raw, y);
    Planes p = {row, row + s->sx, row + 2 * s->sx, row + 3 * s->sx};
    return p;
}

/* Pixels of a float row converted at a time, each piece after asking for
 * its 1 KiB of the row after next: the requests go out at the pace the
 * row is read, instead of all at its start (docs/performance.md). */
#define PFPIECE 64

/* Foreground row y into YUV planes, and the DV row passes of its chroma. */
static void produce(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    Planes p = workplanes(s, y);
    if (f->fdest) {
        /* the row after next on its way into the cache while this one is worked */
        const float *src = f->fsrc + s->rowlen * y;
        const char *ahead = y + 2 < s->sy ? (const char *)(src + 2 * s->rowlen) : NULL;
        for (int32_t x0 = 0; x0 < s->sx; x0 += PFPIECE) {
            int32_t n = s->sx - x0 < PFPIECE ? s->sx - x0 : PFPIECE;
            if (ahead)
                for (size_t b = (size_t)16 * x0; b < (size_t)16 * (x0 + n); b += 64)
                    __builtin_prefetch(ahead + b, 0, 0);
            Planes piece = {p.y + x0, p.u + x0, p.v + x0, p.a + x0};
            planesfromfloat(src + 4 * x0, &piece, n);
        }
    } else {
        planesfrombytes(f->csrc + s->rowlen * y, &p, s->sx);
    }
    if (f->dvfilteredu) blur_row1(p.u, ringrow(&s->dvu, y), f->dvkernel, s->sx, s->dvrad);
    if (f->dvfilteredv) blur_row1(p.v, ringrow(&s->dvv, y), f->dvkernel, s->sx, s->dvrad);
}

/* The column pass of plane rows y - rad .. y + rad into dst, and when dst1
 * is given, of rows y + 1 - rad .. y + 1 + rad into dst1 as well. */
static void colplane(const Stream *s, const Ring *ring, int32_t y, const float *w, int32_t rad,
                     float *dst, float *dst1)
{
    const float *rows[12];
    int32_t n = dst1 ? 2 * rad + 2 : 2 * rad + 1;
    for (int32_t j = 0; j < n; j++) rows[j] = ringrow(ring, edgeclamp(y - rad + j, s->sy));
    if (dst1)
        blur_col1x2(rows, dst, dst1, w, s->sx, rad);
    else
        blur_col1(rows, dst, w, s->sx, rad);
}

/* Where the composite row y is built: straight in the output when nothing
 * later reads its neighbours. */
static float *comprow(const Stream *s, int32_t y)
{
    return s->f->fdest && !s->edgerad ? s->f->fdest + s->rowlen * y : ringrow(&s->comp, y);
}

/* Work row y, its chroma DV-filtered, as its display or key. */
static void keyrow(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    Planes p = workplanes(s, y);
    float *back = comprow(s, y);
    const float *bg = bgrow(s, y);
    if (f->plan.keyed) {
        keyplanes(f, &p, bg, back, s->edgerad ? s->compalpha : NULL,
                  (unsigned char *)ringrow(&s->kept, y), s->filled, s->sx);
        if (s->edgerad) blur_row1(s->compalpha, ringrow(&s->edgealpha, y), f->edgekernel, s->sx, s->edgerad);
        return;
    }
    /* the displays read the work row as pixels, over the laid background */
    memcpy(back, bg, s->rowlen * sizeof(float));
    interleave(&p, s->out, s->sx);
    if (f->plan.display == SHOW_SELECTION)
        selectspan(f, s->out, back, s->sx);
    else
        yuvspan(f, s->out, back, s->sx);
}

/* Work rows y .. y + count - 1 (count is 1 or 2): their chroma
 * DV-filtered, both rows' column passes at once, then each row's display
 * or key. */
static void compose(Stream *s, int32_t y, int32_t count)
{
    const Frame *f = s->f;
    Planes p = workplanes(s, y), p1 = workplanes(s, y + count - 1);
    if (f->dvfilteredu) colplane(s, &s->dvu, y, f->dvkernel, s->dvrad, p.u, count == 2 ? p1.u : NULL);
    if (f->dvfilteredv) colplane(s, &s->dvv, y, f->dvkernel, s->dvrad, p.v, count == 2 ? p1.v : NULL);
    for (int32_t k = 0; k < count; k++) keyrow(s, y + k);
}

/* The edge-blurred colour of pixel x of row y, from the unmerged
 * composite rows around it: the row pass, then the column pass, each
 * channel summed on its own. Where the composite rows were left unfilled,
 * pixels of blocks the key kept nothing of come from the background row. */
static void blurcolour(const Stream *s, int32_t y, int32_t x, float *rgb)
{
    const float *w = s->f->edgekernel;
    int32_t rad = s->edgerad;
    float acc[3] = {0.0f, 0.0f, 0.0f};
    for (int32_t jy = -rad; jy <= rad; jy++) {
        int32_t yy = edgeclamp(y + jy, s->sy);
        const float *comp = ringrow(&s->comp, yy);
        const unsigned char *kept = (const unsigned char *)ringrow(&s->kept, yy);
        const float *bg = s->filled ? NULL : s->bg[bgkind(s->f, yy)];
        float sum[3] = {0.0f, 0.0f, 0.0f};
        for (int32_t jx = -rad; jx <= rad; jx++) {
            int32_t xx = edgeclamp(x + jx, s->sx);
            const float *px = bg && !kept[xx / KEYBLOCK] ? bg + 4 * xx : comp + 4 * xx;
            for (int32_t c = 0; c < 3; c++) sum[c] += px[c] * w[rad + jx];
        }
        for (int32_t c = 0; c < 3; c++) acc[c] += sum[c] * w[rad + jy];
    }
    for (int32_t c = 0; c < 3; c++) rgb[c] = acc[c];
}

/* Which pixels of a row the edge merge takes, from their blurred alpha. */
CS_HOT static void partial(const float *alpha, unsigned char *flags, int32_t n)
{
    for (int32_t x = 0; x < n; x++) flags[x] = (unsigned char)mergetakes(alpha[x]);
}

/* The mask display of a row of blurred alpha. */
CS_HOT static void greyplane(const float *plane, float *rgba, int32_t n)
{
    for (int32_t x = 0; x < n; x++) greypixel(rgba + 4 * x, plane[x]);
}

/* The composite row y as bytes; over a made background only the pixels
 * the key kept (the ones with alpha other than 0) need converting. */
static void tobytes(Stream *s, int32_t y, const float *back, unsigned char *dst)
{
    if (s->f->check >= BACKGROUND_SECOND)
        fl2ch(back, dst, 4 * s->sx);
    else
        compbytes(back, (const unsigned char *)ringrow(&s->kept, y), s->bgbytes[bgkind(s->f, y)], dst,
                  s->sx);
}

/* Pixels from .. to of the composite row y into the float output row,
 * with non-temporal stores when stream is set; where the composite row
 * was left unfilled, the blocks the key kept nothing of come from the
 * background row. */
static void tofloats(const Stream *s, int32_t y, const float *back, float *fout, int32_t from, int32_t to,
                     bool stream)
{
    const unsigned char *kept = (const unsigned char *)ringrow(&s->kept, y);
    const float *bg = s->filled ? NULL : s->bg[bgkind(s->f, y)];
    while (from < to) {
        int32_t end = (from / KEYBLOCK + 1) * KEYBLOCK;
        end = end < to ? end : to;
        const float *src = bg && !kept[from / KEYBLOCK] ? bg : back;
        if (stream)
            streamrow(fout + 4 * from, src + 4 * from, (size_t)16 * (end - from));
        else
            memcpy(fout + 4 * from, src + 4 * from, (size_t)16 * (end - from));
        from = end;
    }
}

/* The merged pixel x of row y into the output row: bytes, or floats
 * streamed after the composite's pixels before it (from *done on). */
static void mergepixel(const Stream *s, int32_t y, int32_t x, const float *back, float *fout,
                       unsigned char *cout, bool stream, int32_t *done)
{
    float px[4];
    blurcolour(s, y, x, px);
    px[3] = s->blurredalpha[x];
    if (cout) {
        fl2ch(px, cout + 4 * x, 4);
    } else if (stream) {
        tofloats(s, y, back, fout, *done, x, true);
        streamrow(fout + 4 * x, px, sizeof px);
        *done = x + 1;
    } else {
        memcpy(fout + 4 * x, px, sizeof px);
    }
}

/* Edge softening of composite row y into the output row: the mask of the
 * blurred alpha, or the sharp composite with the merged pixels over it. */
static void finishedge(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    const float *back = comprow(s, y);
    float *fout = f->fdest ? f->fdest + s->rowlen * y : NULL;
    unsigned char *cout = f->fdest ? NULL : f->cdest + s->rowlen * y;
    colplane(s, &s->edgealpha, y, f->edgekernel, s->edgerad, s->blurredalpha, NULL);
    if (f->plan.matte) {
        greyplane(s->blurredalpha, fout ? fout : s->out, s->sx);
        if (cout) fl2ch(s->out, cout, 4 * s->sx);
        return;
    }
    /* float rows on 16 bytes go to the output with non-temporal stores:
     * the composite's pixels up to each merged one, then the merged one */
    bool stream = !cout && ((uintptr_t)fout & 15) == 0;
    int32_t done = 0;
    if (cout)
        tobytes(s, y, back, cout);
    else if (!stream)
        tofloats(s, y, back, fout, 0, s->sx, false);
    partial(s->blurredalpha, s->merged, s->sx);
    /* few pixels are partial: their flags are read 64 at a time and only
     * the set ones visited, in order (a set flag is the byte 1) */
    for (int32_t x0 = 0; x0 < s->sx; x0 += 64) {
        uint64_t w[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        if (x0 + 64 <= s->sx)
            memcpy(w, s->merged + x0, 64);
        else
            memcpy(w, s->merged + x0, (size_t)(s->sx - x0));
        if (!(w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7])) continue;
        for (int32_t k = 0; k < 8; k++)
            for (; w[k]; w[k] &= w[k] - 1)
                mergepixel(s, y, x0 + 8 * k + __builtin_ctzll(w[k]) / 8, back, fout, cout, stream, &done);
    }
    if (stream) tofloats(s, y, back, fout, done, s->sx, true);
}

/* Composite row y: edge merge or mask, then out. */
static void finish(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    if (f->plan.keyed && s->edgerad) {
        finishedge(s, y);
        return;
    }
    float *back = comprow(s, y);
    if (f->plan.matte) {
        maskspan(back, back, s->sx);
        if (!f->fdest) fl2ch(back, f->cdest + s->rowlen * y, 4 * s->sx);
        return;
    }
    if (!f->fdest) {
        if (f->plan.keyed)
            tobytes(s, y, back, f->cdest + s->rowlen * y);
        else
            fl2ch(back, f->cdest + s->rowlen * y, 4 * s->sx);
    }
}

/* Byte frames whose kept pixels nothing changes after the key: those come
 * back as their own bytes, the rest is the background. */
static void keybytesrow(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    const unsigned char *src = f->csrc + s->rowlen * y;
    unsigned char *dst = f->cdest + s->rowlen * y;
    const unsigned char *bg;
    if (f->check >= BACKGROUND_SECOND) {
        /* the second input's row, as bytes */
        secondspan(f, y * s->sx, s->out, s->sx);
        fl2ch(s->out, s->bgbytes[0], 4 * s->sx);
        bg = s->bgbytes[0];
    } else {
        makebg(s, y);
        bg = s->bgbytes[bgkind(f, y)];
    }
    keybytes(f, src, bg, dst, s->sx);
}

void stream_frame(Frame *f)
{
    Stream s;
    setup(&s, f, f->dvfilteredu || f->dvfilteredv ? dvradius(f) : 0, f->edgeblurred ? f->plan.edgeradius : 0);
    layout(&s, f->fwork);

    bool bytes = !f->fdest;
    if (bytes && !f->cdest) return; /* nothing would reach the output */

    if (bytes && !s.dvrad && !s.edgerad && f->bleed == SPILL_OFF && f->plan.display == SHOW_COMPOSITE) {
        for (int32_t y = 0; y < s.sy; y++) keybytesrow(&s, y);
        streamdone();
        return;
    }
    /* Each row is composed as soon as the rows its DV filter reads are
     * made, s.batch at a time (the last alone when one is left), and
     * finished as soon as the rows its edge blur reads are composed. */
    int32_t made = 0, composed = 0, finished = 0;
    while (finished < s.sy) {
        if (made < s.sy) produce(&s, made++);
        int32_t ready = made == s.sy ? s.sy : made - s.dvrad; /* rows below can be composed */
        while (composed < ready) {
            int32_t count = composed + s.batch <= ready ? s.batch : (made == s.sy ? 1 : 0);
            if (!count) break;
            compose(&s, composed, count);
            composed += count;
            int32_t done = composed == s.sy ? s.sy : composed - s.edgerad; /* rows below can be finished */
            while (finished < done) finish(&s, finished++);
        }
    }
    streamdone();
}

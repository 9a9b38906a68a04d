/* The frame's pixel work streamed in row order.
 *
 * Every value the pipeline produces depends only on a few neighbouring
 * rows: the DV pre-filter reads 2 rows either side, the edge softening
 * erad rows. So instead of whole-frame passes, each row is taken through
 * all stages as soon as the rows it needs exist (with the DV filter, two
 * rows at a time, which share all but one of them), and the rows in flight
 * live in small rings at the start of the work image, where they stay in
 * cache. The stages have already reported, allocated and decided (and
 * noted their blur kernels) by the time this runs.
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

static int32_t dvrad(const Frame *f) { return f->cast->dv411 ? 2 : 0; }

static bool keyed(const Frame *f) { return f->sc == 0 || f->sc == 2; }

static int32_t edgerad(const Frame *f)
{
    return keyed(f) && f->cast->edgeblur ? edgeradius(f->cast) : 0;
}

typedef struct Stream {
    Frame *f;
    int32_t sx, sy;
    int32_t rd, re;   /* radii of the DV pre-filter and edge blur, 0 when off */
    int32_t two;      /* rows composed at a time: 2 with the DV filter, whose
                       * column pass then reads each row once for both */
    size_t rl;        /* floats per RGBA row */
    Ring raw;         /* work rows: Y, U, V, alpha planes, DV-filtered in place */
    Ring dvu, dvv;    /* DV row passes of the U and V planes */
    Ring comp;        /* composite rows, unmerged */
    Ring ea;          /* edge row passes of the alpha plane */
    float *calpha;    /* the composite's alpha plane of a row */
    float *ablur;     /* the edge-blurred alpha of a row */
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
    size_t rl = s->rl, sx = (size_t)s->sx;
    int32_t rd = s->rd, re = s->re;
    size_t at = 0;
    int32_t two = s->two;
    s->raw = take(scratch, &at, rd + two, rl);
    s->dvu = take(scratch, &at, rd ? 2 * rd + two : 0, sx);
    s->dvv = take(scratch, &at, rd ? 2 * rd + two : 0, sx);
    s->comp = take(scratch, &at, 2 * re + two, rl);
    s->ea = take(scratch, &at, re ? 2 * re + two : 0, sx);
    s->calpha = carve(scratch, &at, sx);
    s->ablur = carve(scratch, &at, sx);
    s->out = carve(scratch, &at, rl);
    s->bg[0] = carve(scratch, &at, rl);
    s->bg[1] = carve(scratch, &at, rl);
    s->bgbytes[0] = (unsigned char *)carve(scratch, &at, sx);
    s->bgbytes[1] = (unsigned char *)carve(scratch, &at, sx);
    s->merged = (unsigned char *)carve(scratch, &at, sx);
    /* a byte per block, in floats */
    s->kept = take(scratch, &at, 2 * re + two, ((size_t)s->sx / KEYBLOCK + 1 + 3) / 4);
    return at;
}

static void setup(Stream *s, Frame *f, int32_t rd, int32_t re)
{
    memset(s, 0, sizeof *s);
    s->f = f;
    s->sx = f->sx, s->sy = f->sy;
    s->rl = (size_t)4 * f->sx;
    s->rd = rd, s->re = re;
    s->two = rd ? 2 : 1;
    /* composite rows are read through the kept blocks alone over a made
     * background, unless they are the output itself */
    s->filled = (f->fdest && !re) || f->check >= 2 || f->sc != 0;
}

bool streamable(const Frame *f)
{
    Stream s;
    setup(&s, (Frame *)f, dvrad(f), edgerad(f));
    return f->sy > 2 * (s.rd + s.re) && layout(&s, NULL) * sizeof(float) <= (size_t)f->totopf;
}

/* ---- backgrounds ---------------------------------------------------------- */

/* Which of the two made background rows row y takes. */
static int32_t bgkind(const Frame *f, int32_t y) { return f->check == 0 ? 0 : checkband(y); }

static void makebg(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    int32_t k = bgkind(f, y);
    if (s->bgmade[k]) return;
    if (f->check == 0)
        colorspan(f, s->bg[k], s->sx);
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
    if (f->check >= 2) {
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
        const float *src = f->fsrc + s->rl * y;
        const char *ahead = y + 2 < s->sy ? (const char *)(src + 2 * s->rl) : NULL;
        for (int32_t x0 = 0; x0 < s->sx; x0 += PFPIECE) {
            int32_t n = s->sx - x0 < PFPIECE ? s->sx - x0 : PFPIECE;
            if (ahead)
                for (size_t b = (size_t)16 * x0; b < (size_t)16 * (x0 + n); b += 64)
                    __builtin_prefetch(ahead + b, 0, 0);
            Planes piece = {p.y + x0, p.u + x0, p.v + x0, p.a + x0};
            planesfromfloat(src + 4 * x0, &piece, n);
        }
    } else {
        planesfrombytes(f->csrc + s->rl * y, &p, s->sx);
    }
    if (f->dvu) blur_row1(p.u, ringrow(&s->dvu, y), f->dvk, s->sx, s->rd);
    if (f->dvv) blur_row1(p.v, ringrow(&s->dvv, y), f->dvk, s->sx, s->rd);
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
    return s->f->fdest && !s->re ? s->f->fdest + s->rl * y : ringrow(&s->comp, y);
}

/* Work row y, its chroma DV-filtered, as its display or key. */
static void keyrow(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    Planes p = workplanes(s, y);
    float *back = comprow(s, y);
    const float *bg = bgrow(s, y);
    if (keyed(f)) {
        keyplanes(f, &p, bg, back, s->re ? s->calpha : NULL,
                  (unsigned char *)ringrow(&s->kept, y), s->filled, s->sx);
        if (s->re) blur_row1(s->calpha, ringrow(&s->ea, y), f->ek, s->sx, s->re);
        return;
    }
    /* the displays read the work row as pixels, over the laid background */
    memcpy(back, bg, s->rl * sizeof(float));
    interleave(&p, s->out, s->sx);
    if (f->sc == 1)
        selectspan(f, s->out, back, s->sx);
    else
        yuvspan(f, s->out, back, s->sx);
}

/* Work rows y .. y + two - 1 (two is 1 or 2): their chroma DV-filtered,
 * both rows' column passes at once, then each row's display or key. */
static void compose(Stream *s, int32_t y, int32_t two)
{
    const Frame *f = s->f;
    Planes p = workplanes(s, y), p1 = workplanes(s, y + two - 1);
    if (f->dvu) colplane(s, &s->dvu, y, f->dvk, s->rd, p.u, two == 2 ? p1.u : NULL);
    if (f->dvv) colplane(s, &s->dvv, y, f->dvk, s->rd, p.v, two == 2 ? p1.v : NULL);
    for (int32_t k = 0; k < two; k++) keyrow(s, y + k);
}

/* The edge-blurred colour of pixel x of row y, from the unmerged
 * composite rows around it: the row pass, then the column pass, each
 * channel summed on its own. Where the composite rows were left unfilled,
 * pixels of blocks the key kept nothing of come from the background row. */
static void blurcolour(const Stream *s, int32_t y, int32_t x, float *rgb)
{
    const float *w = s->f->ek;
    int32_t re = s->re;
    float acc[3] = {0.0f, 0.0f, 0.0f};
    for (int32_t jy = -re; jy <= re; jy++) {
        int32_t yy = edgeclamp(y + jy, s->sy);
        const float *comp = ringrow(&s->comp, yy);
        const unsigned char *kept = (const unsigned char *)ringrow(&s->kept, yy);
        const float *bg = s->filled ? NULL : s->bg[bgkind(s->f, yy)];
        float sum[3] = {0.0f, 0.0f, 0.0f};
        for (int32_t jx = -re; jx <= re; jx++) {
            int32_t xx = edgeclamp(x + jx, s->sx);
            const float *px = bg && !kept[xx / KEYBLOCK] ? bg + 4 * xx : comp + 4 * xx;
            for (int32_t c = 0; c < 3; c++) sum[c] += px[c] * w[re + jx];
        }
        for (int32_t c = 0; c < 3; c++) acc[c] += sum[c] * w[re + jy];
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
    if (s->f->check >= 2)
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
    px[3] = s->ablur[x];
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
    float *fout = f->fdest ? f->fdest + s->rl * y : NULL;
    unsigned char *cout = f->fdest ? NULL : f->cdest + s->rl * y;
    colplane(s, &s->ea, y, f->ek, s->re, s->ablur, NULL);
    if (f->sc == 2) {
        greyplane(s->ablur, fout ? fout : s->out, s->sx);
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
    partial(s->ablur, s->merged, s->sx);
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
    if (keyed(f) && s->re) {
        finishedge(s, y);
        return;
    }
    float *back = comprow(s, y);
    if (keyed(f) && f->sc == 2) {
        maskspan(back, back, s->sx);
        if (!f->fdest) fl2ch(back, f->cdest + s->rl * y, 4 * s->sx);
        return;
    }
    if (!f->fdest) {
        if (keyed(f))
            tobytes(s, y, back, f->cdest + s->rl * y);
        else
            fl2ch(back, f->cdest + s->rl * y, 4 * s->sx);
    }
}

/* Byte frames whose kept pixels nothing changes after the key: those come
 * back as their own bytes, the rest is the background. */
static void keybytesrow(Stream *s, int32_t y)
{
    const Frame *f = s->f;
    const unsigned char *src = f->csrc + s->rl * y;
    unsigned char *dst = f->cdest + s->rl * y;
    const unsigned char *bg;
    if (f->check >= 2) {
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
    setup(&s, f, f->dvu || f->dvv ? dvrad(f) : 0, f->edge ? edgerad(f) : 0);
    layout(&s, f->fwork);

    bool bytes = !f->fdest;
    if (bytes && !f->cdest) return; /* nothing would reach the output */

    if (bytes && !s.rd && !s.re && !f->bleed && f->sc == 0) {
        for (int32_t y = 0; y < s.sy; y++) keybytesrow(&s, y);
        streamdone();
        return;
    }
    /* Each row is composed as soon as the rows its DV filter reads are
     * made, s.two at a time (the last alone when one is left), and
     * finished as soon as the rows its edge blur reads are composed. */
    int32_t made = 0, composed = 0, finished = 0;
    while (finished < s.sy) {
        if (made < s.sy) produce(&s, made++);
        int32_t ready = made == s.sy ? s.sy : made - s.rd; /* rows below can be composed */
        while (composed < ready) {
            int32_t two = composed + s.two <= ready ? s.two : (made == s.sy ? 1 : 0);
            if (!two) break;
            compose(&s, composed, two);
            composed += two;
            int32_t done = composed == s.sy ? s.sy : composed - s.re; /* rows below can be finished */
            while (finished < done) finish(&s, finished++);
        }
    }
    streamdone();
}

/* The frame's pixel stages over spans of pixels, as the whole-frame
 * pipeline runs them over the whole frame at once; the row-streamed
 * pipeline (rows.cpp) runs some of them over rows, and the reference
 * library runs them all. */
#include "spans.h"

#include <string.h>

#include "chromasieve.h"
#include "build.h"
#include "pixel.h"
#include "rules.h"

void yuvfromfloat(const float *src, float *work, int32_t n)
{
    for (int32_t i = 0; i < 4 * n; i += 4) frgb2fyuv(src + i, work + i);
}

/* Each byte pixel through floats into YUV, as ch2fl then frgb2fyuv. */
void yuvfrombytes(const unsigned char *src, float *work, int32_t n)
{
    for (int32_t i = 0; i < 4 * n; i += 4) {
        float px[4];
        for (int c = 0; c < 4; c++) px[c] = tofloat(src[i + c]);
        frgb2fyuv(px, work + i);
    }
}

/* The background colour with alpha 0: its own alpha is not used. */
void colourspan(const Frame *f, float *back, int32_t n)
{
    for (int32_t i = 0; i < 4 * n; i += 4) {
        back[i + 0] = f->bgrgb[0];
        back[i + 1] = f->bgrgb[1];
        back[i + 2] = f->bgrgb[2];
        back[i + 3] = 0.0f;
    }
}

/* One checkerboard row from its starting grey gy, alpha 0. */
void checkspan(float *back, int32_t n, float gy)
{
    float gx = gy;
    for (int32_t x = 0; x < n; x++) {
        if (x % CHECKSIZE == 0) gx = checkflip(gx);
        back[4 * x + 0] = gx;
        back[4 * x + 1] = gx;
        back[4 * x + 2] = gx;
        back[4 * x + 3] = 0.0f;
    }
}

/* The grey checkerboard of rules.h, alpha 0. */
extern "C" CS_EXPORT void makecheck(float *board, int32_t sx, int32_t sy)
{
    float gy = 0.0f;
    for (int32_t y = 0; y < sy; y++) {
        if (y % CHECKSIZE == 0) gy = checkrowgrey(y);
        checkspan(board + (size_t)4 * y * sx, sx, gy);
    }
}

/* The second input's pixels from pixel index first on, alpha 0. */
void secondspan(const Frame *f, int32_t first, float *back, int32_t n)
{
    const ImBuf *ib = f->ibuf2;
    if (ib->rect_float)
        memmove(back, ib->rect_float + (size_t)4 * first, (size_t)16 * n);
    else
        ch2fl((const unsigned char *)ib->rect + (size_t)4 * first, back, 4 * n);
    for (int32_t i = 3; i < 4 * n; i += 4) back[i] = 0.0f;
}

/* The selection display: which key criterion each pixel meets; alpha stays as laid. */
void selectspan(const Frame *f, const float *work, float *back, int32_t n)
{
    const Cast *c = f->cast;
    for (int32_t i = 0; i < 4 * n; i += 4) {
        float y = work[i], u = work[i + 1], v = work[i + 2];
        back[i + 0] = v > c->vclip ? 1.0f : 0.0f;
        back[i + 1] = y < c->ymin ? 0.5f : (y > c->ymax ? 1.0f : 0.0f);
        back[i + 2] = u > c->uclip ? 1.0f : 0.0f;
    }
}

/* The Y, U and V displays: the plan's YUV channel as grey, alpha included. */
void yuvspan(const Frame *f, const float *work, float *back, int32_t n)
{
    int32_t channel = f->plan.channel;
    for (int32_t i = 0; i < 4 * n; i += 4) greypixel(back + i, work[i + channel]);
}

/* Green spill reduction and respill of the kept pixel px, whose
 * unreduced foreground luminance is yw. */
static void despill(const Frame *f, float yw, float *px)
{
    const Cast *c = f->cast;
    float r = px[0], g = px[1], b = px[2];
    int32_t ri, gi, bi;
    spillranks(r, g, b, &ri, &gi, &bi);
    float lo = ranked(0, ri, gi, bi, r, g, b), mid = ranked(1, ri, gi, bi, r, g, b);
    float ft = spillamount(g, lo, mid, c->tgfact);
    px[1] = despilled(g, spillsgreen(g, lo), ft);

    float fyuv[4];
    frgb2fyuv(px, fyuv);
    if (f->bleed >= SPILL_AUTO) {
        fyuv[0] = respilly(yw, f->bgyuv[0], ft);
        fyuv[1] = respillc(fyuv[1], f->bgyuv[1], ft);
        fyuv[2] = respillc(fyuv[2], f->bgyuv[2], ft);
    } else {
        fyuv[0] = respilladj(yw, c->yadj, ft);
        fyuv[1] = respilladj(fyuv[1], c->uadj, ft);
        fyuv[2] = respilladj(fyuv[2], c->vadj, ft);
    }
    fyuv2frgb(fyuv, px);
}

/* Keys each pixel against the box and writes the kept ones, spill
 * treated, over the background. */
void keyspan(const Frame *f, const float *work, float *back, int32_t n)
{
    for (int32_t i = 0; i < 4 * n; i += 4) {
        const float *w = work + i;
        if (keeps(f->cast, w[0], w[1], w[2], w[3])) {
            fyuv2frgb(w, back + i);
            if (f->bleed) despill(f, w[0], back + i);
        }
    }
}

/* The edge-blurred pixels the merge takes. */
CS_HOT void mergespan(const float *blurred, float *back, int32_t n)
{
    for (int32_t i = 0; i < 4 * n; i += 4)
        if (mergetakes(blurred[i + 3])) memcpy(back + i, blurred + i, 4 * sizeof(float));
}

/* The matte display: the alpha of src as grey, alpha included. */
void maskspan(const float *src, float *back, int32_t n)
{
    for (int32_t i = 0; i < 4 * n; i += 4) greypixel(back + i, src[i + 3]);
}

/* The frame's pixel stages over spans of pixels, as the whole-frame
 * pipeline runs them over the whole frame at once; the row-streamed
 * pipeline (rows.cpp) runs some of them over rows, and the reference
 * library runs them all. */
#include "spans.h"

#include <string.h>

#include "chromasieve.h"
#include "build.h"

void yuvfromfloat(const float *src, float *work, int32_t n)
{
    for (int32_t i = 0; i < 4 * n; i += 4) frgb2fyuv(src + i, work + i);
}

/* Each byte pixel through floats into YUV, as ch2fl then frgb2fyuv. */
void yuvfrombytes(const unsigned char *src, float *work, int32_t n)
{
    for (int32_t i = 0; i < 4 * n; i += 4) {
        float px[4];
        for (int c = 0; c < 4; c++) px[c] = src[i + c] / 255.0f;
        frgb2fyuv(px, work + i);
    }
}

/* The background colour with alpha 0: its own alpha is not used. */
void colorspan(const Frame *f, float *back, int32_t n)
{
    for (int32_t i = 0; i < 4 * n; i += 4) {
        back[i + 0] = f->bgrgb[0];
        back[i + 1] = f->bgrgb[1];
        back[i + 2] = f->bgrgb[2];
        back[i + 3] = 0.0f;
    }
}

/* One checkerboard row from its starting grey gy: squares of 8 pixels. */
void checkspan(float *back, int32_t n, float gy)
{
    float gx = gy;
    for (int32_t x = 0; x < n; x++) {
        if (x % 8 == 0) gx = 1.0f - gx;
        back[4 * x + 0] = gx;
        back[4 * x + 1] = gx;
        back[4 * x + 2] = gx;
        back[4 * x + 3] = 0.0f;
    }
}

float checkrowgrey(int32_t y)
{
    float gy = 0.333f;
    for (int32_t r = 0; r <= y; r += 8) gy = 1.0f - gy;
    return gy;
}

/* Grey 8 x 8 checkerboard, darker square first, alpha 0. */
extern "C" CS_EXPORT void makecheck(float *board, int32_t sx, int32_t sy)
{
    float gy = 0.333f;
    for (int32_t y = 0; y < sy; y++) {
        if (y % 8 == 0) gy = 1.0f - gy;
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

/* Display 1: which key criterion each pixel meets; alpha stays as laid. */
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

/* Displays 3, 4, 5: one YUV channel as grey, alpha included. */
void yuvspan(const Frame *f, const float *work, float *back, int32_t n)
{
    int32_t pc = f->sc - 3;
    for (int32_t i = 0; i < 4 * n; i += 4) {
        float v = work[i + pc];
        back[i + 0] = v;
        back[i + 1] = v;
        back[i + 2] = v;
        back[i + 3] = v;
    }
}

/* Green spill reduction and respill of the kept pixel px, whose
 * unreduced foreground luminance is yw. */
static void despill(const Frame *f, float yw, float *px)
{
    const Cast *c = f->cast;
    float r = px[0], g = px[1], b = px[2];

    /* rank: ties put red above green and green above blue */
    int ri = 0, gi = 0, bi = 0;
    if (g > r) gi++; else ri++;
    if (b > r) bi++; else ri++;
    if (b > g) bi++; else gi++;
    float min2max[3] = {0.0f, 0.0f, 0.0f};
    min2max[ri] = r;
    min2max[gi] = g;
    min2max[bi] = b;

    float ftemp = (min2max[1] + min2max[0]) / 2.0f;
    ftemp = (g - ftemp) * c->tgfact;
    if (g > min2max[0]) px[1] = g - ftemp;

    float fyuv[4];
    frgb2fyuv(px, fyuv);
    if (f->bleed >= 2) {
        fyuv[0] = yw + ((f->bgyuv[0] - yw) * ftemp) * 2.0f;
        fyuv[1] = fyuv[1] + (f->bgyuv[1] - fyuv[1]) * ftemp;
        fyuv[2] = fyuv[2] + (f->bgyuv[2] - fyuv[2]) * ftemp;
    } else {
        fyuv[0] = yw + c->yadj * ftemp;
        fyuv[1] = fyuv[1] + c->uadj * ftemp;
        fyuv[2] = fyuv[2] + c->vadj * ftemp;
    }
    fyuv2frgb(fyuv, px);
}

static inline int32_t keeps(const Cast *c, const float *w)
{
    int32_t keytog = w[0] <= c->ymin || w[0] >= c->ymax || w[1] >= c->uclip || w[2] >= c->vclip;
    return c->doit[1] ? !keytog : keytog;
}

/* Keys each pixel against the box and writes the kept ones, spill
 * treated, over the background. */
void keyspan(const Frame *f, const float *work, float *back, int32_t n)
{
    const Cast *c = f->cast;
    for (int32_t i = 0; i < 4 * n; i += 4) {
        const float *w = work + i;
        if (w[3] == 0.0f) continue;
        if (keeps(c, w)) {
            fyuv2frgb(w, back + i);
            if (f->bleed) despill(f, w[0], back + i);
        }
    }
}

/* Blurred pixels where the blurred alpha, in double, is partial. */
CS_HOT void mergespan(const float *blurred, float *back, int32_t n)
{
    for (int32_t i = 0; i < 4 * n; i += 4) {
        double a = blurred[i + 3];
        if (a > 0.05 && a < 0.95) memcpy(back + i, blurred + i, 4 * sizeof(float));
    }
}

/* Display 2: the alpha of src as grey, alpha included. */
void maskspan(const float *src, float *back, int32_t n)
{
    for (int32_t i = 0; i < 4 * n; i += 4) {
        float a = src[i + 3];
        back[i + 0] = a;
        back[i + 1] = a;
        back[i + 2] = a;
        back[i + 3] = a;
    }
}

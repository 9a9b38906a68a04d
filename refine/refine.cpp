/* Matte refinement (refine.h). Planes are float, every window sum is taken
 * in double from prefix sums in a fixed order. */
#include "refine.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

typedef std::vector<float> Plane;

/* The mean of `src` over the (2r+1)^2 window around every pixel, the
 * window clipped to the frame: O(1) per pixel from row and column prefix
 * sums. */
static void boxmean(const float *src, float *dst, int w, int h, int r, std::vector<double> &row,
                    std::vector<double> &col)
{
    row.assign((size_t)w * h, 0.0);
    std::vector<double> pre((size_t)w + 1);
    for (int y = 0; y < h; y++) {
        const float *s = src + (size_t)y * w;
        pre[0] = 0.0;
        for (int x = 0; x < w; x++) pre[x + 1] = pre[x] + (double)s[x];
        double *o = row.data() + (size_t)y * w;
        for (int x = 0; x < w; x++) o[x] = pre[std::min(x + r, w - 1) + 1] - pre[std::max(x - r, 0)];
    }
    col.assign((size_t)w * (h + 1), 0.0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) col[(size_t)(y + 1) * w + x] = col[(size_t)y * w + x] + row[(size_t)y * w + x];
    for (int y = 0; y < h; y++) {
        int y0 = std::max(y - r, 0), y1 = std::min(y + r, h - 1);
        for (int x = 0; x < w; x++) {
            int x0 = std::max(x - r, 0), x1 = std::min(x + r, w - 1);
            double n = (double)(x1 - x0 + 1) * (y1 - y0 + 1);
            dst[(size_t)y * w + x] = (float)((col[(size_t)(y1 + 1) * w + x] - col[(size_t)y0 * w + x]) / n);
        }
    }
}

bool refine_parse(const std::string &text, RefineSettings *s, std::string *err)
{
    const std::string hint = ": expected radius=R,eps=E with R a whole number from 1 to 64 and E above 0, for example "
                             "--refine=radius=2,eps=0.001";
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(at, end - at);
        size_t eq = part.find('=');
        std::string name = part.substr(0, eq), val = eq == std::string::npos ? "" : part.substr(eq + 1);
        char *stop = nullptr;
        if (name == "radius" && !val.empty()) {
            long v = strtol(val.c_str(), &stop, 10);
            if (*stop || v < 1 || v > 64) return *err = "--refine " + text + hint, false;
            s->radius = (int)v;
        } else if (name == "eps" && !val.empty()) {
            float v = strtof(val.c_str(), &stop);
            if (*stop || !(v > 0.0f) || !isfinite(v)) return *err = "--refine " + text + hint, false;
            s->eps = v;
        } else {
            return *err = "--refine " + text + hint, false;
        }
        at = end + 1;
    }
    return true;
}

/* Solves (S + eps) a = c for the symmetric 3x3 S by its adjugate. */
static void solve3(double s00, double s01, double s02, double s11, double s12, double s22, const double c[3],
                   double a[3])
{
    double i00 = s11 * s22 - s12 * s12, i01 = s02 * s12 - s01 * s22, i02 = s01 * s12 - s02 * s11;
    double i11 = s00 * s22 - s02 * s02, i12 = s01 * s02 - s00 * s12, i22 = s00 * s11 - s01 * s01;
    double det = s00 * i00 + s01 * i01 + s02 * i02;
    a[0] = (i00 * c[0] + i01 * c[1] + i02 * c[2]) / det;
    a[1] = (i01 * c[0] + i11 * c[1] + i12 * c[2]) / det;
    a[2] = (i02 * c[0] + i12 * c[1] + i22 * c[2]) / det;
}

void refine_frame(const RefineSettings &s, int sx, int sy, const float *fg, const float *bg, float *out)
{
    size_t n = (size_t)sx * sy;
    int r = s.radius, rb = 2 * s.radius;
    std::vector<double> row, col;
    Plane I[3], p(n), tmp(n);
    for (int c = 0; c < 3; c++) {
        I[c].resize(n);
        for (size_t i = 0; i < n; i++) I[c][i] = fg[4 * i + c];
    }
    for (size_t i = 0; i < n; i++) p[i] = std::min(std::max(out[4 * i + 3], 0.0f), 1.0f);

    /* where the hard alpha is the same all around (twice the radius, the
     * reach of the filter) the matte stays exactly as keyed */
    Plane kept(n), gone(n), mkept(n), mgone(n);
    for (size_t i = 0; i < n; i++) kept[i] = p[i] == 1.0f, gone[i] = p[i] == 0.0f;
    boxmean(kept.data(), mkept.data(), sx, sy, rb, row, col);
    boxmean(gone.data(), mgone.data(), sx, sy, rb, row, col);

    /* the guided filter's window statistics */
    Plane mI[3], mp(n), mIp[3], mII[6];
    for (int c = 0; c < 3; c++) {
        mI[c].resize(n), mIp[c].resize(n);
        boxmean(I[c].data(), mI[c].data(), sx, sy, r, row, col);
        for (size_t i = 0; i < n; i++) tmp[i] = I[c][i] * p[i];
        boxmean(tmp.data(), mIp[c].data(), sx, sy, r, row, col);
    }
    boxmean(p.data(), mp.data(), sx, sy, r, row, col);
    static const int pair[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    for (int k = 0; k < 6; k++) {
        mII[k].resize(n);
        const Plane &u = I[pair[k][0]], &v = I[pair[k][1]];
        for (size_t i = 0; i < n; i++) tmp[i] = u[i] * v[i];
        boxmean(tmp.data(), mII[k].data(), sx, sy, r, row, col);
    }
    /* the linear model of each window: alpha = a . I + b */
    Plane A[4];
    for (int c = 0; c < 4; c++) A[c].resize(n);
    double eps = s.eps;
    for (size_t i = 0; i < n; i++) {
        double m[3] = {mI[0][i], mI[1][i], mI[2][i]}, cov[3], a[3];
        for (int c = 0; c < 3; c++) cov[c] = (double)mIp[c][i] - m[c] * mp[i];
        solve3(mII[0][i] - m[0] * m[0] + eps, mII[1][i] - m[0] * m[1], mII[2][i] - m[0] * m[2],
               mII[3][i] - m[1] * m[1] + eps, mII[4][i] - m[1] * m[2], mII[5][i] - m[2] * m[2] + eps, cov, a);
        for (int c = 0; c < 3; c++) A[c][i] = (float)a[c];
        A[3][i] = (float)(mp[i] - (a[0] * m[0] + a[1] * m[1] + a[2] * m[2]));
    }
    /* the window statistics are done with: their memory goes first */
    for (int k = 0; k < 6; k++) Plane().swap(mII[k]);
    for (int c = 0; c < 3; c++) Plane().swap(mIp[c]), Plane().swap(mI[c]);
    Plane().swap(mp);
    Plane mA[4];
    for (int c = 0; c < 4; c++) {
        mA[c].resize(n);
        boxmean(A[c].data(), mA[c].data(), sx, sy, r, row, col);
        Plane().swap(A[c]);
    }

    /* the backing seen in the foreground, and the background laid by the
     * key, both from the keyed-out pixels nearby */
    Plane mbk[3], mlay[3], mg(n);
    boxmean(gone.data(), mg.data(), sx, sy, rb, row, col);
    for (int c = 0; c < 3; c++) {
        mbk[c].resize(n);
        for (size_t i = 0; i < n; i++) tmp[i] = gone[i] * I[c][i];
        boxmean(tmp.data(), mbk[c].data(), sx, sy, rb, row, col);
        if (bg) continue;
        mlay[c].resize(n);
        for (size_t i = 0; i < n; i++) tmp[i] = gone[i] * out[4 * i + c];
        boxmean(tmp.data(), mlay[c].data(), sx, sy, rb, row, col);
    }

    for (size_t i = 0; i < n; i++) {
        if (mkept[i] == 1.0f || mgone[i] == 1.0f) continue;
        double q = (double)mA[0][i] * I[0][i] + (double)mA[1][i] * I[1][i] + (double)mA[2][i] * I[2][i] + mA[3][i];
        float qf = (float)std::min(std::max(q, 0.0), 1.0);
        if (qf == p[i]) continue;
        float *o = out + 4 * i;
        for (int c = 0; c < 3; c++) {
            double f = I[c][i];
            if (qf < 1.0f && qf > 0.0f && mg[i] > 0.0f) {
                double back = (double)mbk[c][i] / mg[i];
                f = std::min(std::max((I[c][i] - (1.0 - qf) * back) / qf, 0.0), std::max(1.0, (double)I[c][i]));
            }
            double lay = bg ? bg[4 * i + c] : mg[i] > 0.0f ? (double)mlay[c][i] / mg[i] : (double)o[c];
            o[c] = (float)(qf * f + (1.0 - qf) * lay);
        }
        o[3] = qf;
    }
}

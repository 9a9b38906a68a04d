/* One block of the soft matte's pass over the frame: its class (every
 * pixel keyed out, every pixel kept, or mixed) and, where the matte reads
 * them, the sums of its colours, of their squares and of the colour the
 * key laid. scan_block takes a block of any size; a whole 4x4 block has
 * an SSE2 form for bytes, scan_block4_bytes, that gives the same whole
 * numbers, and one for floats, scan_block4_floats, that adds the same
 * doubles in the same order, two channels a register. */
#ifndef CHROMASIEVE_REFINE_BLOCK_SCAN_H
#define CHROMASIEVE_REFINE_BLOCK_SCAN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "pixel_values.h"

namespace block_scan {

/* The side of a block. */
const int kBlock = 4;
/* A block's class: every pixel keyed out, every pixel kept (0: mixed). */
enum { B_GONE = 1, B_KEPT = 2 };

/* How a block's sums are kept: bytes in whole numbers (exact), floats in
 * double; raw(p, i) is what is added. */
template <class T> struct SumsOf;
template <> struct SumsOf<unsigned char> {
    typedef uint32_t Acc;
    static Acc raw(const unsigned char *p, size_t i) { return p[i]; }
};
template <> struct SumsOf<float> {
    typedef double Acc;
    static Acc raw(const float *p, size_t i) { return p[i]; }
};

/* The block of cols x rows pixels at f (the shot) and o (the keyed
 * result), RGBA, `stride` pixels a row: returns its class. Unless it is
 * mixed (whose sums the matte never reads), a[0..2] are the sums of its
 * colour's channels and a[3..5] of their squares; with `laid`, for a
 * block keyed out whole, a[6..8] the sums of the colour the key laid.
 * Every sum is added row by row, left to right. */
template <class T>
uint8_t scan_block(const T *f, const T *o, size_t stride, int cols, int rows, bool laid,
                   typename SumsOf<T>::Acc *a)
{
    using namespace pixel_values;
    typedef SumsOf<T> S;
    typedef typename S::Acc Acc;
    uint8_t k = B_GONE | B_KEPT;
    for (int y = 0; y < rows && k; y++)
        for (int x = 0; x < cols; x++) {
            uint8_t c = class_of(o[4 * (y * stride + x) + 3]);
            k &= c == GONE ? B_GONE : c == KEPT ? B_KEPT : 0;
        }
    if (!k) return 0;
    for (int n = 0; n < 9; n++) a[n] = Acc(0);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++)
            for (int ch = 0; ch < 3; ch++) {
                Acc v = S::raw(f, 4 * (y * stride + x) + ch);
                a[ch] += v, a[3 + ch] += v * v;
            }
    if (laid && (k & B_GONE))
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < cols; x++)
                for (int ch = 0; ch < 3; ch++) a[6 + ch] += S::raw(o, 4 * (y * stride + x) + ch);
    return k;
}

#ifdef __SSE2__
/* The four rows of 4 byte pixels at p, `row` bytes apart: each channel's
 * sum and, with `squares`, its squares' sum, in 32-bit lanes R, G, B, A.
 * The bytes widened to 16 bits and the sums added there (at most 16 x
 * 255); for the squares, pixels 0 and 2, and 1 and 3, of a row
 * interleaved, so that one multiply-add of pairs adds a channel's two
 * squares (at most 2 x 65025). */
inline void sums4_bytes(const unsigned char *p, size_t row, bool squares, __m128i *sum, __m128i *sq)
{
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    __m128i s = zero, q = zero;
    for (int r = 0; r < 4; r++) {
        __m128i px = _mm_loadu_si128((const __m128i *)(p + r * row));
        __m128i lo = _mm_unpacklo_epi8(px, zero), hi = _mm_unpackhi_epi8(px, zero);
        s = _mm_add_epi16(s, _mm_add_epi16(lo, hi));
        if (squares) {
            __m128i t0 = _mm_unpacklo_epi16(lo, hi), t1 = _mm_unpackhi_epi16(lo, hi);
            q = _mm_add_epi32(q, _mm_add_epi32(_mm_madd_epi16(t0, t0), _mm_madd_epi16(t1, t1)));
        }
    }
    /* the two pixels' halves of the 16-bit sums added, widened to 32 */
    *sum = _mm_madd_epi16(_mm_unpacklo_epi16(s, _mm_srli_si128(s, 8)), one);
    *sq = q;
}

/* scan_block on a whole 4x4 block of bytes: the same class and sums. */
inline uint8_t scan_block4_bytes(const unsigned char *f, const unsigned char *o, size_t stride, bool laid,
                                 uint32_t *a)
{
    const size_t row = 4 * stride;
    const __m128i zero = _mm_setzero_si128();
    __m128i o0 = _mm_loadu_si128((const __m128i *)o), o1 = _mm_loadu_si128((const __m128i *)(o + row));
    __m128i o2 = _mm_loadu_si128((const __m128i *)(o + 2 * row));
    __m128i o3 = _mm_loadu_si128((const __m128i *)(o + 3 * row));
    __m128i all = _mm_and_si128(_mm_and_si128(o0, o1), _mm_and_si128(o2, o3));
    __m128i any = _mm_or_si128(_mm_or_si128(o0, o1), _mm_or_si128(o2, o3));
    const int alphas = 0x8888; /* the alpha byte of each pixel */
    bool kept = (_mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_set1_epi8(-1))) & alphas) == alphas;
    bool gone = (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) & alphas) == alphas;
    uint8_t k = (gone ? B_GONE : 0) | (kept ? B_KEPT : 0);
    if (!k) return 0;
    alignas(16) uint32_t s[4], q[4];
    __m128i sum, sq;
    sums4_bytes(f, row, true, &sum, &sq);
    _mm_store_si128((__m128i *)s, sum);
    _mm_store_si128((__m128i *)q, sq);
    for (int ch = 0; ch < 3; ch++) a[ch] = s[ch], a[3 + ch] = q[ch];
    if (laid && gone) {
        /* every byte 0 (the colour laid over nothing): sums of 0 */
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) == 0xffff) {
            a[6] = a[7] = a[8] = 0;
            return k;
        }
        sums4_bytes(o, row, false, &sum, &sq);
        _mm_store_si128((__m128i *)s, sum);
        for (int ch = 0; ch < 3; ch++) a[6 + ch] = s[ch];
    }
    return k;
}

/* The sums of the colour of the 4x4 float pixels at p, `stride` pixels a
 * row, pixel after pixel as scan_block adds them: R and G in one register
 * of two doubles, B (and A, not kept) in another; with `squares`, their
 * squares' sums as well. */
inline void sums4_floats(const float *p, size_t stride, bool squares, double *a)
{
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), q0 = _mm_setzero_pd(), q1 = _mm_setzero_pd();
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            __m128 v = _mm_loadu_ps(p + 4 * (r * stride + c));
            __m128d lo = _mm_cvtps_pd(v), hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
            s0 = _mm_add_pd(s0, lo), s1 = _mm_add_pd(s1, hi);
            if (squares) q0 = _mm_add_pd(q0, _mm_mul_pd(lo, lo)), q1 = _mm_add_pd(q1, _mm_mul_pd(hi, hi));
        }
    alignas(16) double t[4];
    _mm_store_pd(t, s0);
    _mm_store_pd(t + 2, s1);
    a[0] = t[0], a[1] = t[1], a[2] = t[2];
    if (!squares) return;
    _mm_store_pd(t, q0);
    _mm_store_pd(t + 2, q1);
    a[3] = t[0], a[4] = t[1], a[5] = t[2];
}

/* scan_block on a whole 4x4 block of floats: the same class and sums. */
inline uint8_t scan_block4_floats(const float *f, const float *o, size_t stride, bool laid, double *a)
{
    /* an alpha at or below 0 is keyed out, at or above 1 kept (a NaN
     * neither) */
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    int gone = 8, kept = 8;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            __m128 v = _mm_loadu_ps(o + 4 * (r * stride + c));
            gone &= _mm_movemask_ps(_mm_cmple_ps(v, zero));
            kept &= _mm_movemask_ps(_mm_cmpge_ps(v, one));
        }
    uint8_t k = (gone ? B_GONE : 0) | (kept ? B_KEPT : 0);
    if (!k) return 0;
    sums4_floats(f, stride, true, a);
    if (laid && gone) sums4_floats(o, stride, false, a + 6);
    return k;
}
#endif

/* A block's sums as the matte keeps them, in single precision: o[k] =
 * a[k] x scale for the colour's sums (k < 3), x scale^2 for the squares'
 * (k from 3 to 5), each product in double. */
inline void sums_to_floats(const uint32_t *a, double scale, float *o)
{
#ifdef __SSE2__
    /* the same products in pairs: whole numbers below 2^31 (a block's
     * are below 2^21) converted
     * exactly, each product and its rounding to single as alone */
    const __m128d s1 = _mm_set1_pd(scale), s12 = _mm_set_pd(scale * scale, scale), s2 = _mm_set1_pd(scale * scale);
    __m128 f01 = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_loadl_epi64((const __m128i *)a)), s1));
    __m128 f23 = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_loadl_epi64((const __m128i *)(a + 2))), s12));
    __m128 f45 = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_loadl_epi64((const __m128i *)(a + 4))), s2));
    _mm_storeu_ps(o, _mm_movelh_ps(f01, f23));
    _mm_storel_pi((__m64 *)(o + 4), f45);
#else
    for (int k = 0; k < 3; k++) o[k] = (float)((double)a[k] * scale), o[3 + k] = (float)((double)a[3 + k] * (scale * scale));
#endif
}
inline void sums_to_floats(const double *a, double scale, float *o)
{
    for (int k = 0; k < 3; k++) o[k] = (float)(a[k] * scale), o[3 + k] = (float)(a[3 + k] * (scale * scale));
}

/* A whole block of kBlock x kBlock pixels: the SSE2 form where there is
 * one, else scan_block. */
inline uint8_t scan_whole_block(const unsigned char *f, const unsigned char *o, size_t stride, bool laid,
                                uint32_t *a)
{
#ifdef __SSE2__
    static_assert(kBlock == 4, "four pixels a row of a block");
    return scan_block4_bytes(f, o, stride, laid, a);
#else
    return scan_block(f, o, stride, kBlock, kBlock, laid, a);
#endif
}
inline uint8_t scan_whole_block(const float *f, const float *o, size_t stride, bool laid, double *a)
{
#ifdef __SSE2__
    return scan_block4_floats(f, o, stride, laid, a);
#else
    return scan_block(f, o, stride, kBlock, kBlock, laid, a);
#endif
}

}  // namespace block_scan

#endif

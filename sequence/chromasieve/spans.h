/* The pixel stages over spans of n pixels: the whole-frame pipeline runs
 * them over the whole frame, the row-streamed one over rows. work, back
 * and the other spans point at the first pixel of the n. */
#ifndef CHROMASIEVE_SPANS_H
#define CHROMASIEVE_SPANS_H

#include <stdint.h>

#include "frame.h"

void yuvfromfloat(const float *src, float *work, int32_t n);
void yuvfrombytes(const unsigned char *src, float *work, int32_t n);
void colourspan(const Frame *f, float *back, int32_t n);
void checkspan(float *back, int32_t n, float gy);
void secondspan(const Frame *f, int32_t first, float *back, int32_t n);
void selectspan(const Frame *f, const float *work, float *back, int32_t n);
void yuvspan(const Frame *f, const float *work, float *back, int32_t n);
void keyspan(const Frame *f, const float *work, float *back, int32_t n);
void mergespan(const float *blurred, float *back, int32_t n);
void maskspan(const float *src, float *back, int32_t n);

#endif

/* Host editor's image record. Only the two pixel pointers are ours to read;
 * the rest of the record belongs to the host and is kept as opaque padding
 * so that the offsets match the host's. */
#ifndef CHROMASIEVE_IFF_H
#define CHROMASIEVE_IFF_H

#include <stdint.h>
#include <stddef.h>

typedef struct ImBuf {
    unsigned char host_head[48];
    uint32_t *rect;              /* RGBA bytes, sx * sy pixels, or NULL */
    unsigned char host_mid[1088];
    float *rect_float;           /* RGBA floats, sx * sy pixels, or NULL */
    unsigned char host_tail[104];
} ImBuf;

#ifdef __cplusplus
static_assert(sizeof(ImBuf) == 1256, "ImBuf is 1256 bytes");
static_assert(offsetof(ImBuf, rect) == 48, "ImBuf.rect");
static_assert(offsetof(ImBuf, rect_float) == 1144, "ImBuf.rect_float");
#else
_Static_assert(sizeof(ImBuf) == 1256, "ImBuf is 1256 bytes");
_Static_assert(offsetof(ImBuf, rect) == 48, "ImBuf.rect");
_Static_assert(offsetof(ImBuf, rect_float) == 1144, "ImBuf.rect_float");
#endif

#endif

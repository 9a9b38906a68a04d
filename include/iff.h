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

/* A check of the layout at compile time, in C++, C11 and C99 alike (C99
 * has no _Static_assert: there a failed check is an array of negative
 * size). `tag` names the check, unique in the program. */
#if defined(__cplusplus)
#define CHROMASIEVE_STATIC_ASSERT(tag, cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define CHROMASIEVE_STATIC_ASSERT(tag, cond, msg) _Static_assert(cond, msg)
#else
#define CHROMASIEVE_STATIC_ASSERT(tag, cond, msg) typedef char chromasieve_check_##tag[(cond) ? 1 : -1]
#endif

CHROMASIEVE_STATIC_ASSERT(imbuf_size, sizeof(ImBuf) == 1256, "ImBuf is 1256 bytes");
CHROMASIEVE_STATIC_ASSERT(imbuf_rect, offsetof(ImBuf, rect) == 48, "ImBuf.rect");
CHROMASIEVE_STATIC_ASSERT(imbuf_rect_float, offsetof(ImBuf, rect_float) == 1144, "ImBuf.rect_float");

#endif

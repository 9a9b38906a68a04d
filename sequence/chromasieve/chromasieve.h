/* chromasieve: the effect's parameter block and its exported routines.
 * The host stores one Cast per use of the effect and hands it to every
 * frame call; its slots follow the rows of varstr, 4 bytes each. */
#ifndef CHROMASIEVE_H
#define CHROMASIEVE_H

#include <stdint.h>
#include <stddef.h>

#include "plugin.h"

#define CS_NVARS 18

typedef struct Cast {
    int16_t doit[2];     /* [0] effect on, [1] invert the selection */
    uint32_t dv411;      /* DV 4:1:1 chroma pre-filter */
    float ymin, ymax;    /* luminance bounds of the key box */
    float uclip, vclip;  /* chroma bounds of the key box */
    int32_t showchannel; /* display 0..5 */
    int16_t check[2];    /* background: colour, checkerboard, second input */
    uint8_t bcol[4];     /* background colour RGBA */
    int32_t edgeblur;    /* mask-edge softening */
    float eblur;         /* its strength */
    int32_t erad;        /* its radius */
    int16_t talk[2];     /* verbosity 0, 1, 2 */
    int16_t bleed[2];    /* spill control off, manual, automatic */
    float tgfact;        /* spill reduction factor */
    float yadj, uadj, vadj; /* manual respill offsets */
} Cast;

#ifdef __cplusplus
static_assert(sizeof(Cast) == 4 * CS_NVARS, "Cast is one 4-byte slot per row");
static_assert(offsetof(Cast, showchannel) == 24 && offsetof(Cast, bcol) == 32 &&
                  offsetof(Cast, talk) == 48 && offsetof(Cast, vadj) == 68,
              "Cast slots follow the rows of varstr");
#endif

#ifdef __cplusplus
extern "C" {
#endif

int plugin_seq_getversion(void);
void plugin_getinfo(PluginInfo *info);
void plugin_init(void);
void plugin_but_changed(int but);
void plugin_seq_doit(void *cast, float facf0, float facf1, int32_t sx, int32_t sy, ImBuf *ibuf1,
                     ImBuf *ibuf2, ImBuf *out, ImBuf *use);

void ch2fl(const unsigned char *rgba, float *frgba, int32_t x);
void fl2ch(const float *frgba, unsigned char *rgba, int32_t x);
void frgb2fyuv(const float *frgb, float *fyuv);
void fyuv2frgb(const float *fyuv, float *frgb);
void gaussianBlur(float *fsrc, float *fdest, int32_t xo, int32_t yo, float bfactor, int32_t rad,
                  int32_t talk, int32_t bmode);
void makecheck(float *board, int32_t sx, int32_t sy);

#ifdef __cplusplus
}
#endif

#endif

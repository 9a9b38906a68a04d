/* Host editor's sequence-effect plug-in interface: the registration record,
 * the parameter descriptor, the entry-point types and the host allocator.
 * The layouts are shared with the host byte for byte (64-bit Linux). */
#ifndef CHROMASIEVE_PLUGIN_H
#define CHROMASIEVE_PLUGIN_H

#include <stdint.h>
#include <stddef.h>

#include "iff.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Value type, low byte of VarStruct.type. */
#define VAR_UCHAR 0x20 /* unsigned 8-bit values */
#define VAR_SHORT 0x40 /* signed 16-bit values */
#define VAR_INT 0x60   /* 32-bit integer */
#define VAR_FLOAT 0x80 /* 32-bit float */
#define VAR_TYPEMASK 0xFF

/* Control kind, upper bits of VarStruct.type. The host draws these. */
#define CTRL_TOG3 0x0E00   /* three-state toggle, two 16-bit values */
#define CTRL_TOG 0x0600    /* two-state toggle */
#define CTRL_NUMSLI 0x1C00 /* numeric slider */
#define CTRL_NUM 0x0A00    /* numeric field */
#define CTRL_COL 0x1E00    /* colour swatch */
#define CTRL_KINDMASK 0xFF00

#define PLUGIN_SEQ_VERSION 5

/* One row of the parameter panel. */
typedef struct VarStruct {
    int32_t type;
    char name[16];
    float def, min, max;
    char tip[80];
} VarStruct;

typedef int (*TexDoit)(int, void *, float *, float *, float *);
typedef void (*SeqDoit)(void *cast, float facf0, float facf1, int32_t sx, int32_t sy,
                        ImBuf *ibuf1, ImBuf *ibuf2, ImBuf *out, ImBuf *use);

/* Registration record, filled by plugin_getinfo. */
typedef struct PluginInfo {
    char *name;
    char *snames;
    int32_t stypes;
    int32_t nvars;
    VarStruct *varstr;
    float *result;
    float *cfra;
    void (*init)(void);
    void (*callback)(int);
    TexDoit tex_doit;
    SeqDoit seq_doit;
    void (*instance_init)(void *);
} PluginInfo;

/* The plug-in's exported entry points. */
typedef int (*GetVersionFn)(void);
typedef void (*GetInfoFn)(PluginInfo *);

/* The host's allocator, resolved from the host executable at load time. */
void *mallocN(int len, const char *label);
void freeN(void *block);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define PLUGIN_STATIC_ASSERT static_assert
#else
#define PLUGIN_STATIC_ASSERT _Static_assert
#endif
PLUGIN_STATIC_ASSERT(sizeof(VarStruct) == 112, "VarStruct is 112 bytes");
PLUGIN_STATIC_ASSERT(offsetof(VarStruct, name) == 4, "VarStruct.name");
PLUGIN_STATIC_ASSERT(offsetof(VarStruct, def) == 20, "VarStruct.def");
PLUGIN_STATIC_ASSERT(offsetof(VarStruct, min) == 24, "VarStruct.min");
PLUGIN_STATIC_ASSERT(offsetof(VarStruct, max) == 28, "VarStruct.max");
PLUGIN_STATIC_ASSERT(offsetof(VarStruct, tip) == 32, "VarStruct.tip");
PLUGIN_STATIC_ASSERT(sizeof(PluginInfo) == 88, "PluginInfo is 88 bytes");
PLUGIN_STATIC_ASSERT(offsetof(PluginInfo, snames) == 8, "PluginInfo.snames");
PLUGIN_STATIC_ASSERT(offsetof(PluginInfo, stypes) == 16, "PluginInfo.stypes");
PLUGIN_STATIC_ASSERT(offsetof(PluginInfo, nvars) == 20, "PluginInfo.nvars");
PLUGIN_STATIC_ASSERT(offsetof(PluginInfo, varstr) == 24, "PluginInfo.varstr");
PLUGIN_STATIC_ASSERT(offsetof(PluginInfo, result) == 32, "PluginInfo.result");
PLUGIN_STATIC_ASSERT(offsetof(PluginInfo, cfra) == 40, "PluginInfo.cfra");
PLUGIN_STATIC_ASSERT(offsetof(PluginInfo, init) == 48, "PluginInfo.init");
PLUGIN_STATIC_ASSERT(offsetof(PluginInfo, callback) == 56, "PluginInfo.callback");
PLUGIN_STATIC_ASSERT(offsetof(PluginInfo, tex_doit) == 64, "PluginInfo.tex_doit");
PLUGIN_STATIC_ASSERT(offsetof(PluginInfo, seq_doit) == 72, "PluginInfo.seq_doit");
PLUGIN_STATIC_ASSERT(offsetof(PluginInfo, instance_init) == 80, "PluginInfo.instance_init");

#endif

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

/* The layout, checked as iff.h does. */
CHROMASIEVE_STATIC_ASSERT(varstruct_size, sizeof(VarStruct) == 112, "VarStruct is 112 bytes");
CHROMASIEVE_STATIC_ASSERT(varstruct_name, offsetof(VarStruct, name) == 4, "VarStruct.name");
CHROMASIEVE_STATIC_ASSERT(varstruct_def, offsetof(VarStruct, def) == 20, "VarStruct.def");
CHROMASIEVE_STATIC_ASSERT(varstruct_min, offsetof(VarStruct, min) == 24, "VarStruct.min");
CHROMASIEVE_STATIC_ASSERT(varstruct_max, offsetof(VarStruct, max) == 28, "VarStruct.max");
CHROMASIEVE_STATIC_ASSERT(varstruct_tip, offsetof(VarStruct, tip) == 32, "VarStruct.tip");
CHROMASIEVE_STATIC_ASSERT(plugininfo_size, sizeof(PluginInfo) == 88, "PluginInfo is 88 bytes");
CHROMASIEVE_STATIC_ASSERT(plugininfo_snames, offsetof(PluginInfo, snames) == 8, "PluginInfo.snames");
CHROMASIEVE_STATIC_ASSERT(plugininfo_stypes, offsetof(PluginInfo, stypes) == 16, "PluginInfo.stypes");
CHROMASIEVE_STATIC_ASSERT(plugininfo_nvars, offsetof(PluginInfo, nvars) == 20, "PluginInfo.nvars");
CHROMASIEVE_STATIC_ASSERT(plugininfo_varstr, offsetof(PluginInfo, varstr) == 24, "PluginInfo.varstr");
CHROMASIEVE_STATIC_ASSERT(plugininfo_result, offsetof(PluginInfo, result) == 32, "PluginInfo.result");
CHROMASIEVE_STATIC_ASSERT(plugininfo_cfra, offsetof(PluginInfo, cfra) == 40, "PluginInfo.cfra");
CHROMASIEVE_STATIC_ASSERT(plugininfo_init, offsetof(PluginInfo, init) == 48, "PluginInfo.init");
CHROMASIEVE_STATIC_ASSERT(plugininfo_callback, offsetof(PluginInfo, callback) == 56, "PluginInfo.callback");
CHROMASIEVE_STATIC_ASSERT(plugininfo_tex_doit, offsetof(PluginInfo, tex_doit) == 64, "PluginInfo.tex_doit");
CHROMASIEVE_STATIC_ASSERT(plugininfo_seq_doit, offsetof(PluginInfo, seq_doit) == 72, "PluginInfo.seq_doit");
CHROMASIEVE_STATIC_ASSERT(plugininfo_instance_init, offsetof(PluginInfo, instance_init) == 80, "PluginInfo.instance_init");

#endif

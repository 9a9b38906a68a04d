/* A host written in C99: loads the plug-in given as its argument, fills a
 * parameter block with the table's defaults and renders one frame, a
 * green backing beside a red subject. Built with -std=c99 -pedantic
 * -Werror, it shows the plug-in's records (plugin.h, iff.h) serve hosts
 * written in C as they stand. Exit status 0 when the green is keyed out
 * and the red is kept. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* glibc gives C99 a _Static_assert of its own; other C libraries (musl)
 * do not, so the records are compiled here without it */
#undef _Static_assert

#include "defaults.h"
#include "plugin.h"

/* The allocator the plug-in resolves from its host. */
void *mallocN(int len, const char *label)
{
    (void)label;
    return len < 0 ? NULL : malloc(len > 0 ? (size_t)len : 1);
}

void freeN(void *block) { free(block); }

int main(int argc, char **argv)
{
    enum { SX = 8, SY = 4 };
    static uint32_t in[SX * SY], out[SX * SY];
    ImBuf ib, ob;
    PluginInfo info;
    GetVersionFn version;
    GetInfoFn getinfo;
    unsigned char *block;
    unsigned char *px = (unsigned char *)in;
    const unsigned char *res = (const unsigned char *)out;
    void *h;
    int i;

    if (argc != 2) return 2;
    h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    /* function pointers from dlsym, through memcpy as ISO C allows */
    {
        void *v = dlsym(h, "plugin_seq_getversion"), *g = dlsym(h, "plugin_getinfo");
        if (!v || !g) return 1;
        memcpy(&version, &v, sizeof version);
        memcpy(&getinfo, &g, sizeof getinfo);
    }
    if (version() != PLUGIN_SEQ_VERSION) return 1;
    memset(&info, 0, sizeof info);
    getinfo(&info);
    if (!info.seq_doit || !info.cfra || info.nvars <= 0) return 1;
    block = (unsigned char *)calloc((size_t)info.nvars, 4);
    if (!block) return 1;
    cast_defaults(info.varstr, info.nvars, block);

    /* left half green backing, right half a red subject, opaque */
    for (i = 0; i < SX * SY; i++) {
        int green = i % SX < SX / 2;
        px[4 * i + 0] = green ? 20 : 220;
        px[4 * i + 1] = green ? 200 : 30;
        px[4 * i + 2] = green ? 30 : 40;
        px[4 * i + 3] = 255;
    }
    memset(&ib, 0, sizeof ib);
    memset(&ob, 0, sizeof ob);
    ib.rect = in, ob.rect = out;
    *info.cfra = 1.0f;
    info.seq_doit(block, 1.0f, 1.0f, SX, SY, &ib, NULL, &ob, NULL);
    free(block);

    /* the key travels in alpha: gone over the green, kept over the red */
    for (i = 0; i < SX * SY; i++) {
        int green = i % SX < SX / 2;
        if (green ? res[4 * i + 3] != 0 : res[4 * i + 3] != 255) {
            fprintf(stderr, "pixel %d: alpha %d\n", i, res[4 * i + 3]);
            return 1;
        }
    }
    return 0;
}

/* Stand-ins for plug-ins the command must cope with: built with
 * FAKE_VERSION set to an interface version other than the host's, or
 * with FAKE_NO_GETINFO to lack the registration entry point, the command
 * must refuse them. Built with FAKE_COPIES, it is a working plug-in
 * without parameters that copies the foreground to the output, and then
 * with FAKE_DIES_AT=N its process is killed on frame N (a worker that
 * dies while rendering), or with FAKE_VANISHES it removes its own file
 * when it registers, so a second process cannot load it (a plug-in file
 * replaced or removed while the command runs), or with FAKE_SLOW_AT=N it
 * holds frame N until the file out.0004.png exists (a minute at most)
 * and reports every frame with the process that rendered it: the frames
 * after N must be rendered while N waits, however busy the machine; or
 * with FAKE_REFUSED_AT=N its buffer request on frame N is refused, and
 * like the real plug-in it says so and passes the frame through. */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "plugin.h"

#ifndef FAKE_VERSION
#define FAKE_VERSION PLUGIN_SEQ_VERSION
#endif

extern "C" int plugin_seq_getversion(void) { return FAKE_VERSION; }

#ifdef FAKE_COPIES
static float fake_cfra;
static VarStruct fake_vars[1];

static void fake_doit(void *, float, float, int32_t sx, int32_t sy, ImBuf *ibuf1, ImBuf *, ImBuf *out, ImBuf *)
{
#ifdef FAKE_DIES_AT
    if ((int)fake_cfra == FAKE_DIES_AT) raise(SIGKILL);
#endif
#ifdef FAKE_REFUSED_AT
    /* a request the host cannot meet: a negative length */
    void *work = mallocN((int)fake_cfra == FAKE_REFUSED_AT ? -1 : 16, "workbuf");
    if (!work) printf("buffer allocation failure\n");
    freeN(work);
#endif
#ifdef FAKE_SLOW_AT
    if ((int)fake_cfra == FAKE_SLOW_AT)
        for (int i = 0; i < 6000 && access("out.0004.png", F_OK) != 0; i++) usleep(10000);
    printf("frame %d by %d\n", (int)fake_cfra, (int)getpid());
#endif
    size_t n = (size_t)4 * sx * sy;
    if (ibuf1->rect_float && out->rect_float) memcpy(out->rect_float, ibuf1->rect_float, n * sizeof(float));
    if (ibuf1->rect && out->rect) memcpy(out->rect, ibuf1->rect, n);
}
#endif

#ifndef FAKE_NO_GETINFO
static char fake_name[24] = "fake";
extern "C" void plugin_getinfo(PluginInfo *info)
{
    memset(info, 0, sizeof *info);
    info->name = fake_name;
#ifdef FAKE_COPIES
    info->nvars = 0;
    info->varstr = fake_vars;
    info->cfra = &fake_cfra;
    info->seq_doit = fake_doit;
#endif
#ifdef FAKE_VANISHES
    Dl_info self;
    if (dladdr((void *)plugin_getinfo, &self) && self.dli_fname) unlink(self.dli_fname);
#endif
}
#endif

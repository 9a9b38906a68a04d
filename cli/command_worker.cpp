/* `chromasieve __worker REQUEST REPLY FRAMES IN BG KEY-ARGUMENTS...`,
 * started by `key --jobs N` (see workers.h): one worker process, which
 * reads the arguments of `key` as the command did and renders the frames
 * it is handed. Typed by hand, without the pipes it needs, it is an
 * unknown command like any other. */
#include <limits.h>
#include <sys/stat.h>

#include <string>

#include "arguments.h"
#include "commands.h"
#include "key_arguments.h"
#include "render/render.h"
#include "settings/settings.h"

/* Whether `word` is the number of an open pipe, *fd. */
static bool is_pipe(const std::string &word, int *fd)
{
    long n;
    struct stat st;
    if (!parse_int(word, 0, INT_MAX, &n) || fstat((int)n, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    *fd = (int)n;
    return true;
}

int cmd_worker(Args &a)
{
    int from, to;
    long fd[3];
    if (a.v.size() < 6 || !is_pipe(a.v[1], &from) || !is_pipe(a.v[2], &to))
        return usage_error("", "unknown command '" + a.v[0] + "'");
    for (int i = 0; i < 3; i++)
        if (!parse_int(a.v[3 + i], -1, INT_MAX, &fd[i])) return usage_error("", "unknown command '" + a.v[0] + "'");
    a.i = 6;
    StreamFds fds;
    fds.frames = (int)fd[0], fds.in = (int)fd[1], fds.bg = (int)fd[2];
    KeySetup s;
    std::string msg;
    /* the command read these same arguments, so this fails only when
     * something changed in between (the plug-in file, say) */
    if (read_key(a, s, true, &msg) != KEY_READY && msg.empty()) msg = "the worker process could not read its arguments";
    return key_worker(s, msg, from, to, fds);
}

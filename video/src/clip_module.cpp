/* The video module: clips through FFmpeg's libraries, built as
 * chromasieve_video.so and loaded by the command on first use
 * (clip_module.h). */
#include "clip_av.h"

/* FFmpeg's own messages (a damaged packet, a decoder's complaint) would
 * come between the command's lines; the module says what went wrong in
 * its own one line, so only FFmpeg's errors that end nothing are kept
 * from the terminal. */
static void quiet_library() { av_log_set_level(AV_LOG_FATAL); }

extern "C" __attribute__((visibility("default"))) const ClipModule *chromasieve_clip_module(void)
{
    static const bool configured = (quiet_library(), true);
    (void)configured;
    static const ClipModule table = {CLIP_MODULE_VERSION, (unsigned)sizeof(ClipInfo), (unsigned)sizeof(ClipOutput),
                                     reader_probe, reader_open, reader_read, reader_skip, reader_close,
                                     writer_plan, writer_create, writer_write, writer_finish, writer_abandon};
    return &table;
}

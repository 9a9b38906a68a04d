/* Whether a frame's output is finished (finished_frame.h). */
#include "finished_frame.h"

#include <sys/stat.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "settings/settings.h"

bool frame_finished(const KeySetup &s, int frame)
{
    std::string out = frame_path(s.output, frame);
    struct stat st;
    if (stat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
    std::string err;
    ImageHeader have, fg;
    if (!image_header(out, &have, &err)) return false;
    /* the size the run would write: the foreground's, when it can be read
     * (a frame whose foreground is missing fails as it would without) */
    if (image_header(frame_path(s.foreground, frame), &fg, &err) && (have.sx != fg.sx || have.sy != fg.sy))
        return false;
    Depth stored;
    bool alpha = false;
    int channels = !s.opaque && image_plan(out, DEPTH_8, &stored, &alpha, &err) && alpha ? 4 : 3;
    if (have.channels != channels) return false;
    /* the header of a file cut short is whole: its pixels are read to the
     * end (as bytes, the least memory a picture takes) */
    Picture whole;
    return image_read(out, PATH_BYTES, &whole, &err);
}

void frames_finished(const KeySetup &s, int first, int n, char *done)
{
    std::atomic<int> next(0);
    auto judge = [&] {
        for (int i; (i = next++) < n;) done[i] = frame_finished(s, first + i);
    };
    /* as many at once as a gigabyte of pictures holds: each read keeps
     * the frame's picture (as bytes) while it reads */
    int threads = s.jobs < n ? s.jobs : n;
    ImageHeader h;
    std::string err;
    if (image_header(frame_path(s.foreground, first), &h, &err)) {
        long long fit = (1LL << 30) / ((long long)4 * h.sx * h.sy + 1);
        if (fit < threads) threads = fit < 1 ? 1 : (int)fit;
    }
    std::vector<std::thread> others;
    try {
        for (int t = 1; t < threads; t++) others.emplace_back(judge);
    } catch (const std::system_error &) {
        /* fewer threads: the frames are judged all the same */
    }
    judge();
    for (std::thread &t : others) t.join();
}

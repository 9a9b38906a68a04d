/* What the tuning panel works on: the shot (one image or a numbered
 * sequence), an optional background, the plug-in and the current
 * parameter block, and the pictures made from them: the keyed frame
 * rendered through the stand-in host with the real plug-in, the source,
 * the U/V distribution, the pixel under the cursor, and the settings as a
 * preset and as a `chromasieve key` command line.
 *
 * All of it is safe to call from several server threads at once: the
 * block and the frames are guarded, and rendering takes one frame at a
 * time, as a single-core editor would. */
#ifndef CHROMASIEVE_PANEL_SESSION_H
#define CHROMASIEVE_PANEL_SESSION_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "images/images.h"
#include "settings/settings.h"
#include "shots/shots.h"

/* What `chromasieve tune` was asked to work on. */
struct PanelSetup {
    HostPlugin plug;                  /* loaded, its table read */
    std::vector<unsigned char> block; /* defaults with --params applied */
    RefineChoice refine;              /* --refine, from --params or the panel's switch */
    std::string shot;                 /* file or pattern */
    std::string background;           /* file, pattern or empty */
    bool has_frames = false;          /* --frames was given */
    int first = 1, last = 1;
    int port = 0;                     /* 0: a free port */
};

/* One frame of the shot as read, with its YUV made on first use. */
struct ShotFrame {
    Picture pic;
    std::unique_ptr<YuvShot> yuv;
};

/* A frame keyed with the block and refinement it was keyed with. */
struct KeyedFrame {
    int frame = 0;
    std::vector<unsigned char> block;
    std::string refine; /* refine_choice_text */
    Picture pic;        /* RGBA, as the plug-in (and the refinement) left it */
};

class Session {
public:
    explicit Session(PanelSetup &setup);

    int first() const { return setup_.first; }
    int last() const { return setup_.last; }

    /* The table, the current values, the frames, the size: what the page
     * builds its controls from. */
    nlohmann::json state();

    /* Applies NAME=VALUE lines (the preset format, a refine line
     * included) to the current block and refinement; on an error nothing
     * changes and *err says which line and why. */
    bool set(const std::string &lines, std::string *err);

    /* The frame keyed with the current block, as RGB bytes (the picture
     * the plug-in drew, refined as `chromasieve key --refine` refines it
     * when the refinement is on and the display is the composite, without
     * its alpha), and the source frame. Both
     * reduce the picture by `scale` (1, 2, 4 or 8: each output pixel the
     * mean of scale x scale pixels) when asked. */
    bool render(int frame, int scale, std::vector<unsigned char> *rgb, int *sx, int *sy, std::string *err);
    /* The same frame's alpha, one byte a pixel, reduced alike. */
    bool alpha(int frame, int scale, std::vector<unsigned char> *grey, int *sx, int *sy, std::string *err);
    bool source(int frame, int scale, std::vector<unsigned char> *rgb, int *sx, int *sy, std::string *err);

    /* The U/V distribution of the frame: a 256 x 256 RGB picture, U from 0
     * to 1 left to right and V from 1 to 0 top to bottom, each bin the
     * mean colour of its pixels, brighter the more pixels it holds. */
    bool histogram(int frame, std::vector<unsigned char> *rgb, std::string *err);

    /* The pixel's colour, Y, U, V and what the key does with it, and the
     * alpha the keyed frame has there. */
    bool pixel(int frame, int x, int y, nlohmann::json *out, std::string *err);

    /* Finds the key box from the regions (or the whole frame when there
     * are none) and applies it to the block. */
    bool suggest(int frame, const std::vector<Region> &regions, Suggestion *out, std::string *err);

    /* Finds the key from the frame as `chromasieve key --auto` does
     * (auto_key) and applies the flags it gives: the box onto the block,
     * the soft matte at the grain found as the refinement. On an error
     * (a frame with no backing to remove, NaN in it) nothing changes. */
    bool auto_key(int frame, AutoKey *out, std::string *err);

    /* The current block and refinement as a preset file, and as the
     * command line that keys the shot with them. */
    std::string preset();
    std::string command();

private:
    PanelSetup &setup_;
    std::mutex lock_;        /* the block and the frames */
    std::mutex render_lock_; /* one render at a time */
    std::map<int, std::shared_ptr<ShotFrame>> frames_;
    std::shared_ptr<ShotFrame> backdrop_; /* a still background, read once */
    std::map<int, std::shared_ptr<ShotFrame>> backgrounds_;
    /* the frame keyed last: the picture, its alpha and the pixel read-out
     * of one change come from one render */
    std::shared_ptr<const KeyedFrame> keyed_;

    std::shared_ptr<ShotFrame> frame_at(int frame, std::string *err);
    std::shared_ptr<ShotFrame> background_at(int frame, const Picture &fg, std::string *err);
    const YuvShot *yuv_of(ShotFrame &f, std::string *err);
    std::shared_ptr<const KeyedFrame> keyed(int frame, std::string *err);
    bool pixel_colour(int frame, int x, int y, nlohmann::json *out, std::string *err);
    KeyBox box();
};

#endif

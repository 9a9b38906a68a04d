/* The panel's shot, block and pictures. */
#include "session.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

#include "render/render.h"
#include "settings/settings.h"
#include "video/video.h"

using nlohmann::json;

namespace {

/* Frames of a sequence kept in memory at once (the last ones asked for). */
const size_t kept_frames = 4;

// Gives the word state() puts under "kind" in each row; a kind without a word of its own goes out
// as "other".
const char *kind_name(ParamKind k)
{
    switch (k) {
    case PARAM_TOG3: return "tog3";
    case PARAM_TOG: return "tog";
    case PARAM_COLOUR: return "color";
    case PARAM_INT: return "int";
    case PARAM_FLOAT: return "float";
    default: return "other";
    }
}

/* A word for the shell: as it is when it holds nothing the shell reads
 * specially, else in single quotes. */
std::string shell_word(const std::string &w)
{
    // An empty word starts as not plain, so it comes out as '' and still counts as an argument;
    // unquoted it would vanish from the command line.
    bool plain = !w.empty();
    for (char c : w)
        if (!(isalnum((unsigned char)c) || strchr("_-+=.,:/%#@", c))) plain = false;
    // A # is harmless inside a word but starts a comment at its head, so a#1 stays bare while #1
    // is quoted.
    if (plain && w[0] != '#') return w;
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'.
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/* A picture's pixels, bytes or floats as it holds them. */
void *pixels(Picture &p) { return p.isfloat ? (void *)p.floats.data() : (void *)p.bytes.data(); }
// The read-only twin, for a const picture. Either way the pointer has lost its type, so the
// picture's isfloat must travel with it, as keyed does when it calls refine_keyed.
const void *pixels(const Picture &p) { return p.isfloat ? (const void *)p.floats.data() : (const void *)p.bytes.data(); }

/* Channels first .. first + count - 1 of a picture's RGBA as bytes (floats
 * through the plug-in's own fl2ch, as its byte path would store them),
 * reduced by `scale`: each output pixel the mean of scale x scale pixels,
 * rounded. The colour is channels 0 to 2, the alpha channel 3. */
void to_bytes(const HostPlugin *plug, const Picture &p, int scale, int first, int count,
              std::vector<unsigned char> *out, int *sx, int *sy)
{
    std::vector<unsigned char> bytes;
    // Byte pictures are read in place; only a float picture needs the converted copy, which has to
    // outlive src and so is declared outside the branch.
    const unsigned char *src = p.bytes.data();
    if (p.isfloat) {
        auto fl2ch = (void (*)(const float *, unsigned char *, int32_t))host_symbol(plug, "fl2ch");
        bytes.resize(p.floats.size());
        // The length passed is the number of channel values, four to a pixel, not the number of
        // pixels.
        fl2ch(p.floats.data(), bytes.data(), (int32_t)p.floats.size());
        src = bytes.data();
    }
    // Columns and rows left over by the division are dropped: 1921 pixels at scale 4 give 480, and
    // the last source column is not used. A side shorter than the scale still gives one pixel.
    int ox = std::max(1, p.sx / scale), oy = std::max(1, p.sy / scale);
    if (scale == 1) ox = p.sx, oy = p.sy;
    out->resize((size_t)count * ox * oy);
    *sx = ox, *sy = oy;
    // At full size there is nothing to average, so the wanted channels are just picked out of the
    // four.
    if (scale == 1) {
        size_t n = (size_t)ox * oy;
        unsigned char *o = out->data();
        for (size_t i = 0; i < n; i++)
            for (int c = 0; c < count; c++) o[count * i + c] = src[4 * i + first + c];
        return;
    }
    for (int y = 0; y < oy; y++)
        for (int x = 0; x < ox; x++) {
            unsigned sum[4] = {0, 0, 0, 0}, n = 0;
            // The checks against p.sy and p.sx matter when a side is shorter than the scale: the
            // single output pixel then averages the pixels there are, and n counts just those.
            for (int dy = 0; dy < scale && y * scale + dy < p.sy; dy++)
                for (int dx = 0; dx < scale && x * scale + dx < p.sx; dx++) {
                    const unsigned char *q = src + 4 * ((size_t)(y * scale + dy) * p.sx + x * scale + dx) + first;
                    for (int c = 0; c < count; c++) sum[c] += q[c];
                    n++;
                }
            unsigned char *o = &(*out)[count * ((size_t)y * ox + x)];
            // Adding n / 2 before the whole-number division rounds to nearest: at scale 2 a sum of
            // 42 over 4 pixels gives 44 / 4 = 11, where plain division would give 10.
            for (int c = 0; c < count; c++) o[c] = (unsigned char)((sum[c] + n / 2) / std::max(1u, n));
        }
}

/* The inputs a keyed frame is made from, to tell whether the one kept is
 * still the one asked for. */
bool same_inputs(const KeyedFrame &k, int frame, const std::vector<unsigned char> &block, const RefineChoice &refine)
{
    // The whole parameter block is compared byte for byte and the refinement by its text, so no
    // setter has to mark the kept frame as stale: a changed setting simply fails to match.
    return k.frame == frame && k.block == block && k.refine == refine_choice_text(refine);
}

}  // namespace

Session::Session(PanelSetup &setup) : setup_(setup) {}

// Gives a frame of the shot from the cache, or reads it and keeps it. It takes no lock, so the
// caller must hold lock_. The shared pointer keeps the pixels alive for a caller that goes on
// using them after the frame has been dropped from the cache.
std::shared_ptr<ShotFrame> Session::frame_at(int frame, std::string *err)
{
    if (frame < setup_.first || frame > setup_.last) {
        *err = "frame " + std::to_string(frame) + " is outside the shot's frames " + std::to_string(setup_.first) +
               "-" + std::to_string(setup_.last);
        return nullptr;
    }
    auto it = frames_.find(frame);
    if (it != frames_.end()) return it->second;
    auto f = std::make_shared<ShotFrame>();
    /* a clip's frame is decoded from its start: scrubbing a long clip is slow */
    bool read = clip_name(setup_.shot) ? clip_picture(setup_.shot, frame, PATH_AUTO, &f->pic, err)
                                       : image_read(frame_path(setup_.shot, frame), PATH_AUTO, &f->pic, err);
    // A failed read returns before the cache is touched, so it costs no kept frame and the next
    // request tries again.
    if (!read) return nullptr;
    // With frames 10 to 13 kept, asking for 14 drops 10, so stepping or scrubbing keeps the
    // neighbours of the current frame.
    if (frames_.size() >= kept_frames) {
        /* forget the frame farthest from this one */
        auto far = std::max_element(frames_.begin(), frames_.end(), [&](const auto &a, const auto &b) {
            return abs(a.first - frame) < abs(b.first - frame);
        });
        frames_.erase(far);
    }
    frames_[frame] = f;
    return f;
}

// Gives the background for a frame, in the same pixel type as the shot's frame `fg`, since keyed
// fills either the float or the byte pointers for both. A still background is kept once in
// backdrop_, a numbered one by frame in backgrounds_. The caller holds lock_.
std::shared_ptr<ShotFrame> Session::background_at(int frame, const Picture &fg, std::string *err)
{
    // No background also gives null, but with *err left alone; keyed tests for an empty name first
    // so as not to take this for a failure.
    if (setup_.background.empty()) return nullptr;
    std::shared_ptr<ShotFrame> b;
    bool pattern = is_pattern(setup_.background);
    // A kept picture of the other pixel type does not count as a hit; it is read again in the type
    // needed and replaces the old one.
    if (!pattern && backdrop_ && backdrop_->pic.isfloat == fg.isfloat) {
        b = backdrop_;
    } else if (pattern && backgrounds_.count(frame) && backgrounds_[frame]->pic.isfloat == fg.isfloat) {
        b = backgrounds_[frame];
    } else {
        b = std::make_shared<ShotFrame>();
        std::string name = frame_path(setup_.background, frame);
        if (!image_read(name, fg.isfloat ? PATH_FLOATS : PATH_BYTES, &b->pic, err)) return nullptr;
        if (pattern) {
            // Unlike the shot's frames, a full background cache is emptied at once. The pictures
            // that requests are still using live on through their own shared pointers.
            if (backgrounds_.size() >= kept_frames) backgrounds_.clear();
            backgrounds_[frame] = b;
        } else {
            backdrop_ = b;
        }
    }
    // The size is checked on cached pictures too, since it is compared with the frame asked for
    // now.
    if (b->pic.sx != fg.sx || b->pic.sy != fg.sy) {
        *err = "the background is " + std::to_string(b->pic.sx) + "x" + std::to_string(b->pic.sy) + " but the shot is " +
               std::to_string(fg.sx) + "x" + std::to_string(fg.sy) + "; they must be the same size";
        return nullptr;
    }
    return b;
}

// Makes the frame's YUV planes on first use and keeps them with the frame. They are stored only
// once complete, so a failure leaves none behind. The caller holds lock_, because this writes to a
// shared frame, and must keep the frame's shared pointer as long as it uses the result.
const YuvShot *Session::yuv_of(ShotFrame &f, std::string *err)
{
    if (!f.yuv) {
        auto y = std::make_unique<YuvShot>();
        if (!yuv_shot(&setup_.plug, f.pic, y.get(), err)) return nullptr;
        f.yuv = std::move(y);
    }
    return f.yuv.get();
}

// Takes no lock: pixel_colour calls it while holding lock_, which a second lock of the same mutex
// would block.
KeyBox Session::box() { return key_box_of(&setup_.plug, setup_.block); }

// Collects the settings, and the size of the first frame, under one hold of lock_, so the values
// belong together. It reads the first frame when that is not cached; panel_serve relies on this to
// learn, from "error", that the shot cannot be read.
json Session::state()
{
    std::lock_guard<std::mutex> g(lock_);
    const HostPlugin *p = &setup_.plug;
    json rows = json::array();
    for (int i = 0; i < p->info.nvars; i++) {
        const VarStruct &v = p->info.varstr[i];
        const char *field = param_field(i);
        // Parameters without a field name are left out, so a row's place in the list can differ
        // from its "slot".
        if (!field) continue;
        json r;
        r["slot"] = i;
        r["field"] = field;
        // The length is bounded by the array's size, so a name that fills the array without a
        // closing zero is still read correctly.
        r["label"] = std::string(v.name, strnlen(v.name, sizeof v.name));
        r["tip"] = std::string(v.tip, strnlen(v.tip, sizeof v.tip));
        r["kind"] = kind_name(param_kind(p, i));
        r["min"] = v.min, r["max"] = v.max, r["def"] = v.def;
        r["value"] = param_format(p, setup_.block, i);
        r["number"] = param_get(p, setup_.block, i);
        r["states"] = param_state_names(p, i);
        r["allowed"] = param_allowed(p, i);
        rows.push_back(r);
    }
    json s;
    s["plugin"] = p->info.name ? p->info.name : "";
    s["rows"] = rows;
    s["first"] = setup_.first, s["last"] = setup_.last;
    s["shot"] = setup_.shot;
    s["background"] = setup_.background;
    json refine;
    refine["on"] = setup_.refine.on;
    refine["radius"] = setup_.refine.with.radius;
    /* eps as the preset writes it (0.001, not the float's 0.0010000000475) */
    RefineChoice shown = setup_.refine;
    // Switched on in this copy only, so that the text spells out the settings even while the
    // refinement is off.
    shown.on = true;
    shown.with.soft = false; /* the guided filter's settings, held beside the soft matte's */
    std::string with = refine_choice_text(shown);
    refine["eps"] = strtod(with.c_str() + with.find("eps=") + 4, nullptr);
    refine["reach"] = setup_.refine.with.reach;
    /* the soft matte (auto's refinement) and its grain as the preset writes it */
    refine["soft"] = setup_.refine.with.soft;
    shown.with.soft = true;
    std::string soft = refine_choice_text(shown);
    size_t grain = soft.find("grain=");
    // Stays 0 when the text carries no grain; the 6 skips the characters of "grain=".
    refine["grain"] = grain == std::string::npos ? 0.0 : strtod(soft.c_str() + grain + 6, nullptr);
    refine["text"] = refine_choice_text(setup_.refine);
    /* the displays other than the composite are pictures of the hard key */
    refine["applies"] = setup_.refine.on && refine_fits_display(p, setup_.block);
    s["refine"] = refine;
    /* the composite keyed over nothing: its colour laid over black, what
     * the key removed shows only in the alpha (the page lays it over a
     * checkerboard); over a background or a colour, and in the other
     * displays, the picture is what is to be seen */
    s["transparent"] = keyed_over_black(p, setup_.block);
    std::string err;
    // A frame that cannot be read still gives a full state, with width and height 0 and the reason
    // under "error".
    auto f = frame_at(setup_.first, &err);
    s["width"] = f ? f->pic.sx : 0;
    s["height"] = f ? f->pic.sy : 0;
    if (!f) s["error"] = err;
    return s;
}

// Applies preset lines to the block and the refinement together. The kept keyed frame needs no
// clearing, since it carries the inputs it was made from and keyed compares them.
bool Session::set(const std::string &lines, std::string *err)
{
    std::lock_guard<std::mutex> g(lock_);
    return preset_apply(&setup_.plug, lines, "request", &setup_.block, err, &setup_.refine);
}

// Gives the finished picture of a frame under the current settings, made at most once while the
// inputs stay the same. The inputs are copied under lock_ and the keying runs under render_lock_
// alone, so state and set need not wait for a picture. A setting changed meanwhile does not affect
// this picture; the next request sees that the inputs differ and makes another.
std::shared_ptr<const KeyedFrame> Session::keyed(int frame, std::string *err)
{
    std::shared_ptr<ShotFrame> fg, bg;
    std::vector<unsigned char> block;
    RefineChoice refine;
    {
        std::lock_guard<std::mutex> g(lock_);
        fg = frame_at(frame, err);
        if (!fg) return nullptr;
        if (!setup_.background.empty() && !(bg = background_at(frame, fg->pic, err))) return nullptr;
        // From here the work uses these copies, not setup_, which another request may change as
        // soon as lock_ is released.
        block = setup_.block;
        refine = setup_.refine;
        if (keyed_ && same_inputs(*keyed_, frame, block, refine)) return keyed_;
    }
    // Taken only after lock_ has been let go, and lock_ is then taken inside it. Taking
    // render_lock_ while holding lock_ would reverse that order and could leave two requests
    // waiting for each other.
    std::lock_guard<std::mutex> r(render_lock_);
    {
        /* made meanwhile by the request this one waited for */
        std::lock_guard<std::mutex> g(lock_);
        if (keyed_ && same_inputs(*keyed_, frame, block, refine)) return keyed_;
    }
    /* the panel shows pictures, not the plug-in's report */
    std::vector<unsigned char> cast = block;
    param_set(&setup_.plug, &cast, "talk=0", err);
    const Picture &in = fg->pic;
    auto k = std::make_shared<KeyedFrame>();
    // The block stored is the one asked for, not the copy with talk=0; otherwise a block with talk
    // set would never match its own picture and every request would key again.
    k->frame = frame, k->block = block, k->refine = refine_choice_text(refine);
    Picture &out = k->pic;
    out.sx = in.sx, out.sy = in.sy, out.isfloat = in.isfloat;
    // The buffers start zeroed and just one kind of pointer is filled, floats or bytes, the same
    // kind for all three. The output must have its full size before its pointer is taken, since
    // resizing it could move the pixels.
    ImBuf ib1{}, ib2{}, ob{};
    if (in.isfloat) {
        out.floats.assign(in.floats.size(), 0.0f);
        ib1.rect_float = const_cast<float *>(in.floats.data());
        if (bg) ib2.rect_float = const_cast<float *>(bg->pic.floats.data());
        ob.rect_float = out.floats.data();
    } else {
        out.bytes.assign(in.bytes.size(), 0);
        ib1.rect = (uint32_t *)const_cast<unsigned char *>(in.bytes.data());
        if (bg) ib2.rect = (uint32_t *)const_cast<unsigned char *>(bg->pic.bytes.data());
        ob.rect = (uint32_t *)out.bytes.data();
    }
    /* a frame the plug-in could not key for want of memory is not shown */
    if (!render_keyed(&setup_.plug, cast.data(), frame, in.sx, in.sy, &ib1, bg ? &ib2 : nullptr, &ob)) {
        *err = "frame " + std::to_string(frame) + ": " + kNoMemory;
        return nullptr;
    }
    // Refines the keyed picture in place, so it has to follow render_keyed. The background is
    // handed over only where refine_over_image says so; otherwise `under` is null.
    if (refine.on && refine_fits_display(&setup_.plug, cast)) {
        const void *under = bg && refine_over_image(&setup_.plug, cast) ? pixels(bg->pic) : nullptr;
        refine_keyed(refine.with, in.sx, in.sy, in.isfloat, pixels(in), nullptr, under, pixels(out));
    }
    std::lock_guard<std::mutex> g(lock_);
    // Only the latest keyed frame is kept. Requests still reading the previous one hold it through
    // their own pointers.
    keyed_ = k;
    return k;
}

// The colour of the keyed frame. The scaling runs without a lock, on a picture held as const; a
// change of scale alone reuses the kept frame.
bool Session::render(int frame, int scale, std::vector<unsigned char> *rgb, int *sx, int *sy, std::string *err)
{
    std::shared_ptr<const KeyedFrame> k = keyed(frame, err);
    if (!k) return false;
    to_bytes(&setup_.plug, k->pic, scale, 0, 3, rgb, sx, sy);
    return true;
}

// The alpha of the same keyed frame render uses, so showing both for one frame and one set of
// settings keys it once.
bool Session::alpha(int frame, int scale, std::vector<unsigned char> *grey, int *sx, int *sy, std::string *err)
{
    std::shared_ptr<const KeyedFrame> k = keyed(frame, err);
    if (!k) return false;
    to_bytes(&setup_.plug, k->pic, scale, 3, 1, grey, sx, sy);
    return true;
}

bool Session::source(int frame, int scale, std::vector<unsigned char> *rgb, int *sx, int *sy, std::string *err)
{
    std::shared_ptr<ShotFrame> fg;
    {
        // The lock covers just the lookup and any reading; the shared pointer keeps the pixels
        // while they are scaled outside it.
        std::lock_guard<std::mutex> g(lock_);
        fg = frame_at(frame, err);
    }
    if (!fg) return false;
    to_bytes(&setup_.plug, fg->pic, scale, 0, 3, rgb, sx, sy);
    return true;
}

// Draws a 256 x 256 map of the frame's colours, U to the right and V upwards. Each cell shows the
// mean colour of the pixels that fall in it, brighter the more there are. lock_ is held
// throughout, as yuv_of may write to the frame.
bool Session::histogram(int frame, std::vector<unsigned char> *rgb, std::string *err)
{
    std::lock_guard<std::mutex> g(lock_);
    auto f = frame_at(frame, err);
    const YuvShot *yuv = f ? yuv_of(*f, err) : nullptr;
    if (!yuv) return false;
    const int n = 256;
    std::vector<double> count((size_t)n * n, 0), sum((size_t)3 * n * n, 0);
    std::vector<unsigned char> bytes;
    int sx, sy;
    to_bytes(&setup_.plug, f->pic, 1, 0, 3, &bytes, &sx, &sy);
    for (size_t i = 0; i < yuv->u.size(); i++) {
        float u = yuv->u[i], v = yuv->v[i];
        // Written as a negated test so that a NaN is skipped as well. A value of exactly 1 is left
        // out because it would land in cell 256, past the end.
        if (!(u >= 0.0f && u < 1.0f && v >= 0.0f && v < 1.0f)) continue;
        // Row 0 is the top, so V is turned over: U 0.25 and V 0.75 give column 64 and row 255 -
        // 192 = 63.
        size_t b = (size_t)(n - 1 - (int)(v * n)) * n + (size_t)(u * n);
        count[b]++;
        for (int c = 0; c < 3; c++) sum[3 * b + c] += bytes[3 * i + c];
    }
    // When no pixel was counted this is 0, but then each cell takes the empty branch below and
    // nothing is divided by it.
    double top = *std::max_element(count.begin(), count.end());
    rgb->assign((size_t)3 * n * n, 0);
    for (size_t b = 0; b < count.size(); b++) {
        unsigned char *o = &(*rgb)[3 * b];
        int x = (int)(b % n), y = (int)(b / n);
        if (count[b] == 0) {
            /* a faint cross through neutral grey (U = V = 0.5) */
            unsigned char g0 = (x == n / 2 || y == n / 2) ? 48 : 16;
            o[0] = o[1] = o[2] = g0;
            continue;
        }
        // The logarithm keeps rare colours visible beside a large flat screen: with 1000 pixels in
        // the fullest cell, a single one still gets about 0.42 and the fullest gets 1.
        double bright = 0.35 + 0.65 * log1p(count[b]) / log1p(top);
        // The mean colour is stretched until its strongest channel reaches 255: a mean of 20, 100,
        // 40 becomes 51, 255, 102 before dimming. The floor of 1.0 avoids dividing by zero for a
        // black cell, which stays black.
        double m = std::max({sum[3 * b], sum[3 * b + 1], sum[3 * b + 2], 1.0}) / count[b];
        for (int c = 0; c < 3; c++) o[c] = (unsigned char)std::min(255.0, sum[3 * b + c] / count[b] / m * 255.0 * bright);
    }
    return true;
}

// Joins the verdict from pixel_colour with the alpha actually keyed. The two are separate steps
// because each takes lock_ itself, so neither may be called with it held.
bool Session::pixel(int frame, int x, int y, json *out, std::string *err)
{
    if (!pixel_colour(frame, x, y, out, err)) return false;
    /* the alpha the key gives it, from the keyed frame, in the composite
     * (the other displays put their own picture in every channel); none
     * when the plug-in could not key the frame */
    std::string why;
    // The reason goes to a string of its own: without a keyed frame the answer still succeeds,
    // just without "alpha".
    std::shared_ptr<const KeyedFrame> k = keyed(frame, &why);
    const HostPlugin *p = &setup_.plug;
    // The display is read from the block the picture was made with, as the current settings may
    // have changed since.
    if (!k || param_get(p, k->block, param_slot(p, "showchannel")) != 0) return true;
    // pixel_colour has already refused coordinates outside the frame, so the index stays within
    // the picture; the 3 selects alpha.
    size_t i = 4 * ((size_t)y * k->pic.sx + x) + 3;
    (*out)["alpha"] = k->pic.isfloat ? json(k->pic.floats[i]) : json(k->pic.bytes[i]);
    return true;
}

// Explains why the key keeps or removes one pixel, by testing its unsmoothed YUV values against
// the box. *out is written only at the end, so a failure leaves it as it was.
bool Session::pixel_colour(int frame, int x, int y, json *out, std::string *err)
{
    std::lock_guard<std::mutex> g(lock_);
    auto f = frame_at(frame, err);
    const YuvShot *yuv = f ? yuv_of(*f, err) : nullptr;
    if (!yuv) return false;
    if (x < 0 || y < 0 || x >= yuv->sx || y >= yuv->sy) {
        *err = "pixel " + std::to_string(x) + "," + std::to_string(y) + " is outside the " + std::to_string(yuv->sx) +
               "x" + std::to_string(yuv->sy) + " frame";
        return false;
    }
    size_t i = (size_t)y * yuv->sx + x;
    const HostPlugin *p = &setup_.plug;
    KeyBox b = box();
    json j;
    j["x"] = x, j["y"] = y;
    if (f->pic.isfloat) {
        j["rgb"] = {f->pic.floats[4 * i], f->pic.floats[4 * i + 1], f->pic.floats[4 * i + 2]};
    } else {
        j["rgb"] = {f->pic.bytes[4 * i], f->pic.bytes[4 * i + 1], f->pic.bytes[4 * i + 2]};
    }
    float Y = yuv->y[i], U = yuv->u[i], V = yuv->v[i];
    j["Y"] = Y, j["U"] = U, j["V"] = V;
    // One bit for each bound the pixel misses; several may be set, and each adds its own line.
    // Zero means the pixel is inside the box.
    int fails = box_fails(b, Y, U, V);
    json why = json::array();
    char buf[96];
    if (fails & FAIL_YMIN) snprintf(buf, sizeof buf, "Y %.3f <= ymin %.3f", Y, b.ymin), why.push_back(buf);
    if (fails & FAIL_YMAX) snprintf(buf, sizeof buf, "Y %.3f >= ymax %.3f", Y, b.ymax), why.push_back(buf);
    if (fails & FAIL_UCLIP) snprintf(buf, sizeof buf, "U %.3f >= uclip %.3f", U, b.uclip), why.push_back(buf);
    if (fails & FAIL_VCLIP) snprintf(buf, sizeof buf, "V %.3f >= vclip %.3f", V, b.vclip), why.push_back(buf);
    int doit = (int)param_get(p, setup_.block, param_slot(p, "doit"));
    bool kept = fails != 0;
    std::string verdict;
    // The order decides: an effect that is off overrides everything, then a pixel marked in skip
    // shows the background whatever its colour, and only then do the box and its inversion count.
    if (doit == 0) {
        verdict = "the effect is off: every pixel passes through";
        kept = true;
    } else if (yuv->skip[i]) {
        verdict = "alpha 0: the background shows";
        kept = false;
    } else {
        if (doit == 2) kept = !kept;
        verdict = kept ? (doit == 2 ? "kept: inside the box, and the selection is inverted" : "kept: outside the box")
                       : (doit == 2 ? "removed: outside the box, and the selection is inverted"
                                    : "removed: inside the key box");
    }
    j["kept"] = kept;
    j["fails"] = why;
    j["verdict"] = verdict;
    if (param_get(p, setup_.block, param_slot(p, "dv411")) != 0)
        j["note"] = "the DV filter is on: the key sees U and V smoothed, so a pixel near a bound may go the other way";
    *out = j;
    return true;
}

// Finds a key box from the frame and the regions and puts it into the settings. When none is found
// it still returns true, with out->found false and the settings unchanged.
bool Session::suggest(int frame, const std::vector<Region> &regions, Suggestion *out, std::string *err)
{
    std::lock_guard<std::mutex> g(lock_);
    auto f = frame_at(frame, err);
    const YuvShot *yuv = f ? yuv_of(*f, err) : nullptr;
    if (!yuv || !suggest_box(*yuv, regions, out, err)) return false;
    if (!out->found) return true;
    // The assignments go to a copy that replaces the block only when all are accepted, so a
    // refused one cannot leave half a box in force.
    std::vector<unsigned char> block = setup_.block;
    for (const std::string &set : box_assignments(out->box))
        if (!param_set(&setup_.plug, &block, set, err)) return false;
    setup_.block = block;
    return true;
}

bool Session::auto_key(int frame, AutoKey *out, std::string *err)
{
    // Held for the whole analysis, so no other request can change the settings between reading
    // them here and storing the result.
    std::lock_guard<std::mutex> g(lock_);
    auto f = frame_at(frame, err);
    // The leading :: picks the free function; without it the name would mean this method.
    if (!f || !::auto_key(&setup_.plug, f->pic, out, err)) return false;
    /* the flags as the command takes them: --set NAME=VALUE, --refine=... */
    std::vector<unsigned char> block = setup_.block;
    // Block and refinement are both worked on as copies and stored together after the last flag,
    // so a flag that fails changes neither.
    RefineChoice refine = setup_.refine;
    const std::vector<std::string> &flags = out->flags;
    for (size_t i = 0; i < flags.size(); i++) {
        bool ok;
        // "--set" takes the next entry as its value and the ++i steps over it. A "--set" in last
        // place has no value and falls through to the error.
        if (flags[i] == "--set" && i + 1 < flags.size())
            ok = param_set(&setup_.plug, &block, flags[++i], err);
        else if (flags[i].compare(0, 9, "--refine=") == 0)
            ok = refine_choice_parse(flags[i].substr(9), &refine, err);
        else
            *err = "auto gave " + flags[i] + ", which the panel does not take", ok = false;
        if (!ok) return false;
    }
    setup_.block = block;
    setup_.refine = refine;
    return true;
}

// The settings as preset text, block and refinement taken under one hold of lock_.
std::string Session::preset()
{
    std::lock_guard<std::mutex> g(lock_);
    return preset_text(&setup_.plug, setup_.block, &setup_.refine);
}

// Writes the command line that repeats the panel's settings, naming only the parameters that
// differ from what the command starts with.
std::string Session::command()
{
    std::lock_guard<std::mutex> g(lock_);
    const HostPlugin *p = &setup_.plug;
    /* what `key` starts from: the defaults, with check=second when there
     * is a background */
    std::vector<unsigned char> base = host_defaults(p);
    std::string err;
    if (!setup_.background.empty()) param_set(p, &base, "check=second", &err);
    // A numbered shot needs a numbered output name, or each frame would be written over the one
    // before.
    bool pattern = is_pattern(setup_.shot);
    std::string line = "chromasieve key " + shell_word(setup_.shot);
    if (!setup_.background.empty()) line += " --background " + shell_word(setup_.background);
    // A single frame is written as 5, a range as 5-9.
    if (setup_.has_frames)
        line += " --frames " + std::to_string(setup_.first) + (setup_.last > setup_.first ? "-" + std::to_string(setup_.last) : "");
    line += std::string(" -o ") + (pattern ? "keyed.%04d.png" : "keyed.png");
    for (int i = 0; i < p->info.nvars; i++) {
        const char *field = param_field(i);
        if (!field) continue;
        std::string v = param_format(p, setup_.block, i);
        // Values are compared as formatted text, the form in which they would be written. Name and
        // value are quoted as one word, so that a value with spaces or brackets reaches the
        // command whole.
        if (v != param_format(p, base, i)) line += " --set " + shell_word(std::string(field) + "=" + v);
    }
    if (setup_.refine.on) line += " " + shell_word(refine_choice_option(setup_.refine));
    return line;
}

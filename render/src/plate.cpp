/* The clean plate read for the run (plate.h). */
#include "plate.h"

#include "key_frame.h"
#include "settings/settings.h"

std::string plate_size_error(const KeySetup &s, int plate_sx, int plate_sy, const std::string &frame, int sx, int sy)
{
    return "plate " + s.plate + " is " + std::to_string(plate_sx) + "x" + std::to_string(plate_sy) +
           " but foreground " + frame + " is " + std::to_string(sx) + "x" + std::to_string(sy) +
           "; they must be the same size";
}

bool read_plate(KeySetup &s, std::string *err)
{
    if (s.plate.empty()) return true;
    /* the frames' path and size: the stream's, or the first frame's file's
     * (a first frame that cannot be read fails on its own; the plate is
     * then read on the path its own depth takes, and a frame on the other
     * path reads it again) */
    PixelPath want = foreground_path(s);
    std::string frame = "standard input";
    int sx = s.rw, sy = s.rh;
    bool sized = s.raw;
    if (s.raw) {
        want = s.rawfloat ? PATH_FLOATS : PATH_BYTES;
    } else {
        ImageHeader h;
        std::string unread;
        frame = frame_path(s.foreground, s.first);
        if (image_header(frame, &h, &unread)) {
            sx = h.sx, sy = h.sy, sized = true;
            want = want == PATH_FLOATS || h.floats ? PATH_FLOATS : PATH_BYTES;
        }
    }
    Picture &p = s.plate_picture;
    if (!image_read(s.plate, want, &p, err)) {
        *err = "--plate: " + *err;
        return false;
    }
    if (sized && (p.sx != sx || p.sy != sy)) {
        *err = plate_size_error(s, p.sx, p.sy, frame, sx, sy);
        return false;
    }
    /* held encoded, as every frame keys against it */
    if (p.isfloat && !colour_space_encode(s.colour_space, p.floats.data(), p.sx, p.sy, err)) {
        *err = "--plate: " + *err;
        return false;
    }
    return true;
}

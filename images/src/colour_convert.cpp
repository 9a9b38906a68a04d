/* Colour conversion in the image-file module (colour_convert.h). */
#include "colour_convert.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <OpenImageIO/color.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

/* The library's colour configuration, read once ($OCIO, else built in). */
static OIIO::ColorConfig &config()
{
    static OIIO::ColorConfig c;
    return c;
}

/* The transforms from one space to another, made once per pair: one
 * step, or two through "linear"; empty when the library has neither. */
typedef std::vector<OIIO::ColorProcessorHandle> Steps;

static Steps steps_for(const std::string &from, const std::string &to)
{
    OIIO::ColorConfig &c = config();
    if (OIIO::ColorProcessorHandle one = c.createColorProcessor(from, to)) return {one};
    OIIO::ColorProcessorHandle in = c.createColorProcessor(from, "linear");
    OIIO::ColorProcessorHandle out = c.createColorProcessor("linear", to);
    if (in && out) return {in, out};
    return {};
}

bool module_convert(const char *from, const char *to, float *rgba, int sx, int sy, std::string *err)
{
    static std::mutex lock;
    static std::map<std::pair<std::string, std::string>, Steps> made;
    Steps steps;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto key = std::make_pair(std::string(from), std::string(to));
        auto at = made.find(key);
        if (at == made.end()) at = made.emplace(key, steps_for(from, to)).first;
        steps = at->second;
    }
    if (steps.empty()) {
        *err = std::string("the image library cannot convert colours from ") + from + " to " + to;
        return false;
    }
    /* the frame's pixels, converted where they are */
    OIIO::ImageSpec layout(sx, sy, 4, OIIO::TypeDesc::FLOAT);
    layout.alpha_channel = 3;
    OIIO::ImageBuf buf(layout, rgba);
    for (const OIIO::ColorProcessorHandle &step : steps) {
        if (!OIIO::ImageBufAlgo::colorconvert(buf, buf, step.get(), false)) {
            *err = std::string("cannot convert colours from ") + from + " to " + to + ": " + buf.geterror();
            return false;
        }
    }
    return true;
}

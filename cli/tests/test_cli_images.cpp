/* The image module as the command loads it: how it sets up the image
 * library, how it reads files and which type and depth it writes. */
#include <dirent.h>
#include <dlfcn.h>

#include "cli_fixture.h"
#include "images/images.h"

namespace {

/* The threads of this process. */
int threads_now()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') n++;
    if (d) closedir(d);
    return n;
}

/* The built module, loaded as the command loads it. */
const ImageModule *built_module()
{
    std::string exe = CLI_EXE;
    std::string path = exe.substr(0, exe.rfind('/')) + "/" IMAGE_MODULE_FILE;
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return nullptr;
    auto entry = (const ImageModule *(*)(void))dlsym(h, IMAGE_MODULE_SYMBOL);
    return entry ? entry() : nullptr;
}

TEST_F(CliTest, TheImageModuleKeepsTheImageLibraryOnOneThread)
{
    /* run alone (as ctest runs each test) this process has not used the
     * image library before the module is loaded */
    ASSERT_NE(built_module(), nullptr) << dlerror();
    int before = threads_now();
    /* a conversion on writing (floats into an 8-bit PNG) is what starts
     * the library's pool of a thread per core */
    std::vector<float> px((size_t)4 * 640 * 360, 0.5f);
    std::string path = at("f.png");
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->open(path, OIIO::ImageSpec(640, 360, 4, OIIO::TypeDesc::UINT8)));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
    out->close();
    EXPECT_LE(threads_now(), before);
    int threads = 0, exr_threads = 0;
    EXPECT_TRUE(OIIO::getattribute("threads", threads));
    EXPECT_TRUE(OIIO::getattribute("exr_threads", exr_threads));
    EXPECT_EQ(threads, 1);
    EXPECT_EQ(exr_threads, -1); /* OpenEXR without a pool */
}

}  // namespace

namespace {

/* Writes RGBA pixels given as floats, stored as `type`. */
void write_as(const std::string &path, int sx, int sy, const std::vector<float> &px, OIIO::TypeDesc type)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec header(sx, sy, 4, type);
    header.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path, header));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
    out->close();
}

class CliDepth : public CliTest {
protected:
    int sx = 48, sy = 32;
    void SetUp() override
    {
        CliTest::SetUp();
        ASSERT_EQ(sh("chromasieve sample -o shot8.png --size 48x32").status, 0);
        /* the sample with detail below 8 bits, as 16-bit, half and float files */
        RgbaF shot = readf(at("shot8.png"));
        std::vector<float> fine = shot.px;
        for (size_t i = 0; i < fine.size(); i++)
            if (i % 4 != 3) fine[i] = std::min(1.0f, fine[i] + (float)(i % 200) / 65535.0f);
        write_as(at("shot16.png"), sx, sy, fine, OIIO::TypeDesc::UINT16);
        write_as(at("half.exr"), sx, sy, fine, OIIO::TypeDesc::HALF);
        write_as(at("float.exr"), sx, sy, fine, OIIO::TypeDesc::FLOAT);
    }
};

TEST_F(CliDepth, OutputKeepsTheInputsDepthOrTheOneAskedFor)
{
    using T = OIIO::TypeDesc;
    const struct {
        const char *args; /* after `chromasieve key -q` */
        T::BASETYPE stored;
        const char *note; /* the standard error, or empty */
    } cases[] = {
        {"shot8.png -o out.png", T::UINT8, ""},
        {"shot16.png -o out.png", T::UINT16, ""},
        {"shot16.png -o out.exr", T::FLOAT, ""},
        {"half.exr -o out.exr", T::HALF, ""},
        {"float.exr -o out.exr", T::FLOAT, ""},
        {"float.exr -o out.tif", T::FLOAT, ""},
        {"shot16.png -o out.tif", T::UINT16, ""},
        {"shot8.png --float -o out.exr", T::FLOAT, ""},
        {"shot8.png --depth 16 -o out.png", T::UINT16, ""},
        {"shot16.png --depth 8 -o out.png", T::UINT8, ""},
        {"float.exr --depth half -o out.exr", T::HALF, ""},
        {"shot8.png --depth half -o out.tif", T::FLOAT, ""},
        {"half.exr -o out.png", T::UINT16,
         "chromasieve: out.png: written 16-bit, the deepest this format stores; the result is half float "
         "(EXR and TIFF store it)\n"},
        {"shot8.png --float -o out.png", T::UINT16,
         "chromasieve: out.png: written 16-bit, the deepest this format stores; the result is float "
         "(EXR and TIFF store it)\n"},
        {"shot8.png --opaque -o out.ppm", T::UINT8, ""}, /* a format without alpha: three channels */
        {"shot16.png --opaque -o out.jpg", T::UINT8,
         "chromasieve: out.jpg: written 8-bit, the deepest this format stores; the result is 16-bit "
         "(PNG and TIFF store 16-bit)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = sh(std::string("chromasieve key -q ") + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stored_type(at("out") + strrchr(c.args, '.')).basetype, c.stored);
        EXPECT_EQ(r.err, c.note);
    }
}

TEST_F(CliDepth, SixteenBitAndHalfKeepTheResultsDetail)
{
    /* the float path's result, rounded only to the file's own depth */
    for (const char *name : {"shot16.png", "half.exr"}) {
        SCOPED_TRACE(name);
        std::string out = std::string("out") + strrchr(name, '.');
        ASSERT_EQ(sh(std::string("chromasieve key -q --alpha premultiplied --set bleed=spill --set edgeblur=1 ") +
                     name + " -o " + out)
                      .status,
                  0);
        Cast c = quiet_defaults();
        c.bleed[0] = 1, c.edgeblur = 1;
        std::vector<float> want = renderf(c, readf(at(name)));
        std::vector<float> got = readf(at(out)).px;
        ASSERT_EQ(got.size(), want.size());
        /* the result through the file's own type, by the image library */
        OIIO::TypeDesc type = strstr(name, ".exr") ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::UINT16;
        std::vector<unsigned char> stored(want.size() * type.size());
        std::vector<float> rounded(want.size());
        ASSERT_TRUE(OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, want.data(), type, stored.data(), (int)want.size()));
        ASSERT_TRUE(OIIO::convert_pixel_values(type, stored.data(), OIIO::TypeDesc::FLOAT, rounded.data(), (int)want.size()));
        EXPECT_TRUE(got == rounded);
    }
}

}  // namespace

/* The image module as the command loads it: how it sets up the image
 * library, how it reads files and which type and depth it writes. */
#include <dirent.h>
#include <dlfcn.h>

#include "cli_fixture.h"
#include "image_module.h"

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
    EXPECT_EQ(exr_threads, 1);
}

}  // namespace

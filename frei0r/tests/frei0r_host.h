/* A small frei0r host for the tests: loads a frei0r plug-in with dlopen
 * as ffmpeg, MLT and GStreamer do, and drives its entry points. */
#ifndef CHROMASIEVE_FREI0R_TEST_HOST_H
#define CHROMASIEVE_FREI0R_TEST_HOST_H

#include <stdint.h>

#include <string>
#include <vector>

extern "C" {
#include <frei0r.h>
}

struct Frei0r {
    void *handle = nullptr;
    f0r_plugin_info_t info{};
    int (*init)(void);
    void (*deinit)(void);
    void (*get_plugin_info)(f0r_plugin_info_t *);
    void (*get_param_info)(f0r_param_info_t *, int);
    f0r_instance_t (*construct)(unsigned, unsigned);
    void (*destruct)(f0r_instance_t);
    void (*set_param_value)(f0r_instance_t, f0r_param_t, int);
    void (*get_param_value)(f0r_instance_t, f0r_param_t, int);
    void (*update)(f0r_instance_t, double, const uint32_t *, uint32_t *);
    void (*update2)(f0r_instance_t, double, const uint32_t *, const uint32_t *, const uint32_t *, uint32_t *);
};

/* The plug-in at path, loaded once for the test run and initialised; aborts
 * when it cannot be loaded or lacks an entry point. */
const Frei0r &frei0r_load(const char *path);

/* The index of a parameter by name, or -1. */
int frei0r_index(const Frei0r &f, const std::string &name);

/* Sets one parameter from text as a host's command line gives it: bools
 * and doubles as numbers, colours as r/g/b, strings as they are. */
void frei0r_set(const Frei0r &f, f0r_instance_t in, const std::string &name, const std::string &value);

/* Sets each NAME=VALUE of a space-separated list. */
void frei0r_set_all(const Frei0r &f, f0r_instance_t in, const std::string &list);

/* What a function wrote to file descriptors 1 and 2 while it ran. */
struct Console {
    std::string out, err;
};
template <class Fn> Console frei0r_capture(Fn fn);
Console frei0r_capture_fn(void (*fn)(void *), void *arg);
template <class Fn> Console frei0r_capture(Fn fn)
{
    return frei0r_capture_fn([](void *a) { (*static_cast<Fn *>(a))(); }, &fn);
}

#endif

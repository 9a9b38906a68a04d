/*
 * Loads frei0r plug-ins at run time, sets their parameters by name from text, and captures what a
 * piece of code prints. frei0r_load resolves the entry points and calls f0r_init before anything
 * else of the plug-in, so callers get one that is ready to construct instances. The parameter
 * helpers ask the plug-in for its names and types and build the matching value for
 * f0r_set_param_value. Setup failures abort the process instead of being returned.
 */
#include "frei0r_host.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>

namespace {
template <class T> void need(void *h, const char *path, const char *sym, T *fn, bool optional = false)
{
    *fn = (T)dlsym(h, sym);
    // Only a symbol marked optional may be missing; its pointer then stays null for the caller to
    // test.
    if (!*fn && !optional) {
        fprintf(stderr, "%s: no %s\n", path, sym);
        abort();
    }
}
} // namespace

const Frei0r &frei0r_load(const char *path)
{
    static std::mutex lock;
    static std::map<std::string, Frei0r> loaded;
    // Held through loading and f0r_init, so threads asking for the same path at once load it a
    // single time.
    std::lock_guard<std::mutex> g(lock);
    auto it = loaded.find(path);
    if (it != loaded.end()) return it->second;
    Frei0r f;
    // RTLD_LOCAL keeps the entry points of two loaded plug-ins apart, as both export the same
    // names.
    f.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!f.handle) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        abort();
    }
    need(f.handle, path, "f0r_init", &f.init);
    need(f.handle, path, "f0r_deinit", &f.deinit);
    need(f.handle, path, "f0r_get_plugin_info", &f.get_plugin_info);
    need(f.handle, path, "f0r_get_param_info", &f.get_param_info);
    need(f.handle, path, "f0r_construct", &f.construct);
    need(f.handle, path, "f0r_destruct", &f.destruct);
    need(f.handle, path, "f0r_set_param_value", &f.set_param_value);
    need(f.handle, path, "f0r_get_param_value", &f.get_param_value);
    need(f.handle, path, "f0r_update", &f.update);
    need(f.handle, path, "f0r_update2", &f.update2, true);
    if (!f.init()) {
        fprintf(stderr, "%s: f0r_init failed\n", path);
        abort();
    }
    f.get_plugin_info(&f.info);
    // A std::map does not move its elements, so the reference stays valid when other plug-ins are
    // loaded later.
    return loaded[path] = f;
}

int frei0r_index(const Frei0r &f, const std::string &name)
{
    for (int i = 0; i < f.info.num_params; i++) {
        f0r_param_info_t p{};
        f.get_param_info(&p, i);
        if (p.name && name == p.name) return i;
    }
    return -1;
}

void frei0r_set(const Frei0r &f, f0r_instance_t in, const std::string &name, const std::string &value)
{
    int i = frei0r_index(f, name);
    if (i < 0) {
        fprintf(stderr, "the plug-in has no parameter %s\n", name.c_str());
        abort();
    }
    f0r_param_info_t p{};
    f.get_param_info(&p, i);
    switch (p.type) {
    case F0R_PARAM_BOOL:
    case F0R_PARAM_DOUBLE: {
        double d = strtod(value.c_str(), nullptr);
        f.set_param_value(in, &d, i);
        break;
    }
    case F0R_PARAM_COLOR: {
        f0r_param_color_t c{};
        if (sscanf(value.c_str(), "%f/%f/%f", &c.r, &c.g, &c.b) != 3) abort();
        f.set_param_value(in, &c, i);
        break;
    }
    case F0R_PARAM_STRING: {
        const char *s = value.c_str();
        f.set_param_value(in, &s, i);
        break;
    }
    default: abort();
    }
}

void frei0r_set_all(const Frei0r &f, f0r_instance_t in, const std::string &list)
{
    std::istringstream words(list);
    std::string kv;
    while (words >> kv) {
        size_t eq = kv.find('=');
        frei0r_set(f, in, kv.substr(0, eq), kv.substr(eq + 1));
    }
}

namespace {
std::string slurp(FILE *tmp)
{
    std::string text;
    // Writing through the duplicated descriptor moved the shared file position to the end.
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
    fclose(tmp);
    return text;
}
} // namespace

Console frei0r_capture_fn(void (*fn)(void *), void *arg)
{
    // Text still buffered from before would otherwise be written into the capture files.
    fflush(stdout);
    fflush(stderr);
    FILE *out = tmpfile(), *err = tmpfile();
    int saved1 = dup(1), saved2 = dup(2);
    if (!out || !err || saved1 < 0 || saved2 < 0) abort();
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    fn(arg);
    // Flushed while descriptors 1 and 2 still point at the files; later the text would reach the
    // real console.
    fflush(stdout);
    fflush(stderr);
    dup2(saved1, 1);
    dup2(saved2, 2);
    close(saved1);
    close(saved2);
    Console c;
    c.out = slurp(out);
    c.err = slurp(err);
    return c;
}

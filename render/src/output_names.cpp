/* The rule between a run's output and input names (output_names.h). The
 * inputs of every frame are gathered first, as hashes of their resolved
 * names and as the device and inode of those that are there, so that the
 * range may be long without holding every name; each output is then
 * looked up in both. */
#include "output_names.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <vector>

#include "settings/settings.h"

namespace {

/* The frame of an input that is a still: every frame reads it. */
const int kEveryFrame = INT_MIN;

/* One input name of the run: the foreground's (role 0), the
 * background's (role 1) or the clean plate's (role 2), of a frame or of
 * every frame. */
struct InputName {
    uint64_t key; /* the hash of its resolved name, or its device and inode mixed */
    int frame;
    int role;
    bool operator<(const InputName &o) const { return key < o.key; }
};

/* Resolves the folders of names, each folder once. */
struct Resolver {
    std::unordered_map<std::string, std::string> folders;

    /* `path` made absolute and stripped of `.`, `..` and doubled slashes,
     * as text: for a folder that is not there to resolve. */
    static std::string lexical(const std::string &path)
    {
        std::error_code failed;
        std::filesystem::path full = std::filesystem::absolute(path, failed);
        if (failed) full = std::filesystem::path("/") / path;
        std::string out = full.lexically_normal().string();
        while (out.size() > 1 && out.back() == '/') out.pop_back();
        return out;
    }

    /* The name with its folder resolved through the file system where the
     * folder is there (links and all), else as text. */
    std::string resolve(const std::string &name)
    {
        size_t slash = name.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
        std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        auto at = folders.find(folder);
        if (at == folders.end()) {
            char *real = realpath(folder.c_str(), nullptr);
            at = folders.emplace(folder, real ? std::string(real) : lexical(folder)).first;
            free(real);
        }
        return (at->second == "/" ? "" : at->second) + "/" + base;
    }
};

uint64_t file_key(const struct stat &st)
{
    return (uint64_t)st.st_ino * 0x9e3779b97f4a7c15ull ^ (uint64_t)st.st_dev;
}

}  // namespace

NamesCheck check_output_names(const KeySetup &s, std::string *msg)
{
    if (s.raw) return NAMES_APART;
    const std::string *inputs[3] = {&s.foreground, &s.background, &s.plate};
    static const char *const roles[3] = {"foreground", "background", "plate"};
    Resolver names;
    std::hash<std::string> hash;
    std::vector<InputName> by_name, by_file;
    auto add = [&](int role, int frame) {
        std::string name = frame_path(*inputs[role], frame == kEveryFrame ? s.first : frame);
        by_name.push_back({(uint64_t)hash(names.resolve(name)), frame, role});
        struct stat st;
        if (stat(name.c_str(), &st) == 0) by_file.push_back({file_key(st), frame, role});
    };
    /* --temporal on a sequence reads the foreground's files beside the
     * range too: the neighbours of its first and last frames */
    long reach = s.temporal && !keyed_as_stream(s) ? s.temporal_with.reach : 0;
    for (int role = 0; role < 3; role++) {
        if (inputs[role]->empty()) continue;
        if (!is_pattern(*inputs[role])) add(role, kEveryFrame);
        else if (role == 0)
            for (long f = std::max(0L, s.first - reach); f <= std::min((long)INT_MAX, s.last + reach); f++) add(role, (int)f);
        else
            for (int f = s.first; f <= s.last; f++) add(role, f);
    }
    std::sort(by_name.begin(), by_name.end());
    std::sort(by_file.begin(), by_file.end());

    bool several = s.last > s.first;
    for (int f = s.first; f <= s.last; f++) {
        std::string out = frame_path(s.output, f);
        std::string resolved = names.resolve(out);
        struct stat st;
        bool there = stat(out.c_str(), &st) == 0;
        /* the inputs this output may be: those of the same name (a hash
         * that matches is checked against the name itself), and the file
         * it is, when it is there */
        std::vector<InputName> same;
        auto names_at = std::equal_range(by_name.begin(), by_name.end(), InputName{(uint64_t)hash(resolved), 0, 0});
        for (auto i = names_at.first; i != names_at.second; i++)
            if (names.resolve(frame_path(*inputs[i->role], i->frame == kEveryFrame ? s.first : i->frame)) == resolved)
                same.push_back(*i);
        if (there) {
            auto files_at = std::equal_range(by_file.begin(), by_file.end(), InputName{file_key(st), 0, 0});
            for (auto i = files_at.first; i != files_at.second; i++) {
                struct stat in;
                std::string name = frame_path(*inputs[i->role], i->frame == kEveryFrame ? s.first : i->frame);
                if (stat(name.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
                    same.push_back(*i);
            }
        }
        for (const InputName &in : same) {
            int frame = in.frame == kEveryFrame ? (several ? kEveryFrame : f) : in.frame;
            std::string name = frame_path(*inputs[in.role], in.frame == kEveryFrame ? s.first : in.frame);
            if (frame == f) {
                if (s.overwrite_input) continue;
                *msg = (is_pattern(s.output) ? "frame " + std::to_string(f) + ": " : std::string()) + out +
                       " is the " + roles[in.role] + " " + name + " itself; give --overwrite-input to replace it";
                return NAMES_OWN_INPUT;
            }
            *msg = out + " (the output of frame " + std::to_string(f) + ") is " + (name == out ? "" : name + ", ") +
                   "the " + roles[in.role] + " of " +
                   (frame == kEveryFrame ? std::string("every frame") : "frame " + std::to_string(frame)) +
                   ": an output may not be another frame's input, which it would replace before that frame is read";
            return NAMES_OTHER_INPUT;
        }
    }
    return NAMES_APART;
}

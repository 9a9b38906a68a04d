/* Frame patterns (frame_names.h). */
#include "frame_names.h"

#include <ctype.h>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

/* Finds the first %d, %Nd or %0Nd conversion (N of one or two digits);
 * returns its position and length, or npos. Sets *count to the number of
 * conversions and *bad when another % form appears. */
static size_t find_conversion(const std::string &s, size_t *len, int *count, bool *bad)
{
    size_t at = std::string::npos;
    *count = 0, *bad = false;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') continue;
        if (i + 1 < s.size() && s[i + 1] == '%') {
            i++;
            continue;
        }
        size_t j = i + 1;
        if (j < s.size() && s[j] == '0') j++;
        size_t digits = j;
        while (j < s.size() && j - digits < 2 && isdigit((unsigned char)s[j])) j++;
        if (j < s.size() && s[j] == 'd') {
            if (*count == 0) at = i, *len = j - i + 1;
            (*count)++;
            i = j;
        } else {
            *bad = true;
        }
    }
    return at;
}

bool is_pattern(const std::string &name)
{
    size_t len;
    int count;
    bool bad;
    return find_conversion(name, &len, &count, &bad) != std::string::npos || bad;
}

bool pattern_ok(const std::string &name, std::string *err)
{
    size_t len;
    int count;
    bool bad;
    find_conversion(name, &len, &count, &bad);
    if (bad || count > 1) {
        *err = name + ": a frame pattern holds one %d, %04d or the like, and %% for a percent sign";
        return false;
    }
    return true;
}

std::string frame_path(const std::string &pattern, int frame)
{
    size_t len;
    int count;
    bool bad;
    size_t at = find_conversion(pattern, &len, &count, &bad);
    std::string out;
    for (size_t i = 0; i < pattern.size(); i++) {
        if (i == at) {
            /* as printf would, but with no buffer to cut a wide number
             * short (which would give every frame one name) */
            bool zeros = pattern[at + 1] == '0';
            size_t width = 0;
            for (size_t k = at + 1 + zeros; k < at + len - 1; k++) width = width * 10 + (size_t)(pattern[k] - '0');
            std::string digits = std::to_string(frame < 0 ? -(long long)frame : (long long)frame);
            std::string sign = frame < 0 ? "-" : "";
            size_t pad = width > sign.size() + digits.size() ? width - sign.size() - digits.size() : 0;
            out += zeros ? sign + std::string(pad, '0') + digits : std::string(pad, ' ') + sign + digits;
            i += len - 1;
        } else if (at != std::string::npos && pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            i++;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

/* A pattern's literal text with %% as the % it stands for. */
static std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        out += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') i++;
    }
    return out;
}

/* The frame numbers of a pattern whose files are there, in the pattern's
 * folder, in no order; false when the name is not a usable pattern or
 * the folder cannot be read. */
static bool frames_on_disk(const std::string &pattern, std::vector<int> *frames)
{
    size_t slash = pattern.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);
    std::string base = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    size_t len;
    int count;
    bool bad;
    size_t at = find_conversion(base, &len, &count, &bad);
    if (at == std::string::npos || bad || count != 1) return false;
    std::string before = unescape(base.substr(0, at)), after = unescape(base.substr(at + len));
    DIR *d = opendir(folder.c_str());
    if (!d) return false;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= before.size() + after.size() || name.compare(0, before.size(), before) != 0 ||
            name.compare(name.size() - after.size(), after.size(), after) != 0)
            continue;
        std::string digits = name.substr(before.size(), name.size() - before.size() - after.size());
        bool all_digits = digits.size() <= 9;
        for (char c : digits) all_digits = all_digits && isdigit((unsigned char)c);
        if (!all_digits) continue;
        int n = atoi(digits.c_str());
        /* the name the pattern gives that number, so that the width agrees
         * (shot.%04d.png is not shot.12.png) */
        if (frame_path(base, n) == name) frames->push_back(n);
    }
    closedir(d);
    return true;
}

bool first_frame_on_disk(const std::string &pattern, int *frame)
{
    std::vector<int> frames;
    if (!frames_on_disk(pattern, &frames) || frames.empty()) return false;
    *frame = *std::min_element(frames.begin(), frames.end());
    return true;
}

bool frame_run_on_disk(const std::string &pattern, int *first, int *last)
{
    std::vector<int> frames;
    if (!frames_on_disk(pattern, &frames) || frames.empty()) return false;
    std::sort(frames.begin(), frames.end());
    /* runs in rising order, so that of runs of one length the first wins */
    size_t best = 0, best_len = 0;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i + 1;
        while (j < frames.size() && frames[j] == frames[j - 1] + 1) j++;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    *first = frames[best], *last = frames[best + best_len - 1];
    return true;
}

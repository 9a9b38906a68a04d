/* Frame patterns (frame_names.h). */
#include "frame_names.h"

#include <ctype.h>
#include <stdio.h>

/* Finds the one %[0][width]d conversion; returns its position and length,
 * or npos. Sets *count to the number of conversions and *bad when another
 * % form appears. */
static size_t find_conversion(const std::string &s, size_t *len, int *count, bool *bad)
{
    size_t at = std::string::npos;
    *count = 0, *bad = false;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') continue;
        // Both signs are skipped together, otherwise the second would start a conversion: "%%04d"
        // is plain text.
        if (i + 1 < s.size() && s[i + 1] == '%') {
            i++;
            continue;
        }
        size_t j = i + 1;
        while (j < s.size() && j - i <= 3 && isdigit((unsigned char)s[j])) j++;
        // At most two digits fit between % and d: "%04d" ends with j - i at 3 and a length of 4,
        // while "%123d" reaches 4 and is bad.
        if (j < s.size() && s[j] == 'd' && j - i <= 3) {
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
    // A malformed % form counts as a pattern too; pattern_ok is what turns it down.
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
    // A name without any conversion passes as well.
    return true;
}

// "shot.%04d.png" with frame 7 gives "shot.0007.png". A name without a conversion comes back
// unchanged, its %% still doubled.
std::string frame_path(const std::string &pattern, int frame)
{
    size_t len;
    int count;
    bool bad;
    size_t at = find_conversion(pattern, &len, &count, &bad);
    std::string out;
    for (size_t i = 0; i < pattern.size(); i++) {
        if (i == at) {
            char buf[32];
            std::string conv = pattern.substr(at, len);
            // Just the matched slice serves as the format, so it takes exactly the one int passed.
            snprintf(buf, sizeof buf, conv.c_str(), frame);
            out += buf;
            // The loop's own i++ steps over the last character.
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

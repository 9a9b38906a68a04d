/* Whole numbers, sizes and frame ranges (numbers.h). */
#include "numbers.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include "images/images.h"

// Parses numbers strictly: text left over after a number makes the whole string fail. Sizes and
// frame ranges are cut at their separator and each piece goes through the bounded parser, which
// itself rests on the plain one; amounts of memory are read digit by digit instead. Number results
// are written only on success, so a caller's earlier values survive a failure.
bool parse_long(const std::string &s, long *out)
{
    if (s.empty() || isspace((unsigned char)s[0])) return false;
    // strtol reports overflow through errno but never clears it.
    errno = 0;
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    /* the whole string: a zero byte inside it ends strtol's reading early */
    if (errno || end != s.c_str() + s.size()) return false;
    *out = v;
    return true;
}

bool parse_int(const std::string &s, long lo, long hi, long *out)
{
    long v;
    // The first-character test refuses the '+' that strtol would take.
    if (s.empty() || !(isdigit((unsigned char)s[0]) || s[0] == '-') || !parse_long(s, &v) || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parse_size(const std::string &s, int *w, int *h)
{
    size_t x = s.find('x');
    long a, b;
    // In "10x20x30" the second piece is "20x30", which fails as a number.
    if (x == std::string::npos || !parse_int(s.substr(0, x), 1, 65535, &a) || !parse_int(s.substr(x + 1), 1, 65535, &b))
        return false;
    if (!frame_size_ok(a, b)) return false;
    *w = (int)a, *h = (int)b;
    return true;
}

bool parse_frames(const std::string &s, int *a, int *b, bool *open)
{
    // The search skips the first character, so "-5" is read as one number and refused for being
    // below 0.
    size_t dash = s.find('-', 1);
    long x, y;
    if (open) *open = false;
    if (open && dash != std::string::npos && dash + 1 == s.size()) {
        if (!parse_int(s.substr(0, dash), 0, INT_MAX / 2, &x)) return false;
        *a = (int)x, *open = true;
        return true;
    }
    if (dash == std::string::npos) {
        if (!parse_int(s, 0, INT_MAX / 2, &x)) return false;
        *a = *b = (int)x;
        return true;
    }
    if (!parse_int(s.substr(0, dash), 0, INT_MAX / 2, &x) || !parse_int(s.substr(dash + 1), 0, INT_MAX / 2, &y) || y < x)
        return false;
    *a = (int)x, *b = (int)y;
    return true;
}

bool parse_bytes(const std::string &s, unsigned long long *out)
{
    size_t i = 0;
    unsigned long long whole = 0;
    double fraction = 0, scale = 1;
    bool digits = false;
    for (; i < s.size() && isdigit((unsigned char)s[i]); i++, digits = true) {
        // Leaves room for whole * 10 + 9, so the next step cannot wrap.
        if (whole > (ULLONG_MAX - 9) / 10) return false;
        whole = whole * 10 + (unsigned)(s[i] - '0');
    }
    if (i < s.size() && s[i] == '.')
        for (i++; i < s.size() && isdigit((unsigned char)s[i]); i++, digits = true)
            scale /= 10, fraction += (s[i] - '0') * scale;
    // Refuses "." and a bare unit such as "k", while ".5k" passes and gives 512.
    if (!digits) return false;
    std::string unit = s.substr(i);
    for (char &c : unit) c = (char)tolower((unsigned char)c);
    static const char *const units[] = {"k", "m", "g", "t"};
    int power = 0;
    // A lone "b" means plain bytes; "kb" matches no unit and is refused.
    if (!unit.empty() && unit != "b") {
        for (int u = 0; u < 4 && !power; u++)
            if (unit == units[u] || unit == std::string(units[u]) + "ib") power = u + 1;
        if (!power) return false;
    }
    double factor = 1;
    for (int p = 0; p < power; p++) factor *= 1024;
    double bytes = ((double)whole + fraction) * factor;
    // Checked before the cast, which is undefined for a double beyond the integer's range. The
    // cast drops any fraction: "1.5" gives 1.
    if (bytes < 1 || bytes >= 1.8e19) return false;
    *out = (unsigned long long)bytes;
    return true;
}

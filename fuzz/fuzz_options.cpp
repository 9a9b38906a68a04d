/* Fuzz target for the command's option values, through the parsers it is
 * linked with: --frames A-B (numbers.h) and the frames a run then gives
 * (source.h), --raw WxH, --jobs N, frame patterns (frame_names.h) and
 * --refine= (refine.h).
 *
 * Input: one byte choosing the option, the rest its text. Besides what the
 * sanitizers catch, each accepted value is checked: it is within its
 * bounds, its canonical spelling reads back to the same value, a range
 * gives exactly its frames in order, a pattern gives every frame a name of
 * its own (as printf would write it). */
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "images/images.h"
#include "refine.h"
#include "render/render.h"
#include "settings/settings.h"

[[noreturn]] static void broken(const char *what, const std::string &text)
{
    fprintf(stderr, "fuzz property broken: %s (text \"%s\")\n", what, text.c_str());
    abort();
}

/* Only digits, and the one separator the form has where it has one. */
static bool plain_form(const std::string &s, char sep)
{
    bool seen = false;
    for (size_t i = 0; i < s.size(); i++) {
        bool digit = s[i] >= '0' && s[i] <= '9';
        if (digit) continue;
        if (s[i] == '-' && i == 0) continue; /* "-0", which is 0 */
        if (sep && s[i] == sep && !seen && i > 0) {
            seen = true;
            continue;
        }
        if (sep == '-' && s[i] == '-' && s[i - 1] == sep) continue; /* "3--0" */
        return false;
    }
    return true;
}

static void check_frames(const std::string &text)
{
    int a = -1, b = -1;
    if (!parse_frames(text, &a, &b)) return;
    if (a < 0 || b < a || b > INT_MAX / 2) broken("--frames accepted a range out of bounds", text);
    if (!plain_form(text, '-')) broken("--frames accepted more than digits and a dash", text);
    int a2, b2;
    std::string canon = a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
    if (!parse_frames(canon, &a2, &b2) || a2 != a || b2 != b) broken("--frames A-B does not read back", text);

    /* the frames of the run, one after another; a long range is followed
     * over its start and its end */
    KeySetup s;
    s.first = a, s.last = b, s.output = "out.%04d.png", s.has_frames = true;
    Source src;
    src.s = &s;
    src.next_file = a;
    long long count = (long long)b - a + 1, seen = 0;
    const long long walk = 3000;
    int f;
    while (seen < walk && next_frame(&src, &f)) {
        if (f != a + seen) broken("a range gave a frame out of order", text);
        seen++;
    }
    if (count <= walk) {
        if (seen != count) broken("a range gave another number of frames than it holds", text);
    } else {
        src.next_file = b - 2;
        for (int want = b - 2; want <= b; want++)
            if (!next_frame(&src, &f) || f != want) broken("a long range lost its last frames", text);
    }
    if (next_frame(&src, &f)) broken("a range went on past its end", text);
}

static void check_size(const std::string &text)
{
    int w = 0, h = 0;
    if (!parse_size(text, &w, &h)) return;
    if (w < 1 || h < 1 || w > 65535 || h > 65535 || !frame_size_ok(w, h))
        broken("--raw accepted a size out of bounds", text);
    if (!plain_form(text, 'x')) broken("--raw accepted more than digits and an x", text);
    int w2, h2;
    if (!parse_size(std::to_string(w) + "x" + std::to_string(h), &w2, &h2) || w2 != w || h2 != h)
        broken("--raw WxH does not read back", text);
}

static void check_jobs(const std::string &text)
{
    long n = 0;
    if (!parse_int(text, 1, 256, &n)) return;
    if (n < 1 || n > 256) broken("--jobs accepted a count out of bounds", text);
    if (!plain_form(text, 0)) broken("--jobs accepted more than digits", text);
}

static void check_pattern(const std::string &text, const uint8_t *more, size_t nmore)
{
    std::string err;
    if (!pattern_ok(text, &err)) {
        if (err.empty()) broken("a refused pattern without a message", text);
        return;
    }
    if (!is_pattern(text)) {
        if (frame_path(text, 7) != text) broken("a plain name was changed", text);
        return;
    }
    /* frames of every length of number, and a few from the input */
    int frames[16] = {0, 1, 9, 10, 99, 100, 12345, 999999, 1000000, INT_MAX / 2};
    int n = 10;
    for (size_t i = 0; i + 4 <= nmore && n < 16; i += 4, n++) {
        unsigned u;
        memcpy(&u, more + i, 4);
        frames[n] = (int)(u % (INT_MAX / 2 + 1u));
    }
    std::set<std::string> names;
    bool printable = text.find('\0') == std::string::npos;
    for (int i = 0; i < n; i++) {
        std::string name = frame_path(text, frames[i]);
        if (printable) {
            /* the one conversion and %% are all a usable pattern holds,
             * so it is a safe printf format */
            int len = snprintf(nullptr, 0, text.c_str(), frames[i]);
            std::string want((size_t)len, '\0');
            snprintf(&want[0], (size_t)len + 1, text.c_str(), frames[i]);
            if (name != want) broken("a frame's name is not what printf writes", text);
        }
        names.insert(name);
    }
    std::set<int> distinct(frames, frames + n);
    if (names.size() != distinct.size()) broken("a pattern gave two frames one name", text);
}

static void check_refine(const std::string &text)
{
    RefineSettings s;
    std::string err;
    if (!refine_parse(text, &s, &err)) {
        if (err.compare(0, 9, "--refine ")) broken("--refine refused without its message", text);
        return;
    }
    if (s.radius < 1 || s.radius > 64 || !(s.eps > 0.0f) || !isfinite(s.eps))
        broken("--refine accepted settings out of bounds", text);
    if (s.soft && !(s.grain >= 0.0f && s.grain <= 1.0f)) broken("--refine accepted a grain out of bounds", text);
    char canon[64];
    if (s.soft)
        snprintf(canon, sizeof canon, "soft,grain=%.9g", (double)s.grain);
    else
        snprintf(canon, sizeof canon, "radius=%d,eps=%.9g", s.radius, (double)s.eps);
    RefineSettings t;
    t.radius = 1, t.eps = 0.5f;
    if (!refine_parse(canon, &t, &err) || t.soft != s.soft || t.grain != s.grain ||
        (!s.soft && (t.radius != s.radius || t.eps != s.eps)))
        broken("--refine settings do not read back", text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    /* a pattern's text ends at the first byte 0xff; what follows picks frames */
    const uint8_t *text = data + 1, *end = data + size;
    const uint8_t *cut = (const uint8_t *)memchr(text, 0xff, (size_t)(end - text));
    std::string s((const char *)text, (size_t)((cut ? cut : end) - text));
    switch (data[0] % 5) {
    case 0: check_frames(s); break;
    case 1: check_size(s); break;
    case 2: check_jobs(s); break;
    case 3: check_pattern(s, cut ? cut + 1 : end, cut ? (size_t)(end - cut - 1) : 0); break;
    default: check_refine(s); break;
    }
    return 0;
}

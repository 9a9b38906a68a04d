/* Presets: NAME=VALUE lines read onto a parameter block and written from one. */
#include "presets.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "params.h"
#include "shown_value.h"

// Reads preset text line by line onto a parameter block and writes a block back as such text.
// Loading hands the whole file to preset_apply, which passes each setting to param_set and changes
// the caller's data only if every line is good. Saving builds the text with preset_text, writes it
// to a new file beside the target and renames that over it. Counting '\r' as blank lets files with
// CRLF line ends load.
static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

static std::string trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && blank(s[a])) a++;
    while (b > a && blank(s[b - 1])) b--;
    return s.substr(a, b - a);
}

/* The value part of a line without its comment: from the first '#' that
 * follows a blank. */
static std::string strip_comment(const std::string &value)
{
    // The scan starts at 1 so that a leading '#' stays part of the value: "#102030 # dark" keeps
    // "#102030 ", which the caller trims.
    for (size_t i = 1; i < value.size(); i++)
        if (value[i] == '#' && blank(value[i - 1])) return value.substr(0, i);
    return value;
}

bool preset_apply(const HostPlugin *plug, const std::string &text, const std::string &source,
                  std::vector<unsigned char> *block, std::string *err, RefineChoice *refine)
{
    // Lines are applied to copies, so an error on a late line leaves the caller's block and refine
    // choice untouched. A name given twice ends with its last value.
    std::vector<unsigned char> work = *block;
    RefineChoice refined = refine ? *refine : RefineChoice();
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        std::string where = source + ":" + std::to_string(number) + ": ";
        /* not text (and a zero byte would cut the message short) */
        if (line.find('\0') != std::string::npos) {
            *err = where + "a zero byte: a preset is text, one NAME=VALUE a line";
            return false;
        }
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        // Without a '=' this takes the whole line, and the test below then reports it.
        std::string name = trim(line.substr(0, eq));
        if (eq == std::string::npos || name.empty()) {
            *err = where + "expected NAME=VALUE, for example ymin=0.2, not '" + shown_value(line) + "'";
            return false;
        }
        // The inner trim must come before strip_comment: in "bcol= #102030" it moves the '#' to
        // index 0, where it is not taken for a comment.
        std::string value = trim(strip_comment(trim(line.substr(eq + 1))));
        std::string why;
        if (name == "refine") {
            // A caller that passes no refine choice gets an error for such a line, not a silent
            // skip.
            if (!refine) {
                *err = where + "refine is the command's --refine, not a parameter of the plug-in";
                return false;
            }
            if (!refine_choice_parse(value, &refined, &why)) {
                *err = where + why;
                return false;
            }
        } else if (!param_set(plug, &work, name + "=" + value, &why)) {
            *err = where + why;
            return false;
        }
    }
    *block = work;
    if (refine) *refine = refined;
    return true;
}

bool preset_load(const HostPlugin *plug, const std::string &path, std::vector<unsigned char> *block,
                 std::string *err, RefineChoice *refine)
{
    struct stat st;
    // Opening a folder for reading can succeed and fail only later, so it is caught here. If stat
    // itself fails, the open below reports the reason.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *err = "cannot read " + path + ": it is a folder, not a preset file";
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *err = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    // Only the file's own state is tested. An empty file sets the fail bit on ss, not on f, and so
    // loads as a preset without settings.
    if (f.bad()) {
        *err = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    return preset_apply(plug, ss.str(), path, block, err, refine);
}

std::string preset_text(const HostPlugin *plug, const std::vector<unsigned char> &block, const RefineChoice *refine)
{
    std::string name = plug->info.name ? std::string(plug->info.name, strnlen(plug->info.name, 24)) : "chromasieve";
    std::string text = "# " + name + " settings for chromasieve key --params FILE\n";
    for (int i = 0; i < plug->info.nvars; i++) {
        const char *field = param_field(i);
        if (!field) continue;
        const VarStruct &v = plug->info.varstr[i];
        std::string line = std::string(field) + "=" + param_format(plug, block, i);
        // Pads short lines so the comments line up; a longer line keeps its full length.
        if (line.size() < 24) line.resize(24, ' ');
        text += line + " # " + std::string(v.name, strnlen(v.name, sizeof v.name)) + "\n";
    }
    // A refinement that is off leaves no line, so loading such a preset keeps whatever choice the
    // reader already had.
    if (refine && refine->on) text += "refine=" + refine_choice_text(*refine) + " # the matte refined (--refine)\n";
    return text;
}

/* Creates a temporary file beside `path` (O_EXCL: nothing there is
 * replaced) under a random name, trying another while one is there; the
 * stream, with the name in *tmp, or null with errno. */
static FILE *create_beside(const std::string &path, std::string *tmp)
{
    size_t slash = path.rfind('/');
    // The directory is kept with its slash, so the temporary file shares the target's folder and
    // the later rename does not cross file systems. For "looks/a.txt" the name is
    // "looks/.chromasieve-", 16 hex digits, then "-a.txt".
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    for (int tries = 0; tries < 100; tries++) {
        unsigned long long bits;
        // When no random bytes are ready, time, process id and try number are mixed instead; the
        // try number makes a retry differ.
        if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != (ssize_t)sizeof bits)
            bits = (unsigned long long)time(nullptr) * 1000003ull ^ (unsigned long long)getpid() << 20 ^ tries;
        char word[17];
        snprintf(word, sizeof word, "%016llx", bits);
        *tmp = dir + ".chromasieve-" + word + "-" + path.substr(dir.size());
        int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return nullptr;
        FILE *f = fdopen(fd, "w");
        if (!f) {
            // close and unlink may overwrite errno, which the caller reads to explain the null
            // stream.
            int saved = errno;
            close(fd);
            unlink(tmp->c_str());
            errno = saved;
        }
        return f;
    }
    errno = EEXIST;
    return nullptr;
}

bool preset_save(const HostPlugin *plug, const std::vector<unsigned char> &block, const std::string &path,
                 std::string *err, const RefineChoice *refine)
{
    std::string tmp;
    std::string text = preset_text(plug, block, refine);
    FILE *f = create_beside(path, &tmp);
    if (!f) {
        *err = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    int saved = errno;
    // fclose runs even after a failed write, and it flushes, so a full disk may show only here.
    // The first error is the one kept.
    if (fclose(f) != 0 && ok) ok = false, saved = errno;
    // The target is replaced only after a complete write and close, so a failure before that
    // leaves an existing preset intact.
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false, saved = errno;
    if (!ok) {
        /* the file this save made, never one it found */
        unlink(tmp.c_str());
        *err = "cannot write " + path + ": " + strerror(saved);
    }
    return ok;
}

/* chromasieve: the command-line host of the chromasieve plug-in.
 *
 *   chromasieve info      the parameter panel, read from the loaded plug-in
 *   chromasieve key       key an image, a sequence or a raw video stream
 *   chromasieve sample    write the built-in green-screen sample
 *   chromasieve suggest   the key box found from a shot
 *   chromasieve tune      the live tuning panel
 *
 * The commands are the table in commands.h, each in a file of its own;
 * here are the version, the top-level help and the dispatch. The plug-in
 * is loaded exactly as the editor loads it (host/), so what runs here is
 * what ships. Every failure ends with one line on the standard error and a
 * non-zero exit status. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "arguments.h"
#include "commands.h"
#include "plugin_file.h"

#ifndef CHROMASIEVE_VERSION
#define CHROMASIEVE_VERSION "unknown"
#endif

/* The top-level help, around the list of the commands. */
static const char *const help_head =
    "usage: chromasieve COMMAND [OPTIONS]\n"
    "\n"
    "Keys green-screen images, sequences and video with the chromasieve plug-in,\n"
    "loading chromasieve.so exactly as the host editor does.\n"
    "\n"
    "commands:\n";

static const char *const help_tail =
    "\n"
    "  chromasieve COMMAND --help   help and examples for one command\n"
    "  chromasieve --version        the version\n"
    "\n"
    "The plug-in is --plugin PATH if given, else $CHROMASIEVE_PLUGIN, else\n"
    "chromasieve.so beside the executable or, installed, in ../lib/chromasieve\n"
    "from its folder, else the chromasieve.so built with this program (%s).\n"
    "\n"
    "examples:\n"
    "  chromasieve sample -o shot.png\n"
    "  chromasieve key shot.png -o keyed.png --set check=checker --set bleed=spill --set tgfact=0.6\n"
    "  chromasieve info\n";

static void print_help(FILE *f)
{
    fputs(help_head, f);
    for (const Command &c : commands)
        if (c.summary) fprintf(f, "  %-8s  %s\n", c.name, c.summary);
    fprintf(f, help_tail, built_plugin());
}

static const Command *find_command(const std::string &name)
{
    for (const Command &c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

static int run_command(int argc, char **argv)
{
    Args a;
    a.v.assign(argv + 1, argv + argc);
    if (a.v.empty()) {
        print_help(stderr);
        return 2;
    }
    std::string cmd = a.v[0];
    a.i = 1;
    if (cmd == "--version" || cmd == "-V") {
        printf("chromasieve %s\n", CHROMASIEVE_VERSION);
        return 0;
    }
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        const Command *topic = find_command(a.v.size() > 1 ? a.v[1] : "");
        if (topic && topic->help) return topic->help();
        print_help(stdout);
        return 0;
    }
    if (const Command *c = find_command(cmd)) return c->run(a);
    return usage_error("", "unknown command '" + cmd + "'");
}

/* Whatever the command, what it printed must have reached the standard
 * output (a full disk, a closed pipe fail the command), and running out
 * of memory anywhere ends it with one line rather than an abort. */
int main(int argc, char **argv)
{
    // Becomes the process's exit status: 0 for done, 1 for failed, 2 for wrong arguments.
    int status;
    try {
        status = run_command(argc, argv);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "chromasieve: out of memory\n");
        return 1;
    }
    // Output still in the buffer is pushed out while a failure can be reported; at a normal exit
    // it would go unnoticed. ferror adds writes that failed earlier, when the buffer filled up
    // during printing. `chromasieve info > /dev/full` comes back from cmd_info with 0 and is
    // caught here.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "chromasieve: cannot write to standard output: %s\n", strerror(errno));
        // A command that had already failed keeps its own status, so a 2 stays a 2; a 0 becomes 1,
        // because its output did not arrive.
        return status ? status : 1;
    }
    return status;
}

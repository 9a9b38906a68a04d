/* Keying files, sequences and raw streams, in one process or in workers. */
#ifndef CHROMASIEVE_CLI_RENDER_H
#define CHROMASIEVE_CLI_RENDER_H

#include <string>
#include <vector>

#include "host.h"

/* Everything `chromasieve key` was asked to do. */
struct KeySetup {
    HostPlugin plug;                  /* loaded, its table read */
    std::vector<unsigned char> block; /* the table's defaults with --set applied */
    std::string foreground;           /* file, pattern, or "-" for a raw stream */
    std::string background;           /* file, pattern, or empty */
    std::string output;               /* file, pattern, or "-" for a raw stream */
    bool has_frames = false;          /* --frames was given */
    int first = 1, last = 1;          /* --frames A-B */
    bool force_float = false;         /* --float */
    bool raw = false, rawfloat = false; /* --raw / --raw-float */
    int rw = 0, rh = 0;               /* raw frame size */
    int jobs = 1;                     /* worker processes; 1 renders in this process */
    bool quiet = false;               /* no progress bar (the caller sets talk 0) */
    bool opaque = false;              /* --opaque: write R, G, B without the key */
    std::vector<std::string> args;    /* the arguments after `key`, read again by each worker */
};

/* The first argument that starts the program as a worker of `key --jobs
 * N`, followed by its request, reply and stream-frame descriptors (-1
 * when there are no stream frames) and then the arguments of `key`. Not
 * for people: it is in no help text. */
static const char worker_command[] = "__worker";

/* Whether a name holds a frame-number conversion (%d, %04d, ...). */
bool is_pattern(const std::string &name);

/* A pattern is usable if it holds exactly one %d-style conversion and
 * otherwise only %%; a plain name is always usable. */
bool pattern_ok(const std::string &name, std::string *err);

/* The file name of one frame of a pattern (a plain name stays as it is). */
std::string frame_path(const std::string &pattern, int frame);

/* Runs the job; on failure prints one line on standard error. Returns the
 * exit status (0 done, 1 failed). */
int key_run(KeySetup &setup);

/* A worker's life: renders the frames asked for on `from` and answers on
 * `to` until `from` closes. `setup_err`, when not empty, is why the worker
 * could not set itself up from the arguments; every frame's answer then
 * says so. Returns the exit status. */
int key_worker(const KeySetup &setup, const std::string &setup_err, int from, int to, int frames_fd);

#endif

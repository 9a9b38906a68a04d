/* Included ahead of every source of the effect compiled into the frei0r
 * plug-ins: whatever the effect prints goes to standard error. Hosts such
 * as ffmpeg write the video itself to standard output, where one stray
 * line would corrupt it.
 *
 * <cstdio> comes first so that a later include of it, which removes C's
 * macros of these names, finds its guard set and changes nothing. */
#ifndef CHROMASIEVE_FREI0R_CONSOLE_H
#define CHROMASIEVE_FREI0R_CONSOLE_H

#include <cstdio>
#include <stdio.h>

#undef stdout
#define stdout stderr
#define printf(...) fprintf(stderr, __VA_ARGS__)
#define vprintf(format, args) vfprintf(stderr, format, args)
#define puts(text) (fputs((text), stderr) < 0 ? EOF : fputc('\n', stderr))
#define putchar(c) fputc((c), stderr)

#endif

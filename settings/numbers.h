/* Whole numbers, frame sizes and frame ranges as the command's arguments
 * and parameter values spell them. */
#ifndef CHROMASIEVE_SETTINGS_NUMBERS_H
#define CHROMASIEVE_SETTINGS_NUMBERS_H

#include <string>

/* A whole decimal number in the long range, the whole string (a sign
 * allowed, no leading space). */
bool parse_long(const std::string &s, long *out);

/* A count or index of an option: as parse_long, starting with a digit or
 * '-' (no '+'), within lo..hi. */
bool parse_int(const std::string &s, long lo, long hi, long *out);

/* "WxH", each side 1..65535 and within the frame limit (frame_limit.h). */
bool parse_size(const std::string &s, int *w, int *h);

/* "A-B" or "A", 0 <= A <= B; with `open` also "A-", a range without an
 * end (*open set, *b left as it was). */
bool parse_frames(const std::string &s, int *a, int *b, bool *open = nullptr);

/* An amount of memory: a number of bytes, whole or with a decimal
 * fraction, and an optional unit K, M, G or T (of 1024, case ignored,
 * "KiB" and the like too), above 0: "512M", "4G", "1.5g", "1000000". */
bool parse_bytes(const std::string &s, unsigned long long *out);

#endif

/* A value as an error line repeats it: whole when short, else its start
 * and its length, so that a line stays a line whatever it was given (a
 * preset's value of megabytes, a host's string parameter). */
#ifndef CHROMASIEVE_SETTINGS_SHOWN_VALUE_H
#define CHROMASIEVE_SETTINGS_SHOWN_VALUE_H

#include <string>

/* `value` itself up to 64 bytes; longer, its first 40 bytes (fewer where
 * a UTF-8 character would be cut), "..." and its length:
 * "xxxxxxxx... (10485760 bytes)". */
std::string shown_value(const std::string &value);

#endif

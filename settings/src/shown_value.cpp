/* Values repeated in error lines (shown_value.h). */
#include "shown_value.h"

std::string shown_value(const std::string &value)
{
    const size_t whole = 64, start = 40;
    if (value.size() <= whole) return value;
    size_t cut = start;
    /* back to the first byte of a UTF-8 character */
    while (cut > 0 && ((unsigned char)value[cut] & 0xC0) == 0x80) cut--;
    return value.substr(0, cut) + "... (" + std::to_string(value.size()) + " bytes)";
}

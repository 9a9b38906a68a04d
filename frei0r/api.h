/* The frei0r interface (frei0r-plugins-dev) with C linkage: frei0r.h
 * itself declares its entry points for C. */
#ifndef CHROMASIEVE_FREI0R_API_H
#define CHROMASIEVE_FREI0R_API_H

extern "C" {
#include <frei0r.h>
}

/* The entry points the hosts look up; everything else stays hidden. */
#define F0R_EXPORT __attribute__((visibility("default")))

#endif

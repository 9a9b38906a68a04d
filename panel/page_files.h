/* The panel's page (HTML, CSS, JavaScript), compiled into the program from
 * the files in panel/page by embed.cmake. */
#ifndef CHROMASIEVE_PANEL_PAGE_FILES_H
#define CHROMASIEVE_PANEL_PAGE_FILES_H

#include <stddef.h>

struct PageFile {
    const char *name; /* the file's name, as the page links it */
    const char *type; /* its Content-Type */
    const unsigned char *data;
    size_t size;
};

extern const PageFile page_files[];
extern const int page_file_count;

#endif

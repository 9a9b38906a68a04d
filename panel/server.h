/* The tuning panel's web server: the page and its requests, on the
 * loopback address only, for whoever holds the URL's token.
 *
 * Every request must carry the token as the first part of its path and
 * name the server in its Host header exactly as the printed URL does;
 * anything else gets 403, so neither another user of the machine nor a
 * web page open in the browser (which cannot know the token, and whose
 * requests through a rebound name carry another Host) can drive it.
 * The gate (gate.h) reads each request whole, within limits of size and
 * time, before a worker thread sees it. */
#ifndef CHROMASIEVE_PANEL_SERVER_H
#define CHROMASIEVE_PANEL_SERVER_H

#include <functional>
#include <string>

#include "session.h"

/* Runs the panel until SIGINT or SIGTERM: binds 127.0.0.1 on setup.port
 * (0: a free one), calls `ready` with the URL to open, serves, and
 * returns the exit status (0 after a clean stop, 1 when it could not
 * start: *err says why). */
int panel_serve(PanelSetup &setup, const std::function<void(const std::string &url)> &ready, std::string *err);

#endif

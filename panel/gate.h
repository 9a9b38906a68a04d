/* The panel's gate: every connection's request is read, whole, by one
 * thread of its own before a worker thread sees it.
 *
 * cpp-httplib (0.11, a compiled library: its size macros cannot be changed
 * from here) hands each accepted connection to a worker thread that then
 * reads the request line and every header line into memory before any
 * handler, and so before the Host and token checks, can look at them: it
 * counts neither the lines nor their total, and its read timeout is per
 * read, so a client sending a line every few seconds keeps a worker as long
 * as it likes. Here the listening thread gives each connection to the gate
 * instead, which reads the bytes as they come, with poll, for all
 * connections at once, and answers at once and closes when
 *   - the request line is not "METHOD TARGET HTTP/1.x" (400), is longer than
 *     request_line_max (414) or its target does not start with the token's
 *     path (403), as soon as the line is in;
 *   - a Host line names the server otherwise than the URL does (403), as
 *     soon as that line is in, or the head ends without one (403);
 *   - the header lines pass header_lines_max or header_bytes_max (431);
 *   - the body is chunked (411) or its length passes body_max (413);
 *   - the request is not whole within request_seconds (408).
 * A worker gets the connection only with its whole request (head and body)
 * in memory, serves it through cpp-httplib's own parsing, routing and
 * handlers, and gives a kept-alive connection back to the gate for its next
 * request, so no client can hold a worker by being slow to send. The gate
 * keeps at most per_address_max waiting connections of a client address
 * (and closes new ones at once while the address holds twice that) and
 * at most pending_max waiting ones in all: past either, the connection
 * (of that address) that has waited longest is dropped, so that a client
 * sending its request whole gets in however many others dawdle. */
#ifndef CHROMASIEVE_PANEL_GATE_H
#define CHROMASIEVE_PANEL_GATE_H

#include <memory>
#include <string>

#include <httplib.h>

struct GateLimits {
    size_t request_line_max = 2048;
    size_t header_lines_max = 40;
    size_t header_bytes_max = 8192;
    size_t body_max = 64 * 1024;
    int request_seconds = 4;  /* a request, head and body, from the connection's turn */
    int response_seconds = 10; /* the client takes a whole answer within this */
    int per_address_max = 64;
    size_t pending_max = 256;
    int keep_alive_max = 5; /* requests per connection */
    int workers = 8;
};

/* Compares in time that does not depend on where the texts differ. */
bool same_secret(const std::string &a, const std::string &b);

struct Gate;

/* An httplib::Server whose connections go through the gate. */
class GatedServer : public httplib::Server {
public:
    explicit GatedServer(const GateLimits &limits);
    ~GatedServer() override;
    /* Starts the gate and the workers for requests that must name `host`
     * in their Host header and start their path with `base`; before
     * listen_after_bind. */
    void open_gate(const std::string &host, const std::string &base);
    /* Stops them, after stop() and the end of listen_after_bind. */
    void close_gate();

private:
    bool process_and_close_socket(socket_t sock) override;
    friend struct Gate;
    /* cpp-httplib's reading, routing and answering of a request in `strm` */
    bool serve(httplib::Stream &strm, bool last, bool *closed);
    const GateLimits limits_;
    std::unique_ptr<Gate> gate_;
};

#endif

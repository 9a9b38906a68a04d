/* The panel's HTTP server (cpp-httplib) and its requests. */
#include "server.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <httplib.h>

#include "gate.h"
#include "images/png_store.h"
#include "page_files.h"

using nlohmann::json;

namespace {

const char *const loopback = "127.0.0.1";
const size_t body_limit = 64 * 1024; /* a preset or a list of regions fits many times over */
const int picture_requests_at_once = 4; /* pictures being made at once; more get 429 */

/* 128 random bits from the system's generator, as 32 hex digits. */
std::string new_token()
{
    std::random_device rd;
    std::string t;
    char buf[9];
    for (int i = 0; i < 4; i++) {
        // The zero padding keeps the length fixed: a draw of 0x1f becomes 0000001f, and four draws
        // give exactly 32 digits.
        snprintf(buf, sizeof buf, "%08x", (unsigned)rd());
        t += buf;
    }
    return t;
}

// The body set here is never empty, which is how the error handler in panel_serve knows to leave
// this answer alone.
void fail(httplib::Response &res, int status, const std::string &msg)
{
    res.status = status;
    res.set_content(json{{"error", msg}}.dump() + "\n", "application/json");
}

/* A whole number within bounds from the query, or an error. */
bool query_int(const httplib::Request &req, const char *name, long lo, long hi, long def, bool required, long *out,
               std::string *err)
{
    if (!req.has_param(name)) {
        if (required) *err = std::string("missing query parameter '") + name + "'";
        *out = def;
        return !required;
    }
    std::string v = req.get_param_value(name);
    char *end = nullptr;
    long n = v.empty() ? 0 : strtol(v.c_str(), &end, 10);
    // The empty text is caught first because end is still null then. *end is the first character
    // strtol did not take, so 12x is refused. A number too large for a long comes back as the
    // largest long and fails the bounds test, as long as hi is smaller than that.
    if (v.empty() || *end || n < lo || n > hi) {
        *err = std::string("query parameter ") + name + "=" + v + ": expected a whole number from " +
               std::to_string(lo) + " to " + std::to_string(hi);
        return false;
    }
    *out = n;
    return true;
}

/* Query parameters other than those a request takes are an error. */
bool only_params(const httplib::Request &req, std::initializer_list<const char *> known, std::string *err)
{
    // With an empty list of known names any parameter is an error. A known name given twice
    // passes, and query_int reads its first value.
    for (const auto &p : req.params) {
        bool ok = false;
        for (const char *k : known) ok = ok || p.first == k;
        if (!ok) {
            *err = "unknown query parameter '" + p.first + "'";
            return false;
        }
    }
    return true;
}

/* Counts the picture requests in progress; past the limit it refuses. */
class Slot {
public:
    // Raising the count and reading it are one atomic step, so two requests cannot both take the
    // last place. With four in progress a fifth reads 5 and is refused.
    explicit Slot(std::atomic<int> &busy) : busy_(busy) { ok_ = ++busy_ <= picture_requests_at_once; }
    // A refused slot was counted too, so the count is lowered in either case: 5 goes back to 4.
    // The place lasts as long as the object, so a handler keeps its Slot in a named variable.
    ~Slot() { --busy_; }
    bool ok() const { return ok_; }

private:
    std::atomic<int> &busy_;
    bool ok_;
};

void send_png(httplib::Response &res, const std::vector<unsigned char> &rgb, int sx, int sy, int channels,
              std::chrono::steady_clock::time_point t0)
{
    std::string png, why;
    if (!png_store(rgb.data(), sx, sy, channels, &png, &why))
        return fail(res, 500, "the picture could not be encoded: " + why);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f", ms);
    res.set_header("X-Render-Ms", buf);
    res.set_header("Cache-Control", "no-store");
    res.set_content(png, "image/png");
}

json suggestion_json(const Suggestion &s)
{
    // The sign, six digits and the final null fill the eight bytes exactly, given channels from 0
    // to 1: 1.0 gives FF, and 0.5 gives 127.5, rounded to 128, which is 80.
    char hex[8];
    auto byte = [](float x) { return (int)lroundf(x * 255.0f); };
    snprintf(hex, sizeof hex, "#%02X%02X%02X", byte(s.r), byte(s.g), byte(s.b));
    json j;
    j["found"] = s.found;
    j["box"] = {{"ymin", s.box.ymin}, {"ymax", s.box.ymax}, {"uclip", s.box.uclip}, {"vclip", s.box.vclip}};
    j["set"] = box_assignments(s.box);
    j["colour"] = hex;
    j["yuv"] = {s.y, s.u, s.v};
    j["share"] = s.share, j["removed"] = s.removed, j["lost"] = s.lost;
    j["separable"] = s.separable;
    j["warning"] = s.warning;
    return j;
}

/* The regions of a suggest request: {"frame": N, "regions": [[x, y, w, h], ...]}. */
bool parse_regions(const json &body, std::vector<Region> *out, std::string *err)
{
    // Regions are optional: without them out stays empty and the request is still valid.
    if (!body.contains("regions")) return true;
    const json &rs = body["regions"];
    if (!rs.is_array() || rs.size() > 64) {
        *err = "regions: expected a list of at most 64 [x, y, w, h]";
        return false;
    }
    for (const json &r : rs) {
        if (!r.is_array() || r.size() != 4) {
            *err = "regions: each region is [x, y, w, h]";
            return false;
        }
        int v[4];
        for (int i = 0; i < 4; i++) {
            // The type is tested first, so 1.5 or a string is refused before it is read as a
            // number. The upper bound also means that the get<int> below cannot overflow. The size
            // of the picture plays no part here.
            if (!r[i].is_number_integer() || r[i].get<long>() < 0 || r[i].get<long>() > 1000000) {
                *err = "regions: x, y, w, h are whole numbers from 0 to 1000000";
                return false;
            }
            v[i] = r[i].get<int>();
        }
        if (v[2] == 0 || v[3] == 0) {
            *err = "regions: a region's width and height are above 0";
            return false;
        }
        out->push_back({v[0], v[1], v[2], v[3]});
    }
    return true;
}

/* What the requests share: the session, the token's path every URL starts
 * with and the count of pictures being made. */
struct Routes {
    Session &session;
    const std::string base;
    std::atomic<int> busy{0};
};

/* The limits of a connection and its requests (gate.h). */
GateLimits limits()
{
    GateLimits l;
    l.body_max = body_limit;
    return l;
}

/* The server's socket options. */
void configure(httplib::Server &svr)
{
    svr.set_payload_max_length(body_limit);
    /* SO_REUSEADDR only: the library's default also sets SO_REUSEPORT,
     * which would let a second server share the port and its requests */
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

/* Binds the loopback address on `port` (any free one for 0); the port
 * bound, or -1 or 0 when none is. */
int bind_loopback(httplib::Server &svr, int port)
{
    if (port == 0) port = svr.bind_to_any_port(loopback);
    else if (!svr.bind_to_port(loopback, port)) port = -1;
    return port;
}

/* The headers of every answer, the checks every request passes first (the
 * Host header and the token, which the gate has checked already on the
 * raw request, and a plain path) and the body of an error. */
void guard(httplib::Server &svr, const std::string &host, const std::string &base)
{
    svr.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                             {"X-Frame-Options", "DENY"},
                             {"Referrer-Policy", "no-referrer"},
                             {"Content-Security-Policy",
                              "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; script-src 'self'; "
                              "frame-ancestors 'none'"}});

    svr.set_pre_routing_handler([&host, &base](const httplib::Request &req, httplib::Response &res) {
        if (!same_secret(req.get_header_value("Host"), host)) {
            fail(res, 403, "forbidden: the Host header must be " + host);
            return httplib::Server::HandlerResponse::Handled;
        }
        std::string head = req.path.substr(0, base.size());
        if (!same_secret(head, base) || (req.path.size() > base.size() && req.path[base.size()] != '/')) {
            fail(res, 403, "forbidden: open the URL the command printed, with its token");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.path.find("..") != std::string::npos || req.path.find("//") != std::string::npos ||
            req.path.find('\\') != std::string::npos) {
            fail(res, 400, "bad path: the panel serves only its own page");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty()) return;
        std::string what = res.status == 404   ? "not found"
                           : res.status == 413 ? "request body too large (at most 64 KiB)"
                           : res.status == 414 ? "request line too long"
                           : res.status == 400 ? "malformed request"
                                               : "request refused";
        fail(res, res.status, what);
    });
}

/* The page: its files, and the bare token's path sent on to its folder. */
void route_page(httplib::Server &svr, const std::string &base)
{
    svr.Get(base, [&base](const httplib::Request &, httplib::Response &res) { res.set_redirect(base + "/"); });
    for (int i = 0; i < page_file_count; i++) {
        const PageFile &f = page_files[i];
        std::string path = base + "/" + (std::string(f.name) == "index.html" ? "" : f.name);
        svr.Get(path, [&f](const httplib::Request &, httplib::Response &res) {
            res.set_content((const char *)f.data, f.size, f.type);
        });
    }
}

/* The frame a request names (?frame=N), the first when it names none. */
bool frame_of(Routes &rt, const httplib::Request &req, long *frame, std::string *e)
{
    return query_int(req, "frame", rt.session.first(), rt.session.last(), rt.session.first(), false, frame, e);
}

/* GET /api/state */
void serve_state(Routes &rt, const httplib::Request &req, httplib::Response &res)
{
    std::string e;
    if (!only_params(req, {}, &e)) return fail(res, 400, e);
    res.set_content(rt.session.state().dump(), "application/json");
}

/* POST /api/set */
void serve_set(Routes &rt, const httplib::Request &req, httplib::Response &res)
{
    std::string e;
    if (!only_params(req, {}, &e)) return fail(res, 400, e);
    if (!rt.session.set(req.body, &e)) return fail(res, 400, e);
    res.set_content(rt.session.state().dump(), "application/json");
}

enum PictureKind { KEYED, KEYED_ALPHA, SOURCE };

/* GET /api/render (keyed), /api/alpha (the keyed frame's alpha) and
 * /api/source (not keyed) */
void serve_picture(Routes &rt, PictureKind which, const httplib::Request &req, httplib::Response &res)
{
    auto t0 = std::chrono::steady_clock::now();
    std::string e;
    long frame, scale;
    if (!only_params(req, {"frame", "scale"}, &e) || !frame_of(rt, req, &frame, &e) ||
        !query_int(req, "scale", 1, 8, 1, false, &scale, &e))
        return fail(res, 400, e);
    if (scale != 1 && scale != 2 && scale != 4 && scale != 8) return fail(res, 400, "scale: expected 1, 2, 4 or 8");
    Slot slot(rt.busy);
    if (!slot.ok()) {
        res.set_header("Retry-After", "1");
        return fail(res, 429, "too many requests at once; try again");
    }
    std::vector<unsigned char> rgb;
    int sx, sy;
    bool ok = which == KEYED         ? rt.session.render((int)frame, (int)scale, &rgb, &sx, &sy, &e)
              : which == KEYED_ALPHA ? rt.session.alpha((int)frame, (int)scale, &rgb, &sx, &sy, &e)
                                     : rt.session.source((int)frame, (int)scale, &rgb, &sx, &sy, &e);
    if (!ok) return fail(res, 422, e);
    send_png(res, rgb, sx, sy, which == KEYED_ALPHA ? 1 : 3, t0);
}

/* GET /api/histogram */
void serve_histogram(Routes &rt, const httplib::Request &req, httplib::Response &res)
{
    auto t0 = std::chrono::steady_clock::now();
    std::string e;
    long frame;
    if (!only_params(req, {"frame"}, &e) || !frame_of(rt, req, &frame, &e)) return fail(res, 400, e);
    Slot slot(rt.busy);
    if (!slot.ok()) return fail(res, 429, "too many requests at once; try again");
    std::vector<unsigned char> rgb;
    if (!rt.session.histogram((int)frame, &rgb, &e)) return fail(res, 422, e);
    send_png(res, rgb, 256, 256, 3, t0);
}

/* GET /api/pixel */
void serve_pixel(Routes &rt, const httplib::Request &req, httplib::Response &res)
{
    std::string e;
    long frame, x, y;
    if (!only_params(req, {"frame", "x", "y"}, &e) || !frame_of(rt, req, &frame, &e) ||
        !query_int(req, "x", 0, 65535, 0, true, &x, &e) || !query_int(req, "y", 0, 65535, 0, true, &y, &e))
        return fail(res, 400, e);
    json j;
    if (!rt.session.pixel((int)frame, (int)x, (int)y, &j, &e)) return fail(res, 400, e);
    res.set_content(j.dump(), "application/json");
}

/* The JSON object a POST to a frame's route carries: no query, only the
 * fields named, and "frame" (the first when left out) one of the
 * session's. False with *e when the request is not so. */
bool frame_body(Session &session, const httplib::Request &req, const std::vector<std::string> &fields, json *body,
                long *frame, std::string *e)
{
    if (!only_params(req, {}, e)) return false;
    *body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (body->is_discarded() || !body->is_object()) return *e = "expected a JSON object", false;
    for (auto it = body->begin(); it != body->end(); ++it)
        if (std::find(fields.begin(), fields.end(), it.key()) == fields.end())
            return *e = "unknown field '" + it.key() + "'", false;
    *frame = session.first();
    if (body->contains("frame")) {
        const json &f = (*body)["frame"];
        if (!f.is_number_integer() || f.get<long>() < session.first() || f.get<long>() > session.last())
            return *e = "frame: expected a whole number from " + std::to_string(session.first()) + " to " +
                        std::to_string(session.last()),
                   false;
        *frame = f.get<long>();
    }
    return true;
}

/* POST /api/suggest */
void serve_suggest(Routes &rt, const httplib::Request &req, httplib::Response &res)
{
    Session &session = rt.session;
    std::string e;
    json body;
    long frame;
    if (!frame_body(session, req, {"frame", "regions"}, &body, &frame, &e)) return fail(res, 400, e);
    std::vector<Region> regions;
    if (!parse_regions(body, &regions, &e)) return fail(res, 400, e);
    Slot slot(rt.busy);
    if (!slot.ok()) return fail(res, 429, "too many requests at once; try again");
    Suggestion s;
    if (!session.suggest((int)frame, regions, &s, &e)) return fail(res, 400, e);
    json j = suggestion_json(s);
    j["state"] = session.state();
    res.set_content(j.dump(), "application/json");
}

/* POST /api/auto: {"frame": N}, the frame auto_key looks at (the first
 * when left out). */
void serve_auto(Routes &rt, const httplib::Request &req, httplib::Response &res)
{
    Session &session = rt.session;
    std::string e;
    json body;
    long frame;
    if (!frame_body(session, req, {"frame"}, &body, &frame, &e)) return fail(res, 400, e);
    Slot slot(rt.busy);
    if (!slot.ok()) return fail(res, 429, "too many requests at once; try again");
    AutoKey k;
    /* a frame with nothing the key can remove is the shot's, not the request's */
    if (!session.auto_key((int)frame, &k, &e)) return fail(res, 422, e);
    json j;
    j["line"] = auto_key_line(k);
    j["flags"] = k.flags;
    j["suggestion"] = suggestion_json(k.suggested);
    j["state"] = session.state();
    res.set_content(j.dump(), "application/json");
}

/* GET /api/preset */
void serve_preset(Routes &rt, const httplib::Request &req, httplib::Response &res)
{
    std::string e;
    if (!only_params(req, {}, &e)) return fail(res, 400, e);
    res.set_header("Content-Disposition", "attachment; filename=\"chromasieve-preset.txt\"");
    res.set_content(rt.session.preset(), "text/plain; charset=utf-8");
}

/* GET /api/command */
void serve_command(Routes &rt, const httplib::Request &req, httplib::Response &res)
{
    std::string e;
    if (!only_params(req, {}, &e)) return fail(res, 400, e);
    /* a text file: Chromium holds a download named .sh back as unsafe, unsaved */
    res.set_header("Content-Disposition", "attachment; filename=\"chromasieve-key.txt\"");
    res.set_content(rt.session.command() + "\n", "text/plain; charset=utf-8");
}

/* The requests of the panel's interface, each to its function. */
void route_api(httplib::Server &svr, Routes &rt)
{
    using Handler = void (*)(Routes &, const httplib::Request &, httplib::Response &);
    auto to = [&rt](Handler h) {
        return [&rt, h](const httplib::Request &req, httplib::Response &res) { h(rt, req, res); };
    };
    auto picture = [&rt](PictureKind kind) {
        return [&rt, kind](const httplib::Request &req, httplib::Response &res) { serve_picture(rt, kind, req, res); };
    };
    const std::string &base = rt.base;
    svr.Get(base + "/api/state", to(serve_state));
    svr.Post(base + "/api/set", to(serve_set));
    svr.Get(base + "/api/render", picture(KEYED));
    svr.Get(base + "/api/alpha", picture(KEYED_ALPHA));
    svr.Get(base + "/api/source", picture(SOURCE));
    svr.Get(base + "/api/histogram", to(serve_histogram));
    svr.Get(base + "/api/pixel", to(serve_pixel));
    svr.Post(base + "/api/suggest", to(serve_suggest));
    svr.Post(base + "/api/auto", to(serve_auto));
    svr.Get(base + "/api/preset", to(serve_preset));
    svr.Get(base + "/api/command", to(serve_command));
}

}  // namespace

int panel_serve(PanelSetup &setup, const std::function<void(const std::string &)> &ready, std::string *err)
{
    /* SIGINT and SIGTERM are taken by sigwait below, in this thread only.
     * They are blocked before anything starts a thread (the session's
     * first picture may, and so do the server's), so that every thread
     * inherits the mask: a signal the kernel gave to a thread that had
     * not blocked it would end the process instead of stopping it. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Session session(setup);
    /* the shot must be readable before the URL is handed out */
    json first = session.state();
    if (first.contains("error")) {
        *err = first["error"];
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        return 1;
    }

    GatedServer svr(limits());
    configure(svr);
    int port = bind_loopback(svr, setup.port);
    if (port <= 0) {
        *err = "cannot listen on " + std::string(loopback) + ":" + std::to_string(setup.port) +
               " (is the port in use?)";
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        return 1;
    }
    const std::string token = new_token();
    const std::string host = std::string(loopback) + ":" + std::to_string(port);
    Routes routes{session, "/" + token};
    guard(svr, host, routes.base);
    route_page(svr, routes.base);
    route_api(svr, routes);
    svr.open_gate(host, routes.base);

    std::thread listener([&] { svr.listen_after_bind(); });
    ready("http://" + host + routes.base + "/");
    int sig = 0;
    sigwait(&stop_signals, &sig);
    svr.stop();
    listener.join();
    svr.close_gate();
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    return 0;
}

/* The gate (gate.h): reads each connection's request, whole and within
 * limits, on one thread, then hands it to a worker. */
#include "gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using Clock = std::chrono::steady_clock;

bool same_secret(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); i++) d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

namespace {

/* One client connection and what it has sent that is not yet served. */
struct Conn {
    int fd = -1;
    std::string ip;
    std::string buf;
    Clock::time_point since, deadline;
    int served = 0;
    bool continued = false; /* "100 Continue" sent for this request */
    bool closing = false;   /* refused: what it still sends is read and dropped until the deadline */
    size_t dropped = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

/* What the bytes of a connection are so far. */
struct Verdict {
    enum { more, ready, refuse } kind = more;
    int status = 0;
    std::string why;
    size_t need = 0;                   /* ready: the request's length, head and body */
    size_t expect_at = 0, expect_len = 0; /* an Expect line, taken out before serving */
    bool wants_body = false;
};

Verdict refused(int status, const std::string &why)
{
    Verdict v;
    v.kind = Verdict::refuse, v.status = status, v.why = why;
    return v;
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) b--;
    return s.substr(a, b - a);
}

const char *reason(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
    }
}

/* A request held whole in memory, for cpp-httplib to read; its answer goes
 * to the socket, all of it within the deadline. */
class HeldRequest : public httplib::Stream {
public:
    HeldRequest(Conn &c, size_t length, Clock::time_point deadline) : c_(c), length_(length), deadline_(deadline) {}
    bool is_readable() const override { return at_ < length_; }
    bool is_writable() const override { return wait_writable(); }
    ssize_t read(char *ptr, size_t size) override
    {
        size_t n = std::min(size, length_ - at_);
        memcpy(ptr, c_.buf.data() + at_, n);
        at_ += n;
        return (ssize_t)n;
    }
    ssize_t write(const char *ptr, size_t size) override
    {
        if (!wait_writable()) return -1;
        return send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { address(getpeername, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { address(getsockname, ip, port); }
    socket_t socket() const override { return c_.fd; }

private:
    bool wait_writable() const
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{c_.fd, POLLOUT, 0};
        return poll(&p, 1, (int)left) == 1 && (p.revents & POLLOUT);
    }
    void address(int (*name)(int, sockaddr *, socklen_t *), std::string &ip, int &port) const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        char text[INET_ADDRSTRLEN] = "";
        if (name(c_.fd, (sockaddr *)&a, &len) == 0 && a.sin_family == AF_INET) {
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            port = ntohs(a.sin_port);
        }
        ip = text;
    }
    Conn &c_;
    size_t length_, at_ = 0;
    Clock::time_point deadline_;
};

struct InlineQueue : httplib::TaskQueue {
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

struct Gate {
    GatedServer &server;
    const GateLimits limits;
    const std::string host, base;
    std::unique_ptr<httplib::ThreadPool> workers;
    std::thread reader;
    int wake[2] = {-1, -1};

    std::mutex lock; /* guards what follows */
    bool stopping = false;
    std::vector<ConnPtr> inbox; /* new connections and kept-alive ones given back */
    std::map<std::string, int> per_address;

    Gate(GatedServer &s, const GateLimits &l, const std::string &h, const std::string &b)
        : server(s), limits(l), host(h), base(b)
    {
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
        workers.reset(new httplib::ThreadPool((size_t)limits.workers));
        reader = std::thread([this] { run(); });
    }

    ~Gate()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            stopping = true;
        }
        poke();
        reader.join();
        workers->shutdown();
        std::lock_guard<std::mutex> g(lock);
        for (auto &c : inbox) drop_locked(*c);
        inbox.clear();
        close(wake[0]), close(wake[1]);
    }

    void poke()
    {
        char b = 0;
        (void)!::write(wake[1], &b, 1);
    }

    /* A connection the listener accepted. */
    void admit(int fd)
    {
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        char text[INET_ADDRSTRLEN] = "";
        if (getpeername(fd, (sockaddr *)&a, &len) == 0 && a.sin_family == AF_INET)
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        c->ip = text;
        c->since = Clock::now();
        c->deadline = c->since + std::chrono::seconds(limits.request_seconds);
        std::lock_guard<std::mutex> g(lock);
        /* the gate drops the address's oldest waiting connection past
         * per_address_max; this bounds what an address holds in all,
         * waiting, queued for the gate or served */
        if (stopping || per_address[c->ip] >= 2 * limits.per_address_max) {
            close(fd);
            return;
        }
        per_address[c->ip]++;
        inbox.push_back(c);
        poke();
    }

    void drop_locked(Conn &c)
    {
        if (c.fd < 0) return;
        close(c.fd);
        c.fd = -1;
        if (--per_address[c.ip] <= 0) per_address.erase(c.ip);
    }
    void drop(Conn &c)
    {
        std::lock_guard<std::mutex> g(lock);
        drop_locked(c);
    }

    /* A connection kept alive after its answer, for its next request. */
    void give_back(const ConnPtr &c)
    {
        std::lock_guard<std::mutex> g(lock);
        if (stopping) return drop_locked(*c);
        c->since = Clock::now();
        c->deadline = c->since + std::chrono::seconds(limits.request_seconds);
        c->continued = false;
        inbox.push_back(c);
        poke();
    }

    /* What the bytes so far are: more to come, a whole request, or refused. */
    Verdict examine(Conn &c) const
    {
        const std::string &b = c.buf;
        size_t eol = b.find('\n');
        if (eol == std::string::npos || eol + 1 > limits.request_line_max) {
            if (eol == std::string::npos && b.size() <= limits.request_line_max) return Verdict();
            return refused(414, "request line too long");
        }
        /* METHOD SP TARGET SP HTTP/1.x CRLF */
        std::string line = b.substr(0, eol + 1);
        size_t s1 = line.find(' '), s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
        if (eol == 0 || line[eol - 1] != '\r' || s1 == std::string::npos || s1 == 0 || s2 == std::string::npos ||
            s2 == s1 + 1 || line.find(' ', s2 + 1) != std::string::npos)
            return refused(400, "malformed request");
        std::string target = line.substr(s1 + 1, s2 - s1 - 1), version = line.substr(s2 + 1, eol - 1 - (s2 + 1));
        if (version != "HTTP/1.1" && version != "HTTP/1.0") return refused(400, "malformed request");
        if (!same_secret(target.substr(0, base.size()), base) ||
            (target.size() > base.size() && target[base.size()] != '/' && target[base.size()] != '?'))
            return refused(403, "forbidden: open the URL the command printed, with its token");

        Verdict v;
        size_t at = eol + 1, lines = 0, body = 0;
        bool seen_host = false, seen_length = false;
        for (;;) {
            size_t end = b.find('\n', at);
            size_t so_far = (end == std::string::npos ? b.size() : end + 1) - (eol + 1);
            if (so_far > limits.header_bytes_max) return refused(431, "request headers too large");
            if (end == std::string::npos) return Verdict();
            if (end == at + 1 && b[at] == '\r') {
                at = end + 1;
                break;
            }
            if (++lines > limits.header_lines_max) return refused(431, "too many request headers");
            std::string h = b.substr(at, end + 1 - at);
            size_t colon = h.find(':');
            std::string name = lower(trim(h.substr(0, colon))), value = colon == std::string::npos ? "" : trim(h.substr(colon + 1));
            if (name == "host") {
                if (!same_secret(value, host)) return refused(403, "forbidden: the Host header must be " + host);
                seen_host = true;
            } else if (name == "content-length") {
                if (seen_length || value.empty() || value.size() > 12 ||
                    value.find_first_not_of("0123456789") != std::string::npos)
                    return refused(400, "malformed request");
                seen_length = true;
                body = (size_t)std::stoull(value);
                if (body > limits.body_max) return refused(413, "request body too large (at most " + std::to_string(limits.body_max / 1024) + " KiB)");
            } else if (name == "transfer-encoding") {
                return refused(411, "a request body must come with its Content-Length");
            } else if (name == "expect" && lower(value) == "100-continue") {
                v.expect_at = at, v.expect_len = end + 1 - at;
            }
            at = end + 1;
        }
        if (!seen_host) return refused(403, "forbidden: the Host header must be " + host);
        v.need = at + body;
        v.wants_body = body > 0;
        v.kind = b.size() >= v.need ? Verdict::ready : Verdict::more;
        return v;
    }

    /* Answers a refused request and keeps reading (and dropping) what the
     * client still sends for a moment, so that closing does not reset the
     * connection before the client has read the answer. */
    void refuse(Conn &c, int status, const std::string &why)
    {
        std::string body = nlohmann::json{{"error", why}}.dump() + "\n";
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n\r\n" +
                            body;
        (void)!send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        shutdown(c.fd, SHUT_WR);
        c.closing = true;
        c.buf.clear();
        c.buf.shrink_to_fit();
        c.deadline = Clock::now() + std::chrono::seconds(1);
    }

    /* Serves a whole request on a worker, then keeps the connection or closes it. */
    void hand_over(const ConnPtr &c, Verdict v)
    {
        if (v.expect_len) {
            c->buf.erase(v.expect_at, v.expect_len);
            v.need -= v.expect_len;
        }
        workers->enqueue([this, c, v] {
            bool last = c->served + 1 >= limits.keep_alive_max, closed = false;
            HeldRequest strm(*c, v.need, Clock::now() + std::chrono::seconds(limits.response_seconds));
            bool ok = server.serve(strm, last, &closed);
            c->buf.erase(0, v.need);
            c->served++;
            if (!ok || closed || last) drop(*c);
            else give_back(c);
        });
    }

    /* Reads what a connection sent and acts on it; false when it is done with. */
    bool step(const ConnPtr &cp, bool readable, Clock::time_point now)
    {
        Conn &c = *cp;
        char chunk[16384];
        if (c.closing) {
            ssize_t n = readable ? recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT) : -1;
            if (n > 0) c.dropped += (size_t)n;
            bool gone = n == 0 || (n < 0 && readable && errno != EAGAIN && errno != EINTR);
            if (gone || now >= c.deadline || c.dropped > 256 * 1024) {
                drop(c);
                return false;
            }
            return true;
        }
        if (readable) {
            size_t cap = limits.request_line_max + limits.header_bytes_max + 2;
            Verdict sofar = examine(c);
            if (sofar.need) cap = sofar.need;
            size_t room = cap > c.buf.size() ? std::min(cap - c.buf.size(), sizeof chunk) : 0;
            if (room) {
                ssize_t n = recv(c.fd, chunk, room, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    drop(c);
                    return false;
                }
                if (n > 0) c.buf.append(chunk, (size_t)n);
            }
        }
        Verdict v = examine(c);
        if (v.kind == Verdict::ready) {
            hand_over(cp, v);
            return false;
        }
        if (v.kind == Verdict::refuse) {
            refuse(c, v.status, v.why);
            return true;
        }
        if (v.need && v.wants_body && v.expect_len && !c.continued) {
            const char go[] = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!send(c.fd, go, sizeof go - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            c.continued = true;
        }
        if (now >= c.deadline) {
            /* silent when nothing came: a connection opened ahead, or kept alive and not used */
            if (c.buf.empty()) {
                drop(c);
                return false;
            }
            refuse(c, 408, "request not received in time (a request has " + std::to_string(limits.request_seconds) +
                               " s to arrive whole)");
        }
        return true;
    }

    static int waiting_from(const std::vector<ConnPtr> &waiting, const std::string &ip)
    {
        int n = 0;
        for (auto &c : waiting) n += c->ip == ip;
        return n;
    }

    /* Drops the connection that has waited longest (from `ip`, when given). */
    bool drop_oldest(std::vector<ConnPtr> &waiting, const std::string &ip)
    {
        auto oldest = waiting.end();
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if ((ip.empty() || (*it)->ip == ip) && (oldest == waiting.end() || (*it)->since < (*oldest)->since))
                oldest = it;
        if (oldest == waiting.end()) return false;
        drop(**oldest);
        waiting.erase(oldest);
        return true;
    }

    void run()
    {
        std::vector<ConnPtr> waiting;
        std::vector<pollfd> fds;
        for (;;) {
            std::vector<ConnPtr> fresh;
            {
                std::lock_guard<std::mutex> g(lock);
                if (stopping) break;
                fresh.swap(inbox);
            }
            auto now = Clock::now();
            for (auto &c : fresh)
                if (step(c, false, now)) waiting.push_back(c);
            /* too many from one address, or too many waiting: the one that
             * has waited longest goes, so a client that sends its request
             * whole always gets in */
            for (auto &c : fresh)
                while (waiting_from(waiting, c->ip) > limits.per_address_max && drop_oldest(waiting, c->ip)) {
                }
            while (waiting.size() > limits.pending_max && drop_oldest(waiting, "")) {
            }
            fds.assign(1, pollfd{wake[0], POLLIN, 0});
            Clock::time_point first = now + std::chrono::seconds(60);
            for (auto &c : waiting) {
                fds.push_back(pollfd{c->fd, POLLIN, 0});
                first = std::min(first, c->deadline);
            }
            long ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count() + 1;
            poll(fds.data(), fds.size(), (int)std::max(0L, ms));
            if (fds[0].revents) {
                char b[64];
                while (::read(wake[0], b, sizeof b) > 0) {
                }
            }
            now = Clock::now();
            std::vector<ConnPtr> still;
            for (size_t i = 0; i < waiting.size(); i++)
                if (step(waiting[i], fds[i + 1].revents != 0, now)) still.push_back(waiting[i]);
            waiting.swap(still);
        }
        for (auto &c : waiting) drop(*c);
    }
};

GatedServer::GatedServer(const GateLimits &limits) : limits_(limits)
{
    /* the listener hands each connection to the gate at once */
    new_task_queue = [] { return new InlineQueue(); };
}

GatedServer::~GatedServer() { close_gate(); }

void GatedServer::open_gate(const std::string &host, const std::string &base)
{
    gate_.reset(new Gate(*this, limits_, host, base));
}

void GatedServer::close_gate() { gate_.reset(); }

bool GatedServer::process_and_close_socket(socket_t sock)
{
    if (gate_) gate_->admit(sock);
    else close(sock);
    return true;
}

bool GatedServer::serve(httplib::Stream &strm, bool last, bool *closed)
{
    return process_request(strm, last, *closed, nullptr);
}

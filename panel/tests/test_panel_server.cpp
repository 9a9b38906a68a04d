/* The tuning panel's server, started for real (`chromasieve tune` on a
 * free loopback port) and driven over HTTP: what it renders is what
 * `chromasieve key` writes, its preset and command line key the shot to
 * the same bits, and every kind of bad or hostile request gets a clear
 * 4xx while the server goes on. Each test stops its server. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"

// Starts the real program as a child process, reads the URL it prints, and sends it requests
// either through an HTTP client or as raw bytes on a socket. Panel owns the child and its two
// pipes, and the fixture wraps it with a fresh sample shot for each test. A typical test opens the
// panel, posts settings, saves the pictures that come back and compares their RGB bytes with files
// written by the command-line tool. Most tests end by stopping the child and checking its exit
// status; the destructor stops one that is still running.
extern char **environ;

namespace {

using nlohmann::json;

/* A running `chromasieve tune`, stopped with SIGINT when it goes. */
struct Panel {
    // Stays at -1 while there is no child to signal; stop() puts it back, so the destructor's own
    // call after an explicit stop does nothing.
    pid_t pid = -1;
    // The reading ends of the child's standard output and standard error. They stay open after
    // stop(), so a test can still read the last messages.
    int out = -1, err = -1;
    std::string url, base, host;
    int port = 0;

    bool start(const std::string &dir, const std::vector<std::string> &args, std::string *why)
    {
        /* the pipes of a server started before */
        if (out >= 0) close(out), out = -1;
        if (err >= 0) close(err), err = -1;
        int po[2], pe[2];
        if (pipe(po) || pipe(pe)) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child the writing ends become descriptors 1 and 2, and its copies of the reading
        // ends are closed below, so that the test is their sole reader.
        posix_spawn_file_actions_adddup2(&fa, po[1], 1);
        posix_spawn_file_actions_adddup2(&fa, pe[1], 2);
        posix_spawn_file_actions_addclose(&fa, po[0]);
        posix_spawn_file_actions_addclose(&fa, pe[0]);
        std::vector<std::string> words = {CLI_EXE, "tune"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // argv points into the strings of words, so words must not be changed or go away before
        // the spawn.
        for (auto &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        std::string cwd = dir;
        /* the shot's names are relative to the test's folder */
        char old[4096];
        if (!getcwd(old, sizeof old) || chdir(cwd.c_str()) != 0) return false;
        // The child inherits the folder current at this moment. The folder belongs to the whole
        // test process, which is why it is changed just before the call and put back right after.
        int rc = posix_spawn(&pid, CLI_EXE, &fa, nullptr, argv.data(), environ);
        if (chdir(old) != 0) return false;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up the writing ends. While it held them, a read would wait for ever
        // after a child that exited without printing, instead of seeing the end of the output.
        close(po[1]), close(pe[1]);
        out = po[0], err = pe[0];
        // Tested after the pipes have been stored, so that a failed spawn still has them closed by
        // the destructor or the next start.
        if (rc != 0) return false;
        /* the first line says where it listens */
        std::string line;
        char c;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (read(out, &c, 1) == 1 && c != '\n' && std::chrono::steady_clock::now() < until) line += c;
        size_t at = line.find("http://");
        // No URL means the child ended or printed something else. What it wrote on both streams
        // becomes the reason shown by open().
        if (at == std::string::npos) {
            *why = line + rest_of_err();
            return false;
        }
        // The URL ends at the first space after it, or at the end of the line when there is none.
        url = line.substr(at, line.find(' ', at) - at);
        host = url.substr(7, url.find('/', 7) - 7);
        port = atoi(host.substr(host.find(':') + 1).c_str());
        base = url.substr(url.find('/', 7)); /* "/TOKEN/" */
        return true;
    }
    // Returns what is waiting in the pipe at this moment. After stop() that is everything left,
    // while from a running server it may be only part of a message.
    std::string rest_of_err()
    {
        std::string s;
        char buf[4096];
        ssize_t n;
        // Without this the loop would wait for more from a server that is still running; with it,
        // an empty pipe ends the loop. The pipe stays non-blocking afterwards.
        fcntl(err, F_SETFL, O_NONBLOCK);
        while ((n = read(err, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
        return s;
    }
    /* SIGINT, then the exit status (-1 when it did not exit normally within 10 s) */
    int stop()
    {
        if (pid <= 0) return -1;
        kill(pid, SIGINT);
        int st = 0;
        // A thousand polls with 10 ms of sleep between them make the 10 seconds.
        for (int i = 0; i < 1000; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                // A child ended by a signal also counts as -1, so comparing with 0 accepts nothing
                // but a normal exit with status 0.
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        // Collects the killed child, so no zombie is left behind for the tests that follow.
        waitpid(pid, &st, 0);
        pid = -1;
        return -1;
    }
    ~Panel()
    {
        // Comes before the pipes are closed, so the server can still write its last messages while
        // it shuts down.
        stop();
        if (out >= 0) close(out);
        if (err >= 0) close(err);
    }
    httplib::Client client() const
    {
        // Made anew for each call, so threads can use one Panel at the same time without sharing a
        // connection. Address and port are those of the printed URL, and so the Host header
        // matches it.
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(30, 0);
        return c;
    }
};

/* A connection to the server on loopback, or -1. */
int connect_to(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

/* Sends raw bytes and returns the reply's status line. */
std::string raw(int port, const std::string &request)
{
    int s = connect_to(port);
    if (s < 0) return "no connection";
    /* one request per connection: the server closes it after replying */
    std::string req = request;
    size_t eol = req.find("\r\n");
    if (eol != std::string::npos && req.compare(eol, 4, "\r\n\r\n") != 0) req.insert(eol + 2, "Connection: close\r\n");
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!write(s, req.data(), req.size());
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0) reply.append(buf, (size_t)n);
    close(s);
    return reply.substr(0, reply.find("\r\n"));
}


/* The resident memory of a process, in KiB (VmRSS), or -1. */
long resident_kib(pid_t pid)
{
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

/* RGB bytes of an image file, for comparing with what the server sent. */
std::vector<unsigned char> rgb_of(const std::string &path, int *sx = nullptr, int *sy = nullptr)
{
    std::vector<unsigned char> px;
    auto in = OIIO::ImageInput::open(path);
    // An unreadable file gives an empty vector. Two of those compare equal, so a comparison needs
    // a size check on one side to mean anything.
    if (!in) return px;
    OIIO::ImageSpec header;
    in->seek_subimage(0, 0, header);
    if (sx) *sx = header.width;
    if (sy) *sy = header.height;
    px.resize((size_t)3 * header.width * header.height);
    // Channels 0 up to but not including 3 are read and converted to 8 bits, so alpha plays no
    // part in the comparisons.
    in->read_image(0, 0, 0, 3, OIIO::TypeDesc::UINT8, px.data());
    return px;
}

// gtest makes a new object for each test, so each has its own Panel. Nothing is started in SetUp,
// because the tests need different arguments; they call open() themselves.
class PanelServer : public CliTest {
protected:
    Panel panel;
    void SetUp() override
    {
        CliTest::SetUp();
        // The tests rely on this size: the buffer length of 3 x 320 x 180 bytes and the pixel
        // offsets of 320 to a row come from it.
        ASSERT_EQ(sh("chromasieve sample -o shot.png --size 320x180 --light shadow").status, 0);
    }
    void open(const std::vector<std::string> &args = {"shot.png"})
    {
        std::string why;
        // ASSERT_TRUE can be used only in a function returning void, so open() reports a failed
        // start itself and returns nothing.
        ASSERT_TRUE(panel.start(dir, args, &why)) << why;
    }
    /* GET or POST through a client that names the server as printed */
    httplib::Result get(const std::string &path)
    {
        auto c = panel.client();
        // base ends in a slash and already carries the token, so paths are given without a leading
        // slash, as in api/state.
        return c.Get((panel.base + path).c_str());
    }
    httplib::Result post(const std::string &path, const std::string &body, const char *type = "text/plain")
    {
        auto c = panel.client();
        return c.Post((panel.base + path).c_str(), body, type);
    }
    std::string save(const std::string &name, const std::string &data)
    {
        spit(at(name), data);
        return at(name);
    }
};

TEST_F(PanelServer, RendersWhatKeyWrites)
{
    open();
    auto r = post("api/set", "uclip=0.47\nvclip=0.43\nymin=0.05\nbleed=spill\ntgfact=0.4\n");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto png = get("api/render?frame=1");
    ASSERT_TRUE(png);
    ASSERT_EQ(png->status, 200) << png->body;
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
    EXPECT_FALSE(png->get_header_value("X-Render-Ms").empty());
    save("panel.png", png->body);
    // The same five settings as posted above. --opaque matches the panel, whose picture is sent
    // without alpha.
    Outcome k = sh("chromasieve key shot.png -o ref.png --opaque -q --set uclip=0.47 --set vclip=0.43 --set ymin=0.05 "
                   "--set bleed=spill --set tgfact=0.4");
    ASSERT_EQ(k.status, 0) << k.err;
    std::vector<unsigned char> shown = rgb_of(at("panel.png")), ref = rgb_of(at("ref.png"));
    // Checks the size before the comparison, because two files that failed to open would both give
    // empty vectors and pass as equal.
    ASSERT_EQ(shown.size(), (size_t)3 * 320 * 180);
    EXPECT_TRUE(shown == ref) << "the panel's picture differs from chromasieve key's";

    /* the preset, keyed by the command, gives the same bits */
    auto preset = get("api/preset");
    ASSERT_EQ(preset->status, 200);
    EXPECT_NE(preset->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
    save("tuned.txt", preset->body);
    ASSERT_EQ(sh("chromasieve key shot.png --params tuned.txt -o from-preset.png --opaque -q").status, 0);
    EXPECT_TRUE(rgb_of(at("from-preset.png")) == shown);

    /* and so does the command line it shows, run as it stands */
    auto cmd = get("api/command");
    ASSERT_EQ(cmd->status, 200);
    // Thirty characters reach just into the output name, enough to show that the shot and -o come
    // first and are not quoted.
    EXPECT_EQ(cmd->body.compare(0, 30, "chromasieve key shot.png -o ke"), 0) << cmd->body;
    EXPECT_NE(cmd->body.find("--set uclip=0.47"), std::string::npos) << cmd->body;
    // The last character is the newline that ends the reply; it is cut off so that more options
    // can follow on the same line. The command names its own output, keyed.png.
    ASSERT_EQ(sh(cmd->body.substr(0, cmd->body.size() - 1) + " --opaque -q").status, 0) << cmd->body;
    EXPECT_TRUE(rgb_of(at("keyed.png")) == shown);

    /* a reduced view is the mean of 2x2 pixels */
    auto half = get("api/render?frame=1&scale=2");
    ASSERT_EQ(half->status, 200);
    save("half.png", half->body);
    int hx = 0, hy = 0;
    std::vector<unsigned char> h = rgb_of(at("half.png"), &hx, &hy);
    EXPECT_EQ(hx, 160);
    EXPECT_EQ(hy, 90);
    // The red values of the top left 2x2 block: offsets 0 and 3 are in the first row, 960 and 963
    // right below them.
    unsigned sum = shown[0] + shown[3] + shown[3 * 320] + shown[3 * 321];
    // Adding 2 before dividing by 4 is the same rounding that to_rgb() uses, so the match has to
    // be exact.
    EXPECT_EQ(h[0], (sum + 2) / 4);
    EXPECT_EQ(panel.stop(), 0);
}

/* A clip's frames scrub as a pattern's do: the panel shows frame N of the
 * clip as `chromasieve key` keys it. */
TEST_F(PanelServer, ScrubsAClip)
{
    ASSERT_EQ(sh("chromasieve sample -o clip.mkv --frames 1-3 --size 320x180").status, 0);
    open({"clip.mkv"});
    auto state = get("api/state");
    ASSERT_TRUE(state);
    EXPECT_NE(state->body.find("\"last\":3"), std::string::npos) << state->body.substr(0, 200);
    auto png = get("api/render?frame=2");
    ASSERT_TRUE(png);
    ASSERT_EQ(png->status, 200) << png->body;
    save("panel.png", png->body);
    Outcome k = sh("chromasieve key clip.mkv -o ref.%04d.png --frames 2 --opaque -q");
    ASSERT_EQ(k.status, 0) << k.err;
    EXPECT_TRUE(rgb_of(at("panel.png")) == rgb_of(at("ref.0002.png")));
    EXPECT_EQ(panel.stop(), 0);
}

/* The refine switch: with it on, the preview is `chromasieve key --refine`'s
 * output for the same frame and settings, bit for bit, over nothing and
 * over a background image; the preset and the command line carry it. */
TEST_F(PanelServer, RefineSwitchRendersWhatKeyRefineWrites)
{
    // The plate has the shot's size because the session refuses a background of another size.
    ASSERT_EQ(sh("chromasieve sample -o plate.png --size 320x180 --backing blue --light even").status, 0);
    const struct {
        const char *name;
        std::vector<std::string> panel_args;
        const char *key_args;
    } setups[] = {
        {"over nothing", {"shot.png"}, ""},
        {"over a background", {"shot.png", "--background", "plate.png"}, " --background plate.png"},
    };
    const std::string box = " --set uclip=0.47 --set vclip=0.43 --set ymin=0.05";
    for (const auto &c : setups) {
        SCOPED_TRACE(c.name);
        open(c.panel_args);
        // Taken before anything is set and kept until the end of the round, where the restored
        // settings must give it back.
        auto hard = get("api/render");
        ASSERT_EQ(hard->status, 200) << hard->body;
        save("hard.png", hard->body);

        auto r = post("api/set", "uclip=0.47\nvclip=0.43\nymin=0.05\nrefine=radius=3,eps=0.002,reach=6\n");
        ASSERT_EQ(r->status, 200) << r->body;
        json st = json::parse(r->body);
        EXPECT_EQ(st["refine"]["on"], true);
        EXPECT_EQ(st["refine"]["radius"], 3);
        // Compared as an exact decimal, which holds because state() reads eps back from its text
        // and does not widen the stored float.
        EXPECT_EQ(st["refine"]["eps"], 0.002);
        EXPECT_EQ(st["refine"]["reach"], 6);
        EXPECT_EQ(st["refine"]["applies"], true);
        auto png = get("api/render");
        ASSERT_EQ(png->status, 200) << png->body;
        save("panel.png", png->body);
        Outcome k = sh(std::string("chromasieve key shot.png -o ref.png --opaque -q") + c.key_args + box +
                       " --refine=radius=3,eps=0.002,reach=6");
        ASSERT_EQ(k.status, 0) << k.err;
        std::vector<unsigned char> shown = rgb_of(at("panel.png"));
        // As before, the size is checked so that the equality below cannot pass on two empty
        // vectors.
        ASSERT_EQ(shown.size(), (size_t)3 * 320 * 180);
        EXPECT_TRUE(shown == rgb_of(at("ref.png"))) << "the refined preview differs from chromasieve key --refine's";
        /* the same box without the switch keys differently: the switch acts */
        Outcome h = sh(std::string("chromasieve key shot.png -o box.png --opaque -q") + c.key_args + box);
        ASSERT_EQ(h.status, 0) << h.err;
        // A control for the test itself: if refining changed nothing, the equality above would
        // hold even with a switch that did not work.
        EXPECT_FALSE(shown == rgb_of(at("box.png")));

        auto preset = get("api/preset");
        // The newline in front and the space behind pin the setting to the start of a line and to
        // exactly these values, so that reach=60 would not match.
        EXPECT_NE(preset->body.find("\nrefine=radius=3,eps=0.002,reach=6 "), std::string::npos) << preset->body;
        save("tuned.txt", preset->body);
        Outcome p = sh(std::string("chromasieve key shot.png --params tuned.txt -o from-preset.png --opaque -q") +
                       c.key_args);
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(rgb_of(at("from-preset.png")) == shown);
        auto cmd = get("api/command");
        // The newline right after it shows that the refinement is the last option of the command
        // line.
        EXPECT_NE(cmd->body.find(" --refine=radius=3,eps=0.002,reach=6\n"), std::string::npos) << cmd->body;
        ASSERT_EQ(sh(cmd->body.substr(0, cmd->body.size() - 1) + " --opaque -q").status, 0) << cmd->body;
        EXPECT_TRUE(rgb_of(at("keyed.png")) == shown);

        /* another display is a picture of the hard key, refined or not */
        r = post("api/set", "showchannel=selection\n");
        // Here the switch is still on but has no effect, and the page has to be told the two
        // apart.
        EXPECT_EQ(json::parse(r->body)["refine"]["applies"], false);
        auto sel = get("api/render");
        save("sel.png", sel->body);
        // The reference is made without --refine, so a panel that refined this display as well
        // would differ from it.
        ASSERT_EQ(sh(std::string("chromasieve key shot.png -o sel-ref.png --opaque -q") + c.key_args + box +
                     " --set showchannel=selection")
                      .status,
                  0);
        EXPECT_TRUE(rgb_of(at("sel.png")) == rgb_of(at("sel-ref.png")));

        /* off again: the hard key, and nothing of it in what leaves */
        r = post("api/set", "showchannel=composite\nrefine=off\nuclip=0.5\nvclip=0.5\nymin=0.1\n");
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(json::parse(r->body)["refine"]["on"], false);
        auto off = get("api/render");
        // Compares the PNG files byte for byte. The three numbers posted above must therefore be
        // the program's defaults, since hard was rendered before anything was set, and they have
        // to change along with those defaults.
        EXPECT_TRUE(off->body == hard->body);
        EXPECT_EQ(get("api/preset")->body.find("refine="), std::string::npos);
        EXPECT_EQ(get("api/command")->body.find("--refine"), std::string::npos);
        EXPECT_EQ(panel.stop(), 0);
    }
}

/* A preset's refine line starts the panel with the switch on; a bad one
 * is refused with its line. */
TEST_F(PanelServer, PresetStartsTheRefineSwitch)
{
    // The remark behind the value checks that a comment on a refine line is cut off before the
    // value is read.
    spit(at("on.txt"), "ymin=0.05\nrefine=radius=4 # softer\n");
    open({"shot.png", "--params", "on.txt"});
    json st = json::parse(get("api/state")->body);
    EXPECT_EQ(st["refine"]["on"], true);
    EXPECT_EQ(st["refine"]["radius"], 4);
    // The preset gives a radius and nothing else, so this is the default eps.
    EXPECT_EQ(st["refine"]["eps"], 0.001);
    auto r = post("api/set", "refine=radius=0\n");
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find("request:1: --refine radius=0: expected"), std::string::npos) << r->body;
    // The refused line must leave the radius at the preset's 4, neither 0 nor a default.
    EXPECT_EQ(json::parse(get("api/state")->body)["refine"]["radius"], 4);
    EXPECT_EQ(panel.stop(), 0);
}

TEST_F(PanelServer, PicksTheBoxAndReadsPixels)
{
    open();
    /* the top left corner is backing, the face is not */
    auto p = get("api/pixel?x=5&y=5");
    ASSERT_EQ(p->status, 200) << p->body;
    json j = json::parse(p->body);
    // This runs with the default box, before any suggestion. A removed pixel breaks no bound, so
    // the list of reasons has to be empty as well.
    EXPECT_EQ(j["kept"], false) << p->body;
    EXPECT_TRUE(j["fails"].empty());
    auto face = get("api/pixel?x=140&y=68");
    json f = json::parse(face->body);
    EXPECT_EQ(f["kept"], true) << face->body;
    // The reason has to name V, so the face is kept because of its colour and not only its
    // brightness.
    EXPECT_NE(f["fails"].dump().find("V "), std::string::npos) << face->body;

    // Regions are x, y, width and height, so the first covers columns 2 to 61 and rows 2 to 41,
    // the same pixels the loop below visits.
    auto s = post("api/suggest", R"({"frame": 1, "regions": [[2, 2, 60, 40], [250, 120, 60, 50]]})", "application/json");
    ASSERT_EQ(s->status, 200) << s->body;
    json sg = json::parse(s->body);
    EXPECT_EQ(sg["found"], true);
    /* the box is applied: the state and the preset carry it */
    std::string uclip = sg["set"][2];
    auto preset = get("api/preset");
    EXPECT_NE(preset->body.find(uclip), std::string::npos) << uclip << "\n" << preset->body;
    auto png = get("api/render");
    save("k.png", png->body);
    std::vector<unsigned char> k = rgb_of(at("k.png"));
    // Red and green are joined with a bitwise or, which is 0 only when both are 0. One pixel of
    // the chosen region left standing is enough to fail.
    for (int y = 2; y < 42; y++)
        for (int x = 2; x < 62; x++)
            ASSERT_EQ(k[3 * ((size_t)y * 320 + x)] | k[3 * ((size_t)y * 320 + x) + 1], 0) << x << "," << y;
    /* the U/V picture */
    auto h = get("api/histogram");
    ASSERT_EQ(h->status, 200);
    save("h.png", h->body);
    int hx = 0, hy = 0;
    rgb_of(at("h.png"), &hx, &hy);
    EXPECT_EQ(hx, 256);
    EXPECT_EQ(hy, 256);
}

/* The auto button: the flags auto_key finds on the frame, applied (the
 * box onto the block, the soft matte at its grain as the refinement), and
 * the preview, the preset and the command line key as `chromasieve key`
 * with those flags does, bit for bit. */
TEST_F(PanelServer, AutoAppliesTheFlagsAutoKeyFinds)
{
    open();
    auto r = post("api/auto", R"({"frame": 1})", "application/json");
    ASSERT_EQ(r->status, 200) << r->body;
    json j = json::parse(r->body);
    Rgba8 shot = read8(at("shot.png"));
    Picture frame;
    frame.sx = shot.sx, frame.sy = shot.sy, frame.bytes = shot.px;
    AutoKey want;
    std::string err;
    ASSERT_TRUE(auto_key(&plugin(), frame, &want, &err)) << err;
    const std::string line = auto_key_line(want);
    EXPECT_EQ(j["line"], line);
    json refine = j["state"]["refine"];
    EXPECT_EQ(refine["on"], true);
    EXPECT_EQ(refine["soft"], true);
    EXPECT_EQ((float)refine["grain"].get<double>(), want.refine.grain);
    EXPECT_EQ(refine["applies"], true);
    /* the guided filter's settings are held beside it, as they were */
    EXPECT_EQ(refine["eps"], 0.001);
    EXPECT_EQ(refine["radius"], 2);

    auto png = get("api/render");
    ASSERT_EQ(png->status, 200) << png->body;
    save("panel.png", png->body);
    Outcome k = sh("chromasieve key shot.png -o ref.png --opaque -q " + line);
    ASSERT_EQ(k.status, 0) << k.err;
    std::vector<unsigned char> shown = rgb_of(at("panel.png"));
    EXPECT_TRUE(shown == rgb_of(at("ref.png"))) << "the panel's picture differs from chromasieve key " << line;
    save("tuned.txt", get("api/preset")->body);
    ASSERT_EQ(sh("chromasieve key shot.png --params tuned.txt -o from-preset.png --opaque -q").status, 0);
    EXPECT_TRUE(rgb_of(at("from-preset.png")) == shown);
    std::string cmd = get("api/command")->body;
    EXPECT_NE(cmd.find(want.flags.back()), std::string::npos) << cmd;
    ASSERT_EQ(sh(cmd.substr(0, cmd.size() - 1) + " --opaque -q").status, 0) << cmd;
    EXPECT_TRUE(rgb_of(at("keyed.png")) == shown);
    EXPECT_EQ(panel.stop(), 0);
}

/* Requests without the token or naming the server otherwise get 403;
 * malformed ones, unknown or out-of-range parameters and paths out of
 * the page get a 4xx that says why; the server answers afterwards. */
TEST_F(PanelServer, RefusesWhatItShould)
{
    open();
    std::string tok = panel.base.substr(1, panel.base.size() - 2);
    std::string other = tok;
    other[0] = other[0] == 'a' ? 'b' : 'a';
    const struct {
        std::string request;
        const char *status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: " + panel.host + "\r\n\r\n", "403"},
        {"GET /" + other + "/api/state HTTP/1.1\r\nHost: " + panel.host + "\r\n\r\n", "403"},
        {"GET /" + tok + "x/api/state HTTP/1.1\r\nHost: " + panel.host + "\r\n\r\n", "403"},
        {"GET /api/state?t=" + tok + " HTTP/1.1\r\nHost: " + panel.host + "\r\n\r\n", "403"},
        {"GET " + panel.base + "api/state HTTP/1.1\r\nHost: localhost:" + std::to_string(panel.port) + "\r\n\r\n", "403"},
        {"GET " + panel.base + "api/state HTTP/1.1\r\nHost: attacker.example\r\n\r\n", "403"},
        {"GET " + panel.base + "api/state HTTP/1.1\r\n\r\n", "403"},
        {"GET " + panel.base + "../../etc/passwd HTTP/1.1\r\nHost: " + panel.host + "\r\n\r\n", "400"},
        {"GET " + panel.base + "%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: " + panel.host + "\r\n\r\n", "400"},
        {"GET " + panel.base + "panel.js/../index.html HTTP/1.1\r\nHost: " + panel.host + "\r\n\r\n", "400"},
        {"GET " + panel.base + "etc/passwd HTTP/1.1\r\nHost: " + panel.host + "\r\n\r\n", "404"},
        {"BLAH\r\n\r\n", "400"},
        {"GET " + panel.base + "api/state HTTP/9.9\r\nHost: " + panel.host + "\r\n\r\n", "400"},
        {"POST " + panel.base + "api/set HTTP/1.1\r\nHost: " + panel.host + "\r\nContent-Length: 10485760\r\n\r\nymin=0.2\n",
         "413"},
    };
    for (const auto &c : cases) {
        std::string status = raw(panel.port, c.request);
        EXPECT_NE(status.find(std::string(" ") + c.status + " "), std::string::npos)
            << c.request.substr(0, 80) << " -> " << status;
    }
    const struct {
        bool post;
        std::string path, body;
        int status;
        const char *says;
    } api[] = {
        {true, "api/set", "nosuch=1\n", 400, "nosuch"},
        {true, "api/set", "ymin=2\n", 400, "ymin"},
        {true, "api/set", "ymin=abc\n", 400, "ymin"},
        {true, "api/set", "showchannel=7\n", 400, "showchannel"},
        {true, "api/set", "uclip\n", 400, "request:1"},
        /* a zero byte refused as --params refuses it, not read up to */
        {true, "api/set", std::string("ymin=0.25\0garbage\n", 18), 400,
         "request:1: a zero byte: a preset is text, one NAME=VALUE a line"},
        {false, "api/render?frame=99", "", 400, "frame=99"},
        {false, "api/render?scale=3", "", 400, "scale"},
        {false, "api/render?bogus=1", "", 400, "unknown query parameter 'bogus'"},
        {false, "api/pixel?x=9999&y=0", "", 400, "outside"},
        {false, "api/pixel?x=1", "", 400, "missing query parameter 'y'"},
        {false, "api/pixel?x=-1&y=0", "", 400, "x=-1"},
        {true, "api/suggest", "{", 400, "JSON"},
        {true, "api/suggest", R"({"regions": [[1, 2, 3]]})", 400, "[x, y, w, h]"},
        {true, "api/suggest", R"({"regions": [[1, 2, 0, 4]]})", 400, "above 0"},
        {true, "api/suggest", R"({"regions": [[1000, 1000, 5, 5]]})", 400, "outside"},
        {true, "api/suggest", R"({"frame": 2})", 400, "frame"},
        {true, "api/suggest", R"({"colour": 2})", 400, "unknown field 'colour'"},
        {true, "api/auto", R"({"frame": 2})", 400, "frame"},
        {true, "api/auto", R"({"regions": []})", 400, "unknown field 'regions'"},
        {false, "api/nothing", "", 404, "not found"},
    };
    for (const auto &c : api) {
        auto r = c.post ? post(c.path, c.body) : get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.body << ": " << r->body;
        EXPECT_NE(r->body.find(c.says), std::string::npos) << c.path << " " << c.body << ": " << r->body;
    }
    /* nothing of the refused settings stuck */
    auto state = get("api/state");
    ASSERT_EQ(state->status, 200);
    json s = json::parse(state->body);
    EXPECT_EQ(s["rows"][2]["value"], "0.1");
    EXPECT_EQ(panel.stop(), 0);
}

/* Many picture requests at once: each is answered, with the picture or
 * with 429, and the server answers the next request as usual. */
TEST_F(PanelServer, ManyRequestsAtOnce)
{
    // The large picture makes each render slow enough for the 40 requests to pile up; with the
    // small shot they might be served one after another and none turned away.
    ASSERT_EQ(sh("chromasieve sample -o big.png --size 1920x1080").status, 0);
    open({"big.png"});
    // Atomic because the threads add to them at the same time. A missing reply or another status
    // goes into other, which must stay at 0.
    std::atomic<int> ok{0}, busy{0}, other{0};
    std::vector<std::thread> t;
    for (int i = 0; i < 40; i++)
        t.emplace_back([&] {
            auto r = get("api/render");
            if (r && r->status == 200) ok++;
            else if (r && r->status == 429) busy++;
            else other++;
        });
    // The threads use these counters and the fixture by reference, so they must be finished before
    // the counts are read and the test goes on.
    for (auto &th : t) th.join();
    EXPECT_EQ(other, 0);
    EXPECT_GT(ok, 0);
    EXPECT_GT(busy, 0);
    EXPECT_EQ(ok + busy, 40);
    auto r = get("api/state");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(panel.stop(), 0);
}

/* A flood of header lines on one connection is answered 431 from the
 * first few KiB: the server does not read it into memory, and goes on. */
TEST_F(PanelServer, HeaderFloodIsRefusedUnread)
{
    open();
    ASSERT_EQ(get("api/state")->status, 200);
    long before = resident_kib(panel.pid);
    int s = connect_to(panel.port);
    ASSERT_GE(s, 0);
    std::string reply;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, (size_t)n);
    });
    std::string head = "GET " + panel.base + "api/state HTTP/1.1\r\nHost: " + panel.host + "\r\n";
    std::string line = "X-Fill: " + std::string(8000, 'a') + "\r\n";
    bool sent = send(s, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    /* 20,000 lines of 8 KB, 160 MB, until the server stops taking them */
    for (int i = 0; sent && i < 20000; i++) sent = send(s, line.data(), line.size(), MSG_NOSIGNAL) > 0;
    if (sent) send(s, "\r\n", 2, MSG_NOSIGNAL);
    shutdown(s, SHUT_WR);
    reader.join();
    close(s);
    EXPECT_EQ(reply.compare(0, 13, "HTTP/1.1 431 "), 0) << reply.substr(0, 200);
    long after = resident_kib(panel.pid);
    EXPECT_LT(after - before, 32 * 1024) << before << " KiB before, " << after << " KiB after";
    EXPECT_EQ(get("api/state")->status, 200);
    EXPECT_EQ(panel.stop(), 0);
}

/* Twice as many clients as the server has threads, each sending its
 * head a line a second: the user's request is answered at once all the
 * same, and each slow client is cut off with 408 within seconds. */
TEST_F(PanelServer, SlowClientsDoNotHoldTheServer)
{
    open();
    const int slow = 16;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<double> cut(slow, -1);
    std::vector<std::string> said(slow);
    std::vector<std::thread> t;
    for (int i = 0; i < slow; i++)
        t.emplace_back([&, i] {
            int s = connect_to(panel.port);
            if (s < 0) return;
            std::string head = "GET " + panel.base + "api/state HTTP/1.1\r\nHost: " + panel.host + "\r\n";
            bool on = send(s, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            while (on && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(8)) {
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 1000) == 1) {
                    char buf[512];
                    ssize_t n = recv(s, buf, sizeof buf, 0);
                    if (n > 0) said[i].assign(buf, (size_t)n);
                    cut[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                    break;
                }
                on = send(s, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) > 0;
            }
            close(s);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    httplib::Client c("127.0.0.1", panel.port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    auto asked = std::chrono::steady_clock::now();
    auto r = c.Get((panel.base + "api/state").c_str());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_TRUE(r && r->status == 200) << "the user's request was not answered";
    EXPECT_LT(took, 2.0) << "the user's request waited behind the slow clients";
    for (auto &th : t) th.join();
    for (int i = 0; i < slow; i++) {
        EXPECT_GT(cut[i], 0) << "slow client " << i << " was never cut off";
        EXPECT_LT(cut[i], 7.0) << i;
        EXPECT_EQ(said[i].compare(0, 13, "HTTP/1.1 408 "), 0) << said[i];
    }
    EXPECT_EQ(panel.stop(), 0);
}

TEST_F(PanelServer, StopsCleanlyOnCtrlC)
{
    open();
    ASSERT_EQ(get("api/state")->status, 200);
    EXPECT_EQ(panel.stop(), 0);
    // Read after stop(), when the process has ended and its last message is already in the pipe.
    EXPECT_NE(panel.rest_of_err().find("chromasieve tune: stopped"), std::string::npos);
    // The port number remains in panel after the stop, so this shows that the listening socket is
    // gone too.
    EXPECT_EQ(raw(panel.port, "GET / HTTP/1.1\r\n\r\n"), "no connection");
}

/* A plug-in whose buffer the host refused copies the frame through
 * unkeyed: the panel shows no picture for that frame, it says why. */
TEST_F(PanelServer, FrameThePluginCouldNotKeyIsNotShown)
{
    // Both frames are copies of one picture, so a different answer for the second comes from the
    // plug-in and not from the image.
    ASSERT_EQ(sh("cp shot.png s.0001.png && cp shot.png s.0002.png").status, 0);
    open({"s.%04d.png", "--frames", "1-2", "--plugin", FAKE_REFUSED});
    auto one = get("api/render?frame=1");
    ASSERT_TRUE(one);
    // The first frame must succeed, which shows that this plug-in loads and draws before the
    // second one is refused.
    EXPECT_EQ(one->status, 200) << one->body;
    auto two = get("api/render?frame=2");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->status, 422);
    // The frame number in front is put there by render(), so the message tells which frame of the
    // sequence is meant.
    EXPECT_EQ(json::parse(two->body).value("error", ""), "frame 2: out of memory for a frame of this size");
    EXPECT_EQ(panel.stop(), 0);
}

TEST_F(PanelServer, BadArgumentsFailWithOneLine)
{
    // Status 2 goes with a command line that is wrong in itself, and 1 with a file or plug-in that
    // cannot be opened.
    const struct {
        const char *args;
        int status;
        const char *says;
    } cases[] = {
        {"", 2, "missing SHOT"},
        {"shot.png --port abc", 2, "--port abc: expected a number from 1 to 65535"},
        {"shot.png --frames 5-1", 2, "--frames 5-1"},
        {"shot.%04d.png", 2, "a frame pattern needs --frames A-B"},
        {"missing.png", 1, "missing.png"},
        {"shot.png --params nothere.txt", 1, "nothere.txt"},
        {"shot.png --frobnicate", 2, "unknown option '--frobnicate'"},
        {"shot.png --plugin /nonexistent.so", 1, "/nonexistent.so"},
    };
    for (const auto &c : cases) {
        // sh() returns when the command ends, so each case must exit by itself and not start
        // serving.
        Outcome o = sh(std::string("chromasieve tune ") + c.args);
        EXPECT_EQ(o.status, c.status) << c.args << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << ": " << o.err;
        // Counting newlines checks that the message is one complete line, with no usage text after
        // it.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
    /* a port already taken */
    open();
    // The running panel holds a port that was free when it started, so this needs no fixed number.
    // The destructor stops that panel afterwards.
    Outcome o = sh("chromasieve tune shot.png --port " + std::to_string(panel.port));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("cannot listen on 127.0.0.1:" + std::to_string(panel.port)), std::string::npos) << o.err;
}

}  // namespace

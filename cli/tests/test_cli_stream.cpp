/* The raw stream between two pipes: the pipes the command is given, how
 * it reads and writes them, with one job and with workers. */
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

#include "cli_fixture.h"
#include "shots/shots.h"

namespace {

void write_all_to(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w <= 0) return;
        done += (size_t)w;
    }
}

/* The command started between two pipes of this process: `in` is the
 * write end of its standard input, `out` the read end of its standard
 * output; `in_read` and `out_write` are this process's copies of the
 * command's own ends, kept so that the pipes' sizes can be read even
 * after it has ended. Its standard error goes to a file. */
struct Between {
    pid_t pid = -1;
    int in = -1, out = -1, in_read = -1, out_write = -1;
};

Between start_between_pipes(const std::vector<std::string> &args, const std::string &err_path)
{
    Between b;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return b;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return b;
    }
    posix_spawn_file_actions_t acts;
    posix_spawn_file_actions_init(&acts);
    posix_spawn_file_actions_adddup2(&acts, in[0], 0);
    posix_spawn_file_actions_adddup2(&acts, out[1], 1);
    posix_spawn_file_actions_addopen(&acts, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words = {CLI_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&b.pid, CLI_EXE, &acts, nullptr, argv.data(), environ) != 0) b.pid = -1;
    posix_spawn_file_actions_destroy(&acts);
    b.in = in[1], b.out = out[0], b.in_read = in[0], b.out_write = out[1];
    return b;
}

/* What came out of a run between two pipes. */
struct PipeRun {
    int status = -1;
    std::string out;
    long in_size = 0, out_size = 0; /* the pipes' buffers after the run */
};

/* Writes `input` (what is left of it after `sent` bytes) to the command
 * and closes its input, reads its output to the end, waits for it, and
 * closes every end. */
PipeRun finish_between_pipes(Between &b, const std::string &input, size_t sent = 0)
{
    PipeRun r;
    close(b.out_write);
    if (b.pid > 0) {
        std::thread writer([&] {
            int flags = fcntl(b.in, F_GETFL);
            fcntl(b.in, F_SETFL, flags & ~O_NONBLOCK);
            write_all_to(b.in, input.substr(sent));
            close(b.in);
        });
        char buf[65536];
        ssize_t n;
        while ((n = read(b.out, buf, sizeof buf)) > 0) r.out.append(buf, (size_t)n);
        writer.join();
        int st;
        waitpid(b.pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else {
        close(b.in);
    }
    r.in_size = fcntl(b.in_read, F_GETPIPE_SZ);
    r.out_size = fcntl(b.out, F_GETPIPE_SZ);
    close(b.in_read), close(b.out);
    return r;
}

/* Runs the command with `args` between two pipes, `input` on the one. */
PipeRun run_between_pipes(const std::vector<std::string> &args, const std::string &input, const std::string &err_path)
{
    Between b = start_between_pipes(args, err_path);
    return finish_between_pipes(b, input);
}

long pipe_max_size() { return std::stol(slurp("/proc/sys/fs/pipe-max-size")); }

class CliStream : public CliTest {};

/* A frame crosses a 64 KiB pipe in pieces, waking both sides for each;
 * the command gives both pipes of the stream the largest buffer the
 * system allows, with one job and with workers, and the stream is still
 * every frame, in order. */
TEST_F(CliStream, BothPipesOfTheStreamGetTheSystemsLargestBuffer)
{
    const int w = 64, h = 36, n = 5;
    std::string input = sample_raw(w, h, n);
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        PipeRun one = run_between_pipes({"key", "-", "--raw", "64x36", "-o", "-", "--quiet", "--jobs", jobs}, input,
                                        at("err"));
        ASSERT_EQ(one.status, 0) << slurp(at("err"));
        EXPECT_EQ(one.out.size(), input.size());
        EXPECT_EQ(one.in_size, pipe_max_size());
        EXPECT_EQ(one.out_size, pipe_max_size());
    }
}

/* The output is not read for a while (ffmpeg downstream still starting,
 * say). The frames already keyed wait in memory, and meanwhile the input
 * goes on being read and keyed: with two jobs, each worker takes two
 * frames, and both take the next two as soon as theirs are keyed, while
 * the first frame still waits to be written. Then the output flows, and
 * it is every frame, in order, as rendered here. */
TEST_F(CliStream, WorkersGoOnKeyingWhileTheOutputWaits)
{
    /* a frame larger than the largest pipe, so the first one written
     * fills the output pipe */
    const int w = 1024, h = (int)(pipe_max_size() / (4 * w)) + 16, n = 12;
    const size_t fsize = (size_t)4 * w * h;
    std::string input = sample_raw(w, h, n);
    std::string want;
    Cast c = quiet_defaults();
    for (int f = 1; f <= n; f++) {
        Rgba8 fg;
        fg.sx = w, fg.sy = h;
        fg.px.assign(input.begin() + (f - 1) * fsize, input.begin() + f * fsize);
        std::vector<unsigned char> out = render8(c, fg, nullptr, f);
        want.append((const char *)out.data(), out.size());
    }
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    Between b = start_between_pipes({"key", "-", "--raw", size, "-o", "-", "--quiet", "--jobs", "2"}, at("err"));
    ASSERT_GT(b.pid, 0);
    fcntl(b.in, F_SETFL, fcntl(b.in, F_GETFL) | O_NONBLOCK);
    /* the frames the command has taken from its input: those written to
     * the pipe less those still in it */
    size_t sent = 0, taken = 0;
    const size_t want_taken = 8 * fsize; /* four keyed and waiting, four more in the workers */
    for (int tries = 0; tries < 1000 && taken < want_taken; tries++) {
        while (sent < input.size()) {
            ssize_t k = write(b.in, input.data() + sent, input.size() - sent);
            if (k <= 0) break;
            sent += (size_t)k;
        }
        int queued = 0;
        ioctl(b.in, FIONREAD, &queued);
        taken = sent - (size_t)queued;
        usleep(10000);
    }
    EXPECT_GE(taken, want_taken) << "frames taken from the input while the output waits: " << taken / fsize;
    PipeRun r = finish_between_pipes(b, input, sent);
    ASSERT_EQ(r.status, 0) << slurp(at("err"));
    EXPECT_TRUE(r.out == want) << "the stream differs from the frames rendered here";
}

}  // namespace

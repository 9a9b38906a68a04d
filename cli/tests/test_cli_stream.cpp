/* The raw stream between two pipes: the pipes the command is given, how
 * it reads and writes them, with one job and with workers. */
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <thread>

#include "cli_fixture.h"
#include "sample.h"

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

/* What came out of a run between two pipes the test holds. */
struct PipeRun {
    int status = -1;
    std::string out;
    long in_size = 0, out_size = 0; /* the pipes' buffers after the run */
};

/* Runs the command with `args`, its standard input and output pipes of
 * this process, writing `input` into the one and reading the other to its
 * end; the standard error goes to `err_path`. This process keeps an end
 * of both pipes until the command has ended, so their sizes can be read
 * afterwards. */
PipeRun run_between_pipes(const std::vector<std::string> &args, const std::string &input, const std::string &err_path)
{
    PipeRun r;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return r;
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
    pid_t pid;
    int e = posix_spawn(&pid, CLI_EXE, &acts, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acts);
    close(out[1]);
    if (e == 0) {
        std::thread writer([&] {
            write_all_to(in[1], input);
            close(in[1]);
        });
        char buf[65536];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, (size_t)n);
        writer.join();
        int st;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else {
        close(in[1]);
    }
    r.in_size = fcntl(in[0], F_GETPIPE_SZ);
    r.out_size = fcntl(out[0], F_GETPIPE_SZ);
    close(in[0]), close(out[0]);
    return r;
}

long pipe_max_size() { return std::stol(slurp("/proc/sys/fs/pipe-max-size")); }

/* Frames of the moving sample, one after the other, as raw RGBA bytes. */
std::string sample_stream(int w, int h, int frames)
{
    std::string s;
    std::vector<unsigned char> px((size_t)4 * w * h);
    for (int f = 1; f <= frames; f++) {
        sample_frame_at(w, h, f, px.data());
        s.append((const char *)px.data(), px.size());
    }
    return s;
}

class CliStream : public CliTest {};

/* A frame crosses a 64 KiB pipe in pieces, waking both sides for each;
 * the command gives both pipes of the stream the largest buffer the
 * system allows, with one job and with workers, and the stream is still
 * every frame, in order. */
TEST_F(CliStream, BothPipesOfTheStreamGetTheSystemsLargestBuffer)
{
    const int w = 64, h = 36, n = 5;
    std::string input = sample_stream(w, h, n);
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

}  // namespace

/*
 * Checks writeAll and Output against real pipes: the bytes arrive whole and in order, a broken
 * pipe is reported, and frames are written from the output queue while log lines go out at once.
 * The writeAll tests use the system's own write and, in one case, threads and signals; the Output
 * tests put a VirtualScheduler behind the queue, so a queued frame is written only when
 * runUntilIdle is called. A reader sees the end of a pipe only once its write end is closed, which
 * has to happen before a drain.
 */
#include <atomic>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Output.h"
#include "dispatch/VirtualScheduler.h"

namespace duorec {
namespace {

// Owns both ends of a pipe. Closing an end sets it to -1, so a test may close it early and the
// destructor does not close the same number again, when it may already belong to another file.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0)
            ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
    std::string drain() {
        std::string all;
        char buffer[65536];
        ssize_t got;
        while ((got = ::read(read, buffer, sizeof buffer)) > 0)
            all.append(buffer, std::size_t(got));
        return all;
    }
};

TEST(WriteAll, DeliversEveryByteThroughSignalsAndShortWrites) {
    // Signals without SA_RESTART interrupt the blocked write: it returns short or fails with
    // EINTR, and writeAll must carry on from the right byte either way.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe;
    // 8 MiB is far more than a pipe holds, so the writer has to block, and a signal can catch it
    // there.
    std::string payload(8 << 20, '\0');
    // The values repeat every 251 bytes, which divides no power of two: going on from a place one
    // buffer off would shift the pattern and show.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7919 % 251);

    std::promise<pthread_t> writerThread;
    std::atomic<bool> done = false;
    bool written = false;
    std::thread writer([&] {
        writerThread.set_value(pthread_self());
        written = writeAll(pipe.write, payload);
        done = true;
        // Gives the reading loop below its end of file; without it the last read would wait for
        // ever.
        pipe.closeWrite();
    });
    const pthread_t target = writerThread.get_future().get();
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::string received;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe.read, buffer, sizeof buffer)) > 0)
        received.append(buffer, std::size_t(got));
    writer.join();
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(written);
    EXPECT_TRUE(received == payload);
}

TEST(WriteAll, FailsOnAClosedReaderAndSucceedsOnNothing) {
    // A write to a pipe without a reader raises SIGPIPE, which would end the test program.
    // Ignored, it leaves the write to fail with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.closeRead();
    EXPECT_FALSE(writeAll(pipe.write, "frame\n"));
    EXPECT_TRUE(writeAll(pipe.write, ""));
    EXPECT_FALSE(writeAll(-1, "x"));
}

TEST(Output, SendsFramesInCallOrderOnTheOutputQueue) {
    VirtualScheduler scheduler;
    auto outQ = scheduler.makeSerialQueue("out");
    Pipe frames;
    Output output(*outQ, frames.write, -1);
    const std::vector<float> samples = {0.5f, -1.0f};
    output.send({{"t", "warn"}, {"code", "no-mic"}});
    output.send({{"t", "pcm"}, {"track", "me"}, {"ms", 0}, {"n", 2}}, samplePayload(samples));

    // Nothing is written on the caller's thread.
    ASSERT_EQ(fcntl(frames.read, F_SETFL, O_NONBLOCK), 0);
    char probe;
    EXPECT_EQ(::read(frames.read, &probe, 1), -1);

    scheduler.runUntilIdle();
    frames.closeWrite();
    using namespace std::string_literals;
    // The keys come out in alphabetical order, and the samples follow their line as little-endian
    // 32-bit floats: 0.5 is 0x3F000000, hence 00 00 00 3F. The s suffix keeps the zero bytes, at
    // which a plain C string would end.
    EXPECT_EQ(frames.drain(),
              "{\"code\":\"no-mic\",\"t\":\"warn\"}\n"
              "{\"ms\":0,\"n\":2,\"t\":\"pcm\",\"track\":\"me\"}\n"
              "\x00\x00\x00\x3F\x00\x00\x80\xBF"s);
}

TEST(Output, ReportsAFailedFrameWriteOnce) {
    std::signal(SIGPIPE, SIG_IGN);
    VirtualScheduler scheduler;
    auto outQ = scheduler.makeSerialQueue("out");
    Pipe frames;
    frames.closeRead();
    Output output(*outQ, frames.write, -1);
    int failures = 0;
    output.onWriteFailure([&] { ++failures; });
    output.send({{"t", "warn"}, {"code", "no-mic"}});
    scheduler.runUntilIdle();
    EXPECT_EQ(failures, 1);
}

TEST(Output, LogsOneLinePerMessage) {
    VirtualScheduler scheduler;
    auto outQ = scheduler.makeSerialQueue("out");
    Pipe lines;
    Output output(*outQ, -1, lines.write);
    // The scheduler is not run in this test, yet both lines arrive: log does not go through the
    // queue.
    output.log("can't write /tmp/x/me.m4a");
    output.log("");
    lines.closeWrite();
    EXPECT_EQ(lines.drain(), "can't write /tmp/x/me.m4a\n\n");
}

}  // namespace
}  // namespace duorec

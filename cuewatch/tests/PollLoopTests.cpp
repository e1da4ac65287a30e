// The real main loop: work from other threads, readable descriptors and timers all run on
// the thread that runs the loop, one at a time; probes run beside it and hold nothing up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/linux/PollLoop.h"
#include "platform/linux/ProbeThread.h"

namespace cuewatch {
namespace {

using namespace std::chrono_literals;

TEST(PollLoopTest, PostedTasksRunOnTheLoopThreadInOrder) {
    PollLoop loop;
    std::vector<int> ran;
    std::thread::id ranOn;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            loop.post([&, i] {
                ran.push_back(i);
                ranOn = std::this_thread::get_id();
            });
        }
        loop.post([&] { loop.stop(); });
    });
    loop.run();
    poster.join();
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    }
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(PollLoopTest, TimersRepeatAndShorterPeriodsRunMoreOften) {
    PollLoop loop;
    int fast = 0;
    int slow = 0;
    loop.every(1ms, [&] { ++fast; });
    loop.every(10ms, [&] {
        if (++slow == 3) {
            loop.stop();
        }
    });
    loop.run();
    EXPECT_EQ(slow, 3);
    EXPECT_GT(fast, slow);
}

struct DeadlineCase {
    std::int64_t deadline;
    std::int64_t period;
    std::int64_t now;
    std::int64_t expected;
};

TEST(PollLoopTest, LateRunKeepsTheTimersPhaseAndSkipsWhatItMissed) {
    const DeadlineCase cases[] = {
        {10, 2, 10, 12}, {10, 2, 11, 12}, {10, 2, 12, 14},
        {10, 2, 15, 16}, {10, 2, 17, 18}, {0, 200, 1001, 1200},
    };
    for (const DeadlineCase& c : cases) {
        EXPECT_EQ(nextDeadline(c.deadline, c.period, c.now), c.expected)
            << c.deadline << " " << c.period << " " << c.now;
    }
}

TEST(PollLoopTest, ReadableDescriptorRunsItsTaskUntilUnwatched) {
    PollLoop loop;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    std::string got;
    loop.watch(ends[0], [&] {
        char buffer[16];
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
        if (got == "abc") {
            loop.unwatch(ends[0]);
            loop.stop();
        }
    });
    std::thread writer([&] {
        for (const char* piece : {"a", "b", "c"}) {
            ASSERT_EQ(::write(ends[1], piece, 1), 1);
        }
    });
    loop.run();
    writer.join();
    EXPECT_EQ(got, "abc");
    ::close(ends[0]);
    ::close(ends[1]);
}

// A probe stuck on a server that does not answer: timers, key records and posted commands go
// on meanwhile, and the probe's facts are met on the loop thread once it gets its answer.
TEST(ProbeThreadTest, AProbeThatHangsHoldsUpNothingOnTheLoop) {
    PollLoop loop;
    ProbeThread probes(loop);
    std::promise<void> serverAnswers;
    std::shared_future<void> answer = serverAnswers.get_future().share();
    std::thread::id metOn;
    int timerRuns = 0;
    int keyRecords = 0;
    bool commandApplied = false;
    bool answered = false;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);

    probes.run([answer, &metOn, &loop]() -> std::function<void()> {
        answer.wait();
        return [&metOn, &loop] {
            metOn = std::this_thread::get_id();
            loop.stop();
        };
    });
    loop.every(1ms, [&] { ++timerRuns; });
    loop.watch(ends[0], [&] {
        char record;
        while (::read(ends[0], &record, 1) == 1) {
            ++keyRecords;
        }
    });
    std::thread parent([&] {
        ASSERT_EQ(::write(ends[1], "k", 1), 1);
        loop.post([&] {
            commandApplied = true;
            // Only once everything else came through does the server answer.
            loop.every(1ms, [&] {
                if (!answered && timerRuns > 10 && keyRecords == 1) {
                    answered = true;
                    serverAnswers.set_value();
                    loop.unwatch(ends[0]);
                }
            });
        });
    });
    loop.run();
    parent.join();
    EXPECT_TRUE(commandApplied);
    EXPECT_EQ(keyRecords, 1);
    EXPECT_GT(timerRuns, 10);
    EXPECT_EQ(metOn, std::this_thread::get_id());
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace cuewatch

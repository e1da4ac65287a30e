/*
 * Exercises the deadline timeline, the two schedulers built around serial queues, and the task
 * group. The virtual-time tests run on a clock that moves only through advance, so they can assert
 * exact times and counts. The threaded tests run in real time: they block on promises fulfilled
 * from queue tasks and assert only bounds and ordering. Several of them finish by queueing a last
 * task that fulfils a promise; because the queue is serial, waiting on it means earlier tasks are
 * done and their plain captured variables can be read.
 */
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/ThreadScheduler.h"
#include "dispatch/Timeline.h"
#include "dispatch/VirtualScheduler.h"

namespace duorec {
namespace {

using namespace std::chrono_literals;

TEST(Timeline, RepeatingWorkKeepsItsBeatWhateverTheHandlerTook) {
    Timeline timeline;
    const MonoTime start{};
    timeline.add(
        start + 100ms, [] {}, 100ms);

    // Ran 30 ms late: the next beat is still at 200 ms.
    auto entry = timeline.popDue(start + 130ms);
    ASSERT_TRUE(entry);
    timeline.reschedule(std::move(*entry), start + 130ms);
    EXPECT_EQ(timeline.nextDeadline(), start + 200ms);

    // Stalled past two beats: they are skipped, not run in a burst.
    entry = timeline.popDue(start + 450ms);
    ASSERT_TRUE(entry);
    // This entry was due at 200 ms. At 450 ms the beats at 300 and 400 have passed, so the next
    // one on the original grid is 500, not 450 + 100.
    timeline.reschedule(std::move(*entry), start + 450ms);
    EXPECT_EQ(timeline.nextDeadline(), start + 500ms);
    EXPECT_FALSE(timeline.popDue(start + 499ms));
}

TEST(VirtualScheduler, RunsDueWorkInDeadlineThenSubmissionOrder) {
    VirtualScheduler scheduler;
    auto work = scheduler.makeSerialQueue("work");
    auto out = scheduler.makeSerialQueue("out");
    std::vector<std::string> ran;
    const MonoTime origin = scheduler.now();

    // Both delayed tasks are submitted first yet run last, which shows that the deadline outranks
    // submission order.
    work->asyncAfter(300ms, [&] { ran.push_back("debounce"); });
    out->asyncAfter(1s, [&] { ran.push_back("retry"); });
    work->async([&] { ran.push_back("a"); });
    out->async([&] { ran.push_back("b"); });
    work->async([&] {
        ran.push_back("c");
        // Submitted from inside a running task, so it queues behind what is already there.
        // runUntilIdle still picks it up without moving the clock.
        work->async([&] { ran.push_back("nested"); });
    });

    scheduler.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "nested"}));
    scheduler.advance(299ms);
    EXPECT_EQ(ran.size(), 4u);
    // 299 + 1 reaches 300 ms exactly; a task is due at its deadline, not after it.
    scheduler.advance(1ms);
    EXPECT_EQ(ran.back(), "debounce");
    scheduler.advance(700ms);
    EXPECT_EQ(ran.back(), "retry");
    EXPECT_EQ(scheduler.now(), origin + 1s);
}

TEST(VirtualScheduler, CancelledWorkNeverRunsAndTimersStop) {
    VirtualScheduler scheduler;
    auto work = scheduler.makeSerialQueue("work");
    int retries = 0;
    int beats = 0;
    std::vector<MonoTime> beatTimes;
    const MonoTime origin = scheduler.now();

    work->asyncAfter(1s, [&] { ++retries; }).cancel();
    ScheduledTask timer = work->repeating(100ms, [&] {
        ++beats;
        // The clock reads each beat's own deadline here, not the end of the advance.
        beatTimes.push_back(scheduler.now());
    });
    // A timer may cancel itself from its own handler.
    ScheduledTask selfCancelling;
    // Captured by reference because the handle is assigned only after repeating returns; the
    // handler first runs during advance, when it is set.
    selfCancelling = work->repeating(250ms, [&] { selfCancelling.cancel(); });

    scheduler.advance(1s);
    EXPECT_EQ(retries, 0);
    // Beats fall at 100, 200, up to 1000 ms, with the end of the advance included.
    EXPECT_EQ(beats, 10);
    EXPECT_EQ(beatTimes.front(), origin + 100ms);
    EXPECT_EQ(beatTimes.back(), origin + 1s);
    timer.cancel();
    scheduler.advance(1s);
    EXPECT_EQ(beats, 10);
    EXPECT_FALSE(scheduler.nextDeadline());
}

TEST(ThreadScheduler, SerialQueueRunsTasksOneAtATimeInOrder) {
    ThreadScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("work");
    std::vector<int> order;
    int inside = 0;
    bool overlapped = false;
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                queue->async([&, t, i] {
                    // The counter is deliberately unlocked: only the queue's serial execution
                    // keeps it at 1 here.
                    overlapped |= ++inside != 1;
                    // Packs submitter and step into one number: 2007 is submitter 2, step 7.
                    order.push_back(t * 1000 + i);
                    --inside;
                });
            }
        });
    }
    for (auto& thread : submitters)
        thread.join();
    std::promise<void> drained;
    queue->async([&] { drained.set_value(); });
    drained.get_future().wait();

    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 1000u);
    // Starts at -1 so that step 0 passes. Order is checked per submitter, since the threads may
    // interleave freely.
    std::vector<int> last(4, -1);
    for (const int value : order) {
        EXPECT_GT(value % 1000, last[value / 1000]);
        last[value / 1000] = value % 1000;
    }
}

TEST(ThreadScheduler, DelayedWorkRunsAfterItsDelayUnlessCancelled) {
    ThreadScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("work");
    std::promise<MonoTime> ran;
    bool cancelledRan = false;
    const MonoTime submitted = scheduler.now();
    // Due before the 30 ms task, so it would have had its turn by the time that one reports.
    queue->asyncAfter(20ms, [&] { cancelledRan = true; }).cancel();
    queue->asyncAfter(30ms, [&] { ran.set_value(scheduler.now()); });
    EXPECT_GE(ran.get_future().get() - submitted, 30ms);
    std::promise<void> drained;
    queue->async([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_FALSE(cancelledRan);
}

TEST(ThreadScheduler, RepeatingTimerFiresUntilCancelled) {
    ThreadScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("work");
    std::atomic<int> beats = 0;
    std::promise<void> third;
    ScheduledTask timer = queue->repeating(5ms, [&] {
        // Tests for exactly 3 because later beats may follow, and setting a promise twice throws.
        if (++beats == 3)
            third.set_value();
    });
    third.get_future().wait();
    timer.cancel();
    // Lets a beat already on the queue finish before the count is sampled.
    std::promise<void> drained;
    queue->async([&] { drained.set_value(); });
    drained.get_future().wait();
    const int afterCancel = beats;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(beats, afterCancel);
}

TEST(TaskGroup, NotifiesAndReleasesWaitersWhenAllWorkHasLeft) {
    ThreadScheduler scheduler;
    auto work = scheduler.makeSerialQueue("work");
    auto finisher = scheduler.makeSerialQueue("finisher");
    TaskGroup group;
    std::atomic<int> finished = 0;
    for (int i = 0; i < 2; ++i) {
        // Entering before submitting keeps the group from emptying while work is still being
        // added.
        group.enter();
        finisher->asyncAfter(5ms, [group, &finished]() mutable {
            // Counted before leaving, so whoever the group releases sees both increments.
            ++finished;
            group.leave();
        });
    }
    std::promise<int> notified;
    group.notify(*work, [&] { notified.set_value(finished.load()); });
    group.wait();
    EXPECT_EQ(finished, 2);
    // Waits separately, as the notification runs on another queue and may come after wait returns.
    EXPECT_EQ(notified.get_future().get(), 2);

    // With nothing outstanding, notify runs at once and wait returns at once.
    std::promise<void> immediate;
    group.notify(*work, [&] { immediate.set_value(); });
    immediate.get_future().wait();
    group.wait();
}

}  // namespace
}  // namespace duorec

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/pipewire/CycleTimeline.h"

namespace duorec::pipewire {
namespace {

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t quantum = 1024;
constexpr std::int64_t cycleNs = std::int64_t(quantum) * 1'000'000'000 / rate;  // 21.3 ms

struct TimelineCase {
    const char* what;
    std::vector<std::int64_t> graphTimes;  // as read, one buffer of `quantum` each
    std::vector<std::int64_t> placed;
};

class CycleTimelineTest : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(CycleTimelineTest, PlacesEachBufferAtItsCycle) {
    CycleTimeline timeline;
    std::vector<std::int64_t> placed;
    for (const std::int64_t graphTime : GetParam().graphTimes)
        placed.push_back(timeline.place(graphTime, quantum, rate));
    EXPECT_EQ(placed, GetParam().placed);
}

constexpr std::int64_t t0 = 5'000'000'000;

INSTANTIATE_TEST_SUITE_P(
    Cases, CycleTimelineTest,
    ::testing::Values(TimelineCase{"steady",
                                   {t0, t0 + cycleNs, t0 + 2 * cycleNs},
                                   {t0, t0 + cycleNs, t0 + 2 * cycleNs}},
                      // Read before the daemon moved the time on: the previous cycle's time, then
                      // the right one again.
                      TimelineCase{"stale",
                                   {t0, t0 + cycleNs, t0 + cycleNs, t0 + 3 * cycleNs},
                                   {t0, t0 + cycleNs, t0 + 2 * cycleNs, t0 + 3 * cycleNs}},
                      // Cycles the graph skipped are a gap.
                      TimelineCase{"skipped", {t0, t0 + 3 * cycleNs}, {t0, t0 + 3 * cycleNs}},
                      // Far back: a new time line.
                      TimelineCase{"restarted",
                                   {t0, t0 + cycleNs, t0 - 10 * cycleNs},
                                   {t0, t0 + cycleNs, t0 - 10 * cycleNs}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace duorec::pipewire

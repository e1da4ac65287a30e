// Frame codec speed: the parent decodes an hour of one track's pcm frames, and a stream reader
// that decodes its tail again after every 4 KiB piece must stay linear in the stream length.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "DuorecCore/Frame.h"

namespace {

std::atomic<long> allocations = 0;

std::string pcmStream(std::size_t frames) {
    std::vector<float> samples(1600);
    std::string stream;
    stream.reserve(frames * 6450);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t s = 0; s < samples.size(); ++s)
            samples[s] = float((i + s) % 200) / 100 - 1;
        stream += duorec::encodeFrame({{"t", "pcm"}, {"track", "me"}, {"ms", i * 100}, {"n", 1600}},
                                      duorec::samplePayload(samples));
    }
    return stream;
}

void DecodeOneHourOfPcm(benchmark::State& state) {
    static const std::string hour = pcmStream(36000);
    for (auto _ : state) {
        auto frames = duorec::decodeFrames(hour);
        benchmark::DoNotOptimize(frames.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(hour.size()));
    state.counters["MB"] = double(hour.size()) / 1e6;
}
BENCHMARK(DecodeOneHourOfPcm)->Unit(benchmark::kMillisecond);

// A reader that appends each 4 KiB piece to its tail, decodes the tail, and keeps what is left.
void StreamReaderIn4KiBPieces(benchmark::State& state) {
    const std::size_t megabytes = std::size_t(state.range(0));
    const std::string stream = pcmStream(megabytes * 1000000 / 6445 + 1);
    const std::size_t length = std::min(stream.size(), megabytes * 1000000);
    for (auto _ : state) {
        std::string tail;
        std::size_t frames = 0;
        for (std::size_t at = 0; at < length; at += 4096) {
            tail.append(stream, at, std::min<std::size_t>(4096, length - at));
            auto decoded = duorec::decodeFramePrefix(tail);
            frames += decoded.frames.size();
            tail.erase(0, decoded.consumed);
        }
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(length));
    state.counters["MB"] = double(megabytes);  // time per MB is the row's time over this
}
BENCHMARK(StreamReaderIn4KiBPieces)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void EncodePcmFrame(benchmark::State& state) {
    std::vector<float> samples(1600, 0.25f);
    const duorec::FrameHeader header = {
        {"t", "pcm"}, {"track", "them"}, {"ms", 3600000}, {"n", 1600}};
    const long before = allocations;
    for (auto _ : state) {
        auto frame = duorec::encodeFrame(header, duorec::samplePayload(samples));
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["allocations/frame"] = double(allocations - before) / double(state.iterations());
}
BENCHMARK(EncodePcmFrame);

}  // namespace

// Counting replacements of the global allocator; gcc cannot see that new and delete pair up here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    ++allocations;
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

BENCHMARK_MAIN();

#pragma once

#include <time.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace bench {

// Ten seconds of a voice-like signal at `rate` (a gliding harmonic tone under a syllable-rate
// envelope, with a little noise), for benchmarks to repeat for as long as they need. Encoders
// work harder on it than on a plain tone, as they do on speech.
inline std::vector<float> voice(int rate) {
    std::vector<float> s(static_cast<std::size_t>(rate) * 10);
    unsigned noise = 12345;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double pitch = 140 + 40 * std::sin(2 * std::numbers::pi * 0.3 * t);
        double tone = 0;
        for (int h = 1; h <= 8; ++h)
            tone += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
        noise = noise * 1103515245u + 12345u;
        const double hiss = (static_cast<double>(noise >> 8) / (1u << 24) - 0.5) * 0.02;
        s[i] = static_cast<float>(0.2 * envelope * tone + hiss);
    }
    return s;
}

inline double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace bench

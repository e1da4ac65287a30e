// Site detection runs on one title every two seconds against a catalogue of up to 1500
// entries; the goal is a median of at most 200 µs for `siteKey`.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "CuewatchCore/Command.h"
#include "CuewatchCore/SiteRules.h"

namespace {

using cuewatch::SiteEntry;

// A full catalogue: 1500 entries with three names each, of the shapes parents send.
std::vector<SiteEntry> fullCatalogue() {
    std::vector<SiteEntry> entries;
    entries.reserve(cuewatch::maxSiteMapEntries);
    for (std::size_t i = 0; i < cuewatch::maxSiteMapEntries; ++i) {
        const std::string n = std::to_string(i);
        entries.push_back({"site" + n, {"site" + n, "site " + n + " app", "site" + n + ".com"}});
    }
    return entries;
}

void siteKey(benchmark::State& state, const std::string& title) {
    const std::vector<SiteEntry> entries = fullCatalogue();
    for (auto _ : state) {
        benchmark::DoNotOptimize(cuewatch::SiteRules::siteKey(title, entries));
    }
}

BENCHMARK_CAPTURE(siteKey, noMatch, std::string("Quarterly planning notes - Google Chrome"))
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(siteKey, lastEntryMatches, std::string("Billing | Site 1499 App - Google Chrome"))
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(siteKey, nonAsciiTitle,
                  std::string("R\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 caf\xC3\xA9 \xE2\x80\x94 Mozilla "
                              "Firefox"))
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(siteKey, builtIn, std::string("Some Video - YouTube - Google Chrome"))
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The parent's largest site-map line, parsed once per change of catalogue.
void parseFullSiteMap(benchmark::State& state) {
    std::string line = R"({"type":"site-map","sites":[)";
    for (const SiteEntry& entry : fullCatalogue()) {
        line += (line.back() == '[' ? "" : ",");
        line += R"({"slug":")" + entry.slug + R"(","names":[")" + entry.names[0] + R"(",")" +
                entry.names[1] + R"(",")" + entry.names[2] + R"("]})";
    }
    line += "]}";
    for (auto _ : state) {
        benchmark::DoNotOptimize(cuewatch::parseCommand(line));
    }
}
BENCHMARK(parseFullSiteMap)->Unit(benchmark::kMillisecond);

}  // namespace

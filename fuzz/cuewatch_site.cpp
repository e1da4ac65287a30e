// Window titles and catalogue names from the outside world: the first line is the title, every
// further line a catalogue name of its own entry. Every rule must give well-formed text, and
// the probe outcome must agree with the site key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "CuewatchCore/MicWatcher.h"
#include "CuewatchCore/SiteRules.h"
#include "Text.h"

namespace {

// Aborts instead of using `assert`, so the checks also hold in builds that define NDEBUG.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t firstBreak = input.find('\n');
    // Without a line break `firstBreak` is npos, so the whole input becomes the title and the
    // catalogue stays empty.
    const std::string_view title = input.substr(0, firstBreak);
    std::vector<cuewatch::SiteEntry> entries;
    if (firstBreak != std::string_view::npos) {
        std::string_view rest = input.substr(firstBreak + 1);
        while (!rest.empty()) {
            const std::size_t next = rest.find('\n');
            const std::string_view name = rest.substr(0, next);
            // Numbering the slugs keeps entries with equal names apart: after the title, "A\n\nA"
            // gives slug0 "A", slug1 with an empty name and slug2 "A". A final line break adds no
            // entry.
            entries.push_back({"slug" + std::to_string(entries.size()), {std::string(name)}});
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        }
    }

    using namespace cuewatch;
    const std::string page = SiteRules::pageTitle(title);
    require(text::isWellFormedUtf8(page));
    require(text::trim(page) == page);

    const std::optional<std::string> builtIn = SiteRules::builtInKey(title);
    const std::optional<std::string> catalogue = SiteRules::catalogueKey(title, entries);
    const std::optional<std::string> key = SiteRules::siteKey(title, entries);
    // A built-in key wins over a catalogue key; with neither, both sides are nullopt.
    require(key == (builtIn ? builtIn : catalogue));
    if (builtIn) {
        bool known = false;
        for (std::string_view candidate : SiteRules::siteKeys) {
            known = known || candidate == *builtIn;
        }
        require(known);
    }

    const SiteProbe probe = SiteProbe::classify(true, std::string(title), entries);
    if (title.empty()) {
        require(probe == SiteProbe::noTitle);
    } else {
        // Checked both ways: a key without `site` fails, and so does `site` without a key.
        require((probe == SiteProbe::site) == key.has_value());
    }
    // The results are dropped here; the calls only have to survive the input.
    SiteRules::redditTail(title);
    SiteRules::isBrowser(title);

    MicRules::isMeetingTitle(title);
    const std::string app = MicRules::appBundleId(title);
    // The id may not outgrow the title, except for the fixed Safari id, which a shorter title can
    // yield.
    require(app.size() <= title.size() || app == "com.apple.Safari");
    MicRules::isExcluded(app);
    MicRules::isMeetingApp(app);
    return 0;
}

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class BreakIterator;
U_NAMESPACE_END

// Text semantics shared by the rules. Every function accepts arbitrary bytes: ill-formed UTF-8
// is read as U+FFFD, and every string these functions make is well-formed UTF-8. ASCII input
// takes a fast path with the same results as the general one.
namespace cuewatch::text {

bool isAscii(std::string_view s);

// `s` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string repairUtf8(std::string_view s);
bool isWellFormedUtf8(std::string_view s);

// Full Unicode lower-case mapping (root locale), then NFC: the one form in which titles, names
// and identifiers from the outside world are compared.
std::string fold(std::string_view s);

// NFC without case change.
std::string nfc(std::string_view s);

// `s` without Unicode white space (White_Space: spaces, tabs, line and paragraph breaks) at
// either end. Ill-formed bytes are not white space.
std::string_view trim(std::string_view s);

// Counts and cuts in user-perceived characters (extended grapheme clusters). Makes its ICU
// break iterator on first need, so callers that only see ASCII never pay for it; one instance
// serves one call chain and is not shared between threads.
class Graphemes {
  public:
    Graphemes();
    ~Graphemes();
    Graphemes(const Graphemes&) = delete;
    Graphemes& operator=(const Graphemes&) = delete;

    std::size_t count(std::string_view s);
    // The byte length of the first `n` characters of `s` (all of `s` when it has fewer).
    std::size_t prefixBytes(std::string_view s, std::size_t n);
    // Whether every character of `s` begins with a letter or number (Unicode general
    // categories L and N) or is "_".
    bool allWordCharacters(std::string_view s);

  private:
    // Byte offsets of the cluster boundaries after the start, visited in order until `visit`
    // returns false.
    template <typename Visit>
    void boundaries(std::string_view s, Visit visit);

    std::unique_ptr<icu::BreakIterator> iterator_;
};

}  // namespace cuewatch::text

#include "Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>

namespace cuewatch::text {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return byte >= low && byte <= high;
}

// The length of the well-formed sequence at `i`, or the negative length of the maximal
// ill-formed subpart there (at least one byte), so each such subpart becomes one U+FFFD.
int sequenceAt(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            secondLow = 0xA0;
        } else if (lead == 0xED) {
            secondHigh = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            secondLow = 0x90;
        } else if (lead == 0xF4) {
            secondHigh = 0x8F;
        }
    } else {
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        const std::size_t at = i + static_cast<std::size_t>(k);
        const bool ok = at < s.size() && (k == 1 ? isContinuation(byte(at), secondLow, secondHigh)
                                                 : isContinuation(byte(at)));
        if (!ok) {
            return -k;
        }
    }
    return length;
}

struct CodePoint {
    // Negative for an ill-formed subsequence.
    UChar32 value;
    std::size_t length;
};

CodePoint decodeAt(std::string_view s, std::size_t i) {
    const int length = sequenceAt(s, i);
    if (length < 0) {
        return {-1, static_cast<std::size_t>(-length)};
    }
    const auto byte = [&](int k) {
        return static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    };
    UChar32 value = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        value = (value << 6) | (byte(k) & 0x3F);
    }
    return {value, static_cast<std::size_t>(length)};
}

// The code point that ends just before `end`.
CodePoint decodeBefore(std::string_view s, std::size_t end) {
    for (std::size_t back = 2; back <= 4 && back <= end; ++back) {
        const CodePoint candidate = decodeAt(s, end - back);
        if (candidate.value >= 0 && candidate.length == back) {
            return candidate;
        }
    }
    const CodePoint last = decodeAt(s, end - 1);
    return last.length == 1 ? last : CodePoint{-1, 1};
}

std::string asciiLower(std::string_view s) {
    std::string lower(s);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

std::string normalised(icu::UnicodeString unicode, bool lowerCase) {
    if (lowerCase) {
        unicode.toLower(icu::Locale::getRoot());
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfcForm = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfcForm->normalize(unicode, status);
        if (U_SUCCESS(status)) {
            unicode = std::move(composed);
        }
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

icu::UnicodeString fromUtf8(std::string_view s) {
    // fromUTF8 substitutes U+FFFD for ill-formed subsequences.
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(s.data(), static_cast<std::int32_t>(std::min<std::size_t>(
                                       s.size(), static_cast<std::size_t>(INT32_MAX)))));
}

bool isWhiteSpace(UChar32 c) {
    return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isWellFormedUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const int length = sequenceAt(s, i);
        if (length < 0) {
            return false;
        }
        i += static_cast<std::size_t>(length);
    }
    return true;
}

std::string repairUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const int length = sequenceAt(s, i);
        if (length > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        } else {
            out.append(replacementCharacter);
            i += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

std::string fold(std::string_view s) {
    if (isAscii(s)) {
        return asciiLower(s);
    }
    return normalised(fromUtf8(s), true);
}

std::string nfc(std::string_view s) {
    if (isAscii(s)) {
        return std::string(s);
    }
    return normalised(fromUtf8(s), false);
}

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const CodePoint c = decodeAt(s, start);
        if (!isWhiteSpace(c.value)) {
            break;
        }
        start += c.length;
    }
    std::size_t end = s.size();
    while (end > start) {
        const CodePoint c = decodeBefore(s.substr(start), end - start);
        if (!isWhiteSpace(c.value)) {
            break;
        }
        end -= c.length;
    }
    return s.substr(start, end - start);
}

Graphemes::Graphemes() = default;
Graphemes::~Graphemes() = default;

template <typename Visit>
void Graphemes::boundaries(std::string_view s, Visit visit) {
    if (isAscii(s)) {
        // In ASCII only CR LF forms a cluster of more than one character.
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
                ++i;
            }
            if (!visit(i + 1)) {
                return;
            }
        }
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator_) {
        iterator_.reset(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) {
            iterator_.reset();
        }
    }
    UText* utext = nullptr;
    if (iterator_) {
        status = U_ZERO_ERROR;
        utext = utext_openUTF8(nullptr, s.data(), static_cast<std::int64_t>(s.size()), &status);
        if (U_SUCCESS(status)) {
            iterator_->setText(utext, status);
        }
    }
    if (utext == nullptr || U_FAILURE(status)) {
        utext_close(utext);
        // Without a break iterator, fall back to code points rather than fail.
        for (std::size_t i = 0; i < s.size();) {
            const int length = sequenceAt(s, i);
            i += static_cast<std::size_t>(length > 0 ? length : -length);
            if (!visit(i)) {
                return;
            }
        }
        return;
    }
    // The iterator keeps a shallow clone of the UText, which only refers to `s`.
    utext_close(utext);
    for (std::int32_t at = iterator_->next(); at != icu::BreakIterator::DONE;
         at = iterator_->next()) {
        if (!visit(static_cast<std::size_t>(at))) {
            break;
        }
    }
}

std::size_t Graphemes::count(std::string_view s) {
    std::size_t n = 0;
    boundaries(s, [&](std::size_t) {
        ++n;
        return true;
    });
    return n;
}

std::size_t Graphemes::prefixBytes(std::string_view s, std::size_t n) {
    if (n == 0) {
        return 0;
    }
    std::size_t seen = 0;
    std::size_t bytes = s.size();
    boundaries(s, [&](std::size_t at) {
        if (++seen == n) {
            bytes = at;
            return false;
        }
        return true;
    });
    return bytes;
}

bool Graphemes::allWordCharacters(std::string_view s) {
    bool all = true;
    std::size_t start = 0;
    boundaries(s, [&](std::size_t at) {
        const std::string_view character = s.substr(start, at - start);
        const UChar32 c = decodeAt(character, 0).value;
        start = at;
        // "_" with a mark on it is another character; a letter with marks is still a letter.
        const bool word =
            character == "_" || (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)));
        all = all && word;
        return all;
    });
    return all;
}

}  // namespace cuewatch::text

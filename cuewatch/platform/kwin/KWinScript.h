#pragma once

namespace cuewatch::kwin {

// The text of window-facts.js, with __RECEIVER__ where the bus name it reports to goes.
extern const char* const windowFactsScript;

}  // namespace cuewatch::kwin

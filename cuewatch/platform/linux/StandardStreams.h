#pragma once

namespace cuewatch {

// Opens the null device on each of descriptors 0, 1 and 2 that is not open. Run before anything
// else opens a descriptor: a program started with one of them closed would otherwise hand that
// number to the first descriptor it opens, and standard output's lines would go there.
void openMissingStandardStreams();

// Makes writes to standard error never wait. The parent may leave that pipe unread, and a full
// pipe would stop whichever thread writes to it, the main loop included. A pipe, terminal or
// socket is opened afresh without blocking (the parent's own end keeps its settings); one that
// cannot be is replaced by the null device. What no longer fits is lost.
void keepStandardErrorFromBlocking();

}  // namespace cuewatch

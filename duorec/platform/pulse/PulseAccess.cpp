/*
 * Maps how far the link to the server got onto microphone permission: ready is authorized, refused
 * is denied, while untried, unreachable or no answer within the budget all leave it undetermined.
 */
#include "platform/pulse/PulseAccess.h"

namespace duorec::pulse {

PulseAccess::PulseAccess(PulseLoop& loop, ServerLink& link) : loop_(loop), link_(link) {}

MicAccess PulseAccess::micAccess() {
    const std::optional<Reach> reach = loop_.ask<Reach>(answerBudget, [this](Reply<Reach> reply) {
        link_.whenReady([this, reply](bool) { reply(link_.reach()); });
    });
    switch (reach.value_or(Reach::unreachable)) {
        case Reach::ready:
            return MicAccess::authorized;
        case Reach::refused:
            return MicAccess::denied;
        case Reach::untried:
        case Reach::unreachable:
            break;
    }
    return MicAccess::notDetermined;
}

}  // namespace duorec::pulse

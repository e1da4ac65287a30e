#pragma once

// Readable failure messages for the core's value types.

#include <ostream>

#include "CuewatchCore/ComboMachine.h"
#include "CuewatchCore/Command.h"
#include "CuewatchCore/MicWatcher.h"
#include "CuewatchCore/SiteRules.h"
#include "CuewatchCore/Wire.h"

namespace cuewatch {

inline void PrintTo(const Output& output, std::ostream* os) {
    *os << Wire::line(output);
}

inline void PrintTo(const MeetingEvent& event, std::ostream* os) {
    if (const auto* started = std::get_if<MeetingEvent::Started>(&event.value)) {
        *os << "started(" << started->use.bundleId << ", " << started->use.name
            << ", since: " << started->since << ")";
    } else {
        *os << "ended(" << event.use().bundleId << ", " << event.use().name << ")";
    }
}

inline void PrintTo(const MicUse& use, std::ostream* os) {
    *os << "MicUse(" << use.bundleId << ", " << use.name << ")";
}

inline void PrintTo(const MicHolder& holder, std::ostream* os) {
    *os << "MicHolder(" << holder.bundleId << ", " << holder.app << ", "
        << (holder.excluded ? "excluded" : "counted") << ")";
}

inline void PrintTo(const SiteEntry& entry, std::ostream* os) {
    *os << entry.slug << "[";
    for (const std::string& name : entry.names) {
        *os << " \"" << name << "\"";
    }
    *os << " ]";
}

inline void PrintTo(const Command& command, std::ostream* os) {
    struct Visitor {
        std::ostream* os;
        void operator()(const Command::Config& c) const {
            *os << "config(" << rawValue(c.combo) << ", both: " << c.both << ")";
        }
        void operator()(const Command::Sites& c) const { *os << "sites(" << c.enabled << ")"; }
        void operator()(const Command::SiteMap& c) const {
            *os << "siteMap(" << c.entries.size() << " entries:";
            for (const SiteEntry& entry : c.entries) {
                *os << " ";
                PrintTo(entry, os);
            }
            *os << ")";
        }
        void operator()(const Command::Haptic& c) const { *os << "haptic(" << c.pattern << ")"; }
        void operator()(const Command::RequestPermission&) const { *os << "requestPermission"; }
    };
    std::visit(Visitor{os}, command.value);
}

inline void PrintTo(SiteProbe probe, std::ostream* os) {
    *os << probe.rawValue();
}

inline void PrintTo(Combo combo, std::ostream* os) {
    *os << rawValue(combo);
}

}  // namespace cuewatch

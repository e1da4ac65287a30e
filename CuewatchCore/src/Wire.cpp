#include "CuewatchCore/Wire.h"

#include "Text.h"

namespace cuewatch {

std::string_view rawValue(Permission permission) {
    return permission == Permission::granted ? "granted" : "denied";
}

std::optional<Permission> permissionFromRaw(std::string_view raw) {
    for (Permission permission : {Permission::granted, Permission::denied}) {
        if (raw == rawValue(permission)) {
            return permission;
        }
    }
    return std::nullopt;
}

std::string_view rawValue(TapState state) {
    switch (state) {
        case TapState::ready:
            return "ready";
        case TapState::failed:
            return "failed";
        case TapState::waiting:
            return "waiting";
    }
    return {};
}

std::optional<TapState> tapStateFromRaw(std::string_view raw) {
    for (TapState state : {TapState::ready, TapState::failed, TapState::waiting}) {
        if (raw == rawValue(state)) {
            return state;
        }
    }
    return std::nullopt;
}

namespace Wire {

namespace {

std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view piece : pieces) {
        out.append(piece);
    }
    return out;
}

void appendEscaped(std::string& out, std::string_view wellFormed) {
    constexpr std::string_view hex = "0123456789abcdef";
    for (std::size_t i = 0; i < wellFormed.size(); ++i) {
        const char c = wellFormed[i];
        switch (c) {
            case '"':
                out.append("\\\"");
                continue;
            case '\\':
                out.append("\\\\");
                continue;
            case '\b':
                out.append("\\b");
                continue;
            case '\f':
                out.append("\\f");
                continue;
            case '\n':
                out.append("\\n");
                continue;
            case '\r':
                out.append("\\r");
                continue;
            case '\t':
                out.append("\\t");
                continue;
            default:
                break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
            out.append("\\u00");
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        } else if (wellFormed.substr(i).starts_with("\u2028") ||
                   wellFormed.substr(i).starts_with("\u2029")) {
            out.append(wellFormed[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            i += 2;
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace

std::string line(ReadyLabel, Permission permission) {
    return joined({R"({"type":"ready","inputMonitoring":")", rawValue(permission), R"("})"});
}

std::string line(PermissionLabel, Permission permission) {
    return joined({R"({"type":"permission","inputMonitoring":")", rawValue(permission), R"("})"});
}

std::string line(MeetingSupportedLabel, bool supported) {
    return supported ? R"({"type":"meeting-support","supported":true})"
                     : R"({"type":"meeting-support","supported":false})";
}

std::string line(const MeetingEvent& event, const EpochMs& epochMs) {
    const MicUse& use = event.use();
    if (const auto* started = std::get_if<MeetingEvent::Started>(&event.value)) {
        return joined({R"({"type":"meeting","state":"started","app":)", json(use.name),
                       R"(,"bundleId":)", json(use.bundleId), R"(,"since":)",
                       std::to_string(epochMs(started->since)), "}"});
    }
    return joined({R"({"type":"meeting","state":"ended","app":)", json(use.name), R"(,"bundleId":)",
                   json(use.bundleId), "}"});
}

std::string line(MicHoldersLabel, const std::vector<MicHolder>& holders) {
    std::string out = R"({"type":"mic","holders":[)";
    for (std::size_t i = 0; i < holders.size(); ++i) {
        const MicHolder& holder = holders[i];
        out.append(i == 0 ? R"({"id":)" : R"(,{"id":)");
        out.append(json(holder.bundleId));
        out.append(R"(,"app":)");
        out.append(json(holder.app));
        out.append(holder.excluded ? R"(,"excluded":true})" : R"(,"excluded":false})");
    }
    out.append("]}");
    return out;
}

std::string line(SiteLabel, const std::optional<std::string>& site) {
    return joined({R"({"type":"site","site":)", site ? json(*site) : "null", "}"});
}

std::string line(SiteProbeLabel, SiteProbe probe) {
    return joined({R"({"type":"site-probe","state":")", probe.rawValue(), R"("})"});
}

std::string line(ShortcutLabel, const std::vector<Combo>& combos, TapState tap) {
    std::string out = R"({"type":"shortcut","combos":[)";
    for (std::size_t i = 0; i < combos.size(); ++i) {
        out.append(i == 0 ? "\"" : ",\"");
        out.append(rawValue(combos[i]));
        out.push_back('"');
    }
    out.append(R"(],"tap":")");
    out.append(rawValue(tap));
    out.append(R"("})");
    return out;
}

std::string line(const Output& output) {
    struct Visitor {
        std::string operator()(const Output::Ptt& ptt) const {
            return joined({R"({"type":"ptt","state":")", rawValue(ptt.state), R"("})"});
        }
        std::string operator()(const Output::NearMiss& nearMiss) const {
            return joined({R"({"type":"near-miss","combo":")", rawValue(nearMiss.combo), R"("})"});
        }
        std::string operator()(const Output::Cancelled&) const {
            return R"({"type":"ptt-cancelled"})";
        }
        std::string operator()(const Output::Escape&) const { return R"({"type":"escape"})"; }
    };
    return std::visit(Visitor{}, output.value);
}

std::string json(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    if (text::isWellFormedUtf8(s)) {
        appendEscaped(out, s);
    } else {
        appendEscaped(out, text::repairUtf8(s));
    }
    out.push_back('"');
    return out;
}

}  // namespace Wire

}  // namespace cuewatch

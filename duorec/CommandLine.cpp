#include "CommandLine.h"

#include "DuorecCore/Decimal.h"

namespace duorec {

std::optional<std::string> argValue(std::span<const std::string> args, std::string_view key) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == key) {
            if (i + 1 < args.size())
                return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::int64_t partOption(std::span<const std::string> args) {
    return parseDecimalInteger(argValue(args, "--part").value_or("0")).value_or(0);
}

double startOffsetOption(std::span<const std::string> args) {
    return parseFiniteNumber(argValue(args, "--start-ms").value_or("0")).value_or(0);
}

bool isTestMode(const char* environmentValue) {
    return environmentValue != nullptr && std::string_view(environmentValue) == "1";
}

int dispatch(std::span<const CommandEntry> table, std::span<const std::string> args,
             const std::function<void(std::string_view)>& log) {
    if (args.size() >= 2) {
        for (const auto& entry : table) {
            if (args[1] != entry.name || args.size() < entry.minimumArguments)
                continue;
            if (entry.needsDirectory && !argValue(args, "--dir"))
                break;
            return entry.run();
        }
    }
    log(usageLine);
    return 1;
}

}  // namespace duorec

#pragma once

#include <string>
#include <vector>

namespace duorec::testing {

struct ProgramResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `program` with `args` (argv[1]...) and `environment` added to ours, in
// `workingDirectory` when one is given, feeds `input` on standard input, and collects both
// output channels until the process ends.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {},
                         const std::string& input = {}, const std::string& workingDirectory = {});

}  // namespace duorec::testing

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/cli_args.h"

namespace velk::app {

using velk::CliArgs;

// words[0] is the program's own name.
[[nodiscard]] Result<CliArgs> parse_args(const std::vector<std::string>& words);

// Body of the command-line thread: answers -h/-v, rejects bad input, or starts the node.
// Every outcome but a successful start-up ends the process.
void run_command_line(std::vector<std::string> words);

void sleep_ms(std::uint64_t milliseconds);

}  // namespace velk::app

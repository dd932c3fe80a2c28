#pragma once

#include "base/result.h"
#include "core/cli_args.h"

namespace velk {

// Turns a parsed command line into a running node: fills the states, prepares the runtime
// directory, sets up the wallet, restores save.sdb and starts the worker threads. Returns when
// the web server thread ends, or at the first failed step with its error text.
[[nodiscard]] Status start_node(CliArgs args);

}  // namespace velk

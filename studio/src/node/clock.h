#pragma once

#include <chrono>
#include <cstdint>

#include "base/result.h"

namespace velk::node {

// Whole milliseconds since the Unix epoch (the sub-millisecond rest dropped). A time before
// the epoch fails with "Time went backwards".
[[nodiscard]] Result<std::uint64_t> unix_ms_of(std::chrono::system_clock::time_point when);

// The system clock's time as above; the heartbeat and the analytics stamp their samples with it.
[[nodiscard]] Result<std::uint64_t> now_unix_ms();

}  // namespace velk::node

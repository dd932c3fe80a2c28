#include "node/clock.h"

namespace velk::node {

Result<std::uint64_t> unix_ms_of(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return fail("Time went backwards");
  // A non-negative duration truncates toward zero, which drops the sub-millisecond rest.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

Result<std::uint64_t> now_unix_ms() { return unix_ms_of(std::chrono::system_clock::now()); }

}  // namespace velk::node

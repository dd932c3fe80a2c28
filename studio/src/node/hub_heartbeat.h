#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "core/hub_client.h"

namespace velk::node {

inline constexpr std::chrono::seconds kHubPingPeriod{60};
// Ten hours of node counts at one sample a cycle.
inline constexpr std::size_t kNodeCountSamplesKept = 600;

// Body of the "start_node_hub_ping" thread: sleeps a period, then runs a cycle stamped with the
// clock, for ever. Returns only when the clock reads before the Unix epoch.
[[nodiscard]] Status hub_ping_loop();

// One cycle without the sleep: the signed heartbeat, the online query and the two node counts,
// all stamped with `timestamp`. Every hub failure is logged and passed over.
void hub_ping_cycle(std::uint64_t timestamp, const HubClient& hub = {});

}  // namespace velk::node

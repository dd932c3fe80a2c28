#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.h"

namespace velk::node {

inline constexpr std::chrono::seconds kAnalyticsPeriod{1};
// About two minutes of storage and bandwidth at one sample a tick.
inline constexpr std::size_t kTransferSamplesKept = 120;

// Body of the "start_node_analytics" thread: sleeps a period, then runs a tick stamped with the
// clock, for ever. Returns only when the clock reads before the Unix epoch.
[[nodiscard]] Status analytics_loop();

// One tick without the sleep: appends [t, bytes held], [t, bytes downloaded] and [t, bytes
// uploaded] and raises each resource's byte counters to the engine's figures.
void analytics_tick(std::uint64_t t);

// What a tick's walk of the list saw. A later tick that finds the list's revision and the
// figures' generation unchanged repeats the bytes held and adds nothing, without a walk.
struct AnalyticsSeen {
  std::uint64_t resources_revision = 0;
  std::uint64_t figures_generation = 0;
  std::uint64_t storage = 0;
};
void analytics_tick(std::uint64_t t, std::optional<AnalyticsSeen>& seen);

}  // namespace velk::node

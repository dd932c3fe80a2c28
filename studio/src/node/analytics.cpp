#include "node/analytics.h"

#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/node_state.h"
#include "core/records.h"
#include "node/clock.h"
#include "node/torrent_alerts.h"

namespace velk::node {
namespace {

// The latest figures the engine reported for a resource's torrent; none without a handle, or
// before the engine's first report on it. Read under the NodeState lock from the table that the
// service's alert pump fills: no call into the engine.
template <class FindFigures>
const TorrentFigures* figures_of(const NodeState& node, std::string_view varnholt_id, const FindFigures& find) {
  const auto found = node.torrent_handles.find(varnholt_id);
  if (found == node.torrent_handles.end()) return nullptr;
  return find(found->second);
}

void keep_newest(std::vector<StatSample>& series) {
  if (series.size() > kTransferSamplesKept) {
    series.erase(series.begin(), series.end() - static_cast<std::ptrdiff_t>(kTransferSamplesKept));
  }
}

}  // namespace

void analytics_tick(std::uint64_t t) {
  std::optional<AnalyticsSeen> none;
  analytics_tick(t, none);
}

void analytics_tick(std::uint64_t t, std::optional<AnalyticsSeen>& seen) {
  // Read before the list: figures that land during the walks move it again for the next tick.
  const std::uint64_t generation = torrent_figures().generation();
  const bool unchanged = seen && node_state().with([&](const NodeState& node) {
    return seen->resources_revision == node.resources_revision && seen->figures_generation == generation;
  });
  std::uint64_t storage = 0;
  std::uint64_t down = 0;
  std::uint64_t up = 0;
  if (unchanged) {
    // The counters reached the engine's figures at the last walk, and neither has moved since.
    storage = seen->storage;
  } else {
    // Four lock spans, so other users of NodeState get in between the passes. The tick's own
    // changes need no second walk, others made between the spans do.
    std::uint64_t revision = 0;
    bool unbroken = true;
    // At the start of each later span: whether another user changed the list in between.
    const auto follow = [&](const NodeState& node) {
      unbroken = unbroken && node.resources_revision == revision;
      revision = node.resources_revision;
    };
    storage = node_state().with([&](const NodeState& node) {
      revision = node.resources_revision;
      return torrent_figures().with([&](const auto& find) {
        std::uint64_t held = 0;
        for (const Resource& resource : node.resources) {
          if (const auto* figures = figures_of(node, resource.varnholt_id, find)) held += figures->verified;
        }
        return held;
      });
    });

    down = node_state().with([&](NodeState& node) {
      follow(node);
      return torrent_figures().with([&](const auto& find) {
        std::uint64_t gained = 0;
        for (Resource& resource : node.resources) {
          if (resource.status != ResourceStatus::Downloading) continue;
          const auto* figures = figures_of(node, resource.varnholt_id, find);
          if (figures && figures->verified > resource.downloaded_bytes) {
            gained += figures->verified - resource.downloaded_bytes;
            resource.downloaded_bytes = figures->verified;
          }
        }
        if (gained > 0) revision = ++node.resources_revision;
        return gained;
      });
    });

    up = node_state().with([&](NodeState& node) {
      follow(node);
      return torrent_figures().with([&](const auto& find) {
        std::uint64_t gained = 0;
        for (Resource& resource : node.resources) {
          const auto* figures = figures_of(node, resource.varnholt_id, find);
          if (figures && figures->uploaded > resource.uploaded_bytes) {
            gained += figures->uploaded - resource.uploaded_bytes;
            resource.uploaded_bytes = figures->uploaded;
          }
        }
        if (gained > 0) revision = ++node.resources_revision;
        return gained;
      });
    });
    if (unbroken) {
      seen = AnalyticsSeen{revision, generation, storage};
    } else {
      seen.reset();
    }
  }

  node_state().with([&](NodeState& node) {
    auto& stats = node.node_stats;
    stats.storage_used.push_back({t, storage});
    stats.download_bandwidth.push_back({t, down});
    stats.upload_bandwidth.push_back({t, up});
    keep_newest(stats.storage_used);
    keep_newest(stats.download_bandwidth);
    keep_newest(stats.upload_bandwidth);
  });
}

Status analytics_loop() {
  std::optional<AnalyticsSeen> seen;
  for (;;) {
    std::this_thread::sleep_for(kAnalyticsPeriod);
    const auto now = now_unix_ms();
    if (!now) return fail(now.failure());
    analytics_tick(*now, seen);
  }
}

}  // namespace velk::node

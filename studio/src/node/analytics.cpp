#include "node/analytics.h"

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
  // Four lock spans, so other users of NodeState get in between the passes.
  const std::uint64_t storage = node_state().with([](const NodeState& node) {
    return torrent_figures().with([&](const auto& find) {
      std::uint64_t held = 0;
      for (const Resource& resource : node.resources) {
        if (const auto* figures = figures_of(node, resource.varnholt_id, find)) held += figures->verified;
      }
      return held;
    });
  });

  const std::uint64_t down = node_state().with([](NodeState& node) {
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
      return gained;
    });
  });

  const std::uint64_t up = node_state().with([](NodeState& node) {
    return torrent_figures().with([&](const auto& find) {
    std::uint64_t gained = 0;
    for (Resource& resource : node.resources) {
      const auto* figures = figures_of(node, resource.varnholt_id, find);
      if (figures && figures->uploaded > resource.uploaded_bytes) {
        gained += figures->uploaded - resource.uploaded_bytes;
        resource.uploaded_bytes = figures->uploaded;
      }
    }
    return gained;
    });
  });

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
  for (;;) {
    std::this_thread::sleep_for(kAnalyticsPeriod);
    const auto now = now_unix_ms();
    if (!now) return fail(now.failure());
    analytics_tick(*now);
  }
}

}  // namespace velk::node

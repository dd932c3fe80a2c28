#include "node/analytics.h"

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/records.h"
#include "core/state.h"
#include "node/clock.h"

namespace velk::node {
namespace {

struct TorrentFigures {
  // Bytes of whole pieces that passed their hash check: what the node holds and has verified.
  std::uint64_t progress = 0;
  // Payload sent to peers since the torrent joined the session; pausing does not reset it.
  std::uint64_t uploaded = 0;
};

std::uint64_t non_negative(std::int64_t count) { return count > 0 ? static_cast<std::uint64_t>(count) : 0; }

TorrentFigures figures_from(const lt::torrent_status& status) {
  return TorrentFigures{non_negative(status.total_done), non_negative(status.all_time_upload)};
}

// Every torrent's figures from one call into the engine, taken once a tick: asking each handle
// in each pass would cost a round trip to the engine's thread per torrent and pass.
using TickFigures = std::map<lt::torrent_handle, TorrentFigures>;

TickFigures session_figures(const NodeState& node) {
  TickFigures figures;
  if (!node.torrent_session) return figures;
  std::vector<lt::torrent_status> statuses;
  try {
    // No query flags: partial pieces stay out of total_done, and nothing else is needed.
    statuses = node.torrent_session->get_torrent_status([](const lt::torrent_status&) { return true; }, {});
  } catch (const std::exception&) {
    return figures;
  }
  for (const lt::torrent_status& status : statuses) figures.emplace(status.handle, figures_from(status));
  return figures;
}

// The engine's figures for a resource's torrent; a resource without a usable handle has none.
// Called under the NodeState lock: the statistics call answers from the engine at once.
std::optional<TorrentFigures> figures_of(const NodeState& node, std::string_view varnholt_id,
                                         const TickFigures& tick) {
  const auto found = node.torrent_handles.find(varnholt_id);
  if (found == node.torrent_handles.end()) return std::nullopt;
  if (const auto known = tick.find(found->second); known != tick.end()) return known->second;
  try {
    return figures_from(found->second.status({}));
  } catch (const std::exception&) {
    // A handle whose torrent has left the session throws.
    return std::nullopt;
  }
}

void keep_newest(std::vector<StatSample>& series) {
  if (series.size() > kTransferSamplesKept) {
    series.erase(series.begin(), series.end() - static_cast<std::ptrdiff_t>(kTransferSamplesKept));
  }
}

}  // namespace

void analytics_tick(std::uint64_t t) {
  // Four lock spans, so other users of NodeState get in between the passes.
  TickFigures tick;
  const std::uint64_t storage = node_state().with([&tick](const NodeState& node) {
    tick = session_figures(node);
    std::uint64_t held = 0;
    for (const Resource& resource : node.resources) {
      if (const auto figures = figures_of(node, resource.varnholt_id, tick)) held += figures->progress;
    }
    return held;
  });

  const std::uint64_t down = node_state().with([&tick](NodeState& node) {
    std::uint64_t gained = 0;
    for (Resource& resource : node.resources) {
      if (resource.status != ResourceStatus::Downloading) continue;
      const auto figures = figures_of(node, resource.varnholt_id, tick);
      if (figures && figures->progress > resource.downloaded_bytes) {
        gained += figures->progress - resource.downloaded_bytes;
        resource.downloaded_bytes = figures->progress;
      }
    }
    return gained;
  });

  const std::uint64_t up = node_state().with([&tick](NodeState& node) {
    std::uint64_t gained = 0;
    for (Resource& resource : node.resources) {
      const auto figures = figures_of(node, resource.varnholt_id, tick);
      if (figures && figures->uploaded > resource.uploaded_bytes) {
        gained += figures->uploaded - resource.uploaded_bytes;
        resource.uploaded_bytes = figures->uploaded;
      }
    }
    return gained;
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
    if (!now) return fail(now.error());
    analytics_tick(*now);
  }
}

}  // namespace velk::node

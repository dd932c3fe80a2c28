#pragma once

// Only the engine's forward declarations: the handles are complete where they are used.
#include <libtorrent/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "core/records.h"
#include "core/wallet.h"

namespace velk {

struct NodeState {
  std::optional<NodeWallet> wallet;
  std::string node_id = "VELKN";
  NodeStats node_stats;
  std::vector<Resource> resources;
  // Bumped by every change to `resources` (a record's field or the list itself): the pinned
  // resources reply reuses its text, and the service pass and the analytics skip their walks of
  // the list, until the next change.
  std::uint64_t resources_revision = 0;
  struct ResourcesText {
    std::uint64_t revision = 0;
    std::shared_ptr<const std::string> text;
  } resources_text;
  // The records' positions in `resources`, sorted by their varnholt_id's hash, then position, as
  // of that revision and size of the list: a store of an added torrent finds its record without
  // walking the list, which at start would be one walk per torrent.
  struct RecordPositions {
    std::uint64_t revision = 0;
    std::size_t size = 0;
    std::vector<std::pair<std::size_t, std::size_t>> by_hash;
  } record_positions;
  std::string wallet_address;
  // Handles share their torrent with the engine; a copy may be kept and used after the lock.
  std::map<std::string, lt::torrent_handle, std::less<>> torrent_handles;
  std::shared_ptr<lt::session> torrent_session;
  NodeStatus node_status = NodeStatus::Online;
};

// The process-wide node state, built on first use. Held together with the application state
// only with that one taken first.
[[nodiscard]] Guarded<NodeState>& node_state();

}  // namespace velk

#pragma once

#include <libtorrent/fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace velk::node {

struct TorrentSessionOptions {
  // Every torrent's folder goes inside it; made when missing.
  std::string download_folder;
  // Where the DHT's routing table is kept between runs; empty keeps nothing.
  std::string dht_state_file;
  // An ephemeral port: the socket exists only so trackers and the DHT work; nobody may dial in.
  std::string listen_interfaces = "0.0.0.0:0";
  // "host:port,..." to join the DHT through; none keeps the engine's own routers. An empty text
  // makes libtorrent 2.0 restart the DHT without the loaded state.
  std::optional<std::string> dht_bootstrap_nodes;
};

// $XDG_STATE_HOME/velk/dht.dat, or ~/.local/state/velk/dht.dat when that variable is unset or
// not an absolute path. Kept outside the runtime directory, which belongs to the user's data.
[[nodiscard]] Result<std::string> default_dht_state_file();

// A session with the DHT on (its earlier state loaded when the file holds one), no incoming
// connections, no port mapping or local discovery, and no record of torrents between runs.
[[nodiscard]] Result<std::shared_ptr<lt::session>> make_torrent_session(const TorrentSessionOptions& options);

// Replaces the file with the DHT's current state so that a crash leaves the old or the new one.
[[nodiscard]] Status save_dht_state(lt::session& session, const std::string& file);

// A torrent's id: the first 64 bits of its v1 info-hash (of the v2 one for a v2-only torrent).
// It depends on the content alone, so an id saved in an earlier run names the same torrent.
[[nodiscard]] std::uint64_t torrent_id_of(const lt::info_hash_t& hashes);

}  // namespace velk::node

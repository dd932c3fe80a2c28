#pragma once

#include <utility>  // before Asio, which g++ 12 otherwise trips over

#include <boost/asio/any_io_executor.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/records.h"
#include "core/result.h"
#include "core/state.h"

namespace velk::node {

// The answer to adding a torrent whose content the session already holds.
inline constexpr std::string_view kAlreadyManaged = "Alreadymanaged returned from add torrent";

// "{namespace}-{name}", or a message naming both when either holds "/", "\" or ":".
[[nodiscard]] Result<std::string> download_folder_name(const Resource& resource);

// What the engine needs to add the resource's torrent into its folder inside `session_folder`:
// a magnet link is parsed, an HTTP(S) link is fetched (the engine cannot fetch one itself).
// Blocks while the torrent file downloads, at most 30 seconds.
[[nodiscard]] Result<lt::add_torrent_params> add_params_for(const Resource& resource,
                                                           const std::string& session_folder);

// Adds the torrent, running and managed by us alone (never queued or paused by the engine).
// Content the session holds already fails with kAlreadyManaged.
[[nodiscard]] Result<lt::torrent_handle> add_to_session(lt::session& session, lt::add_torrent_params params);

// The first resource with this varnholt_id takes the torrent id, and the handle goes into the map
// in place of any earlier one. False, with nothing stored, when no resource has that id.
bool store_added_torrent(NodeState& node, std::string_view varnholt_id, const lt::torrent_handle& handle,
                         std::uint64_t torrent_id);

// Starts the add task on the runtime and returns at once; nobody waits for it. It logs its own
// failures and stores the handle only once the torrent has its metadata (for a magnet link,
// once peers have sent it), so a stored handle always reports the real size.
void add_resource_torrent(const boost::asio::any_io_executor& runtime, Resource resource,
                          std::shared_ptr<lt::session> session, std::string session_folder);

}  // namespace velk::node

#pragma once

#include <utility>  // before Asio, which g++ 12 otherwise trips over

#include <boost/asio/any_io_executor.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/node_state.h"
#include "core/records.h"
#include "node/torrent_alerts.h"

namespace velk::node {

// "{namespace}-{name}", or a message naming both when either holds "/", "\" or ":".
[[nodiscard]] Result<std::string> download_folder_name(const Resource& resource);

using ParamsReady = std::function<void(Result<lt::add_torrent_params>)>;

// What the engine needs to add the resource's torrent into its folder inside `session_folder`:
// a magnet link is parsed, an HTTP(S) link is fetched (the engine cannot fetch one itself) within
// 30 seconds, and no thread waits meanwhile. `done` runs on `executor`.
void add_params_for(const Resource& resource, const std::string& session_folder,
                    const boost::asio::any_io_executor& executor, ParamsReady done);

// The first resource with this varnholt_id takes the torrent id, and the handle goes into the map
// in place of any earlier one. False, with nothing stored, when no resource has that id.
bool store_added_torrent(NodeState& node, std::string_view varnholt_id, const lt::torrent_handle& handle,
                         std::uint64_t torrent_id);

// Starts the add task on the pump's strand and returns at once; nobody waits for it. It logs its
// own failures and stores the handle only once the torrent has its metadata (for a magnet link,
// once peers have sent it, as the engine's alert tells), so a stored handle always reports the
// real size. A folder that holds another torrent's files is refused. The task keeps only the
// resource's id, namespace, name and link.
void add_resource_torrent(const std::shared_ptr<AlertPump>& pump, const Resource& resource, std::string session_folder);

// Add tasks started and not yet answered by the engine (or given up before it): the service
// starts more only while fewer than kAddTasksUnderWay are. A start with many pinned resources
// then hands them to the engine as it takes them, instead of queueing every add with its
// parameters at once: those would all be alive together, and once freed leave holes the
// allocator cannot return between the tables kept after them.
inline constexpr std::size_t kAddTasksUnderWay = 1024;
// Once this few are left, the service is woken to start the next ones.
inline constexpr std::size_t kAddTasksResumeAt = kAddTasksUnderWay / 2;
[[nodiscard]] std::size_t add_tasks_under_way();

}  // namespace velk::node

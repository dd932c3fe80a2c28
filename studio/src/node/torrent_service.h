#pragma once

#include <utility>  // before Asio, which g++ 12 otherwise trips over

#include <boost/asio/any_io_executor.hpp>
#include <libtorrent/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/hub_client.h"
#include "core/node_state.h"
#include "node/torrent_alerts.h"
#include "node/torrent_session.h"

namespace velk::node {

// How the service is set up; the defaults come from default_service_options().
struct ServiceOptions {
  TorrentSessionOptions session;  // its download_folder is set from the runtime directory
  HubClient hub;                  // completion reports go here
  std::chrono::milliseconds dht_save_period = std::chrono::minutes(5);
};

// What the service keeps for its whole run. The runtime runs the alert pump, and on its strand
// the add tasks and the deletions; none of them holds a thread while it waits.
struct ServiceContext {
  boost::asio::any_io_executor runtime;
  std::shared_ptr<lt::session> session;
  std::shared_ptr<AlertPump> pump;
  std::string download_folder;
  std::string dht_state_file;
  HubClient hub;
  std::chrono::milliseconds dht_save_period{};
  std::chrono::steady_clock::time_point dht_saved_at;
  // The list's revision and the engine figures' generation as the last walk of the list saw
  // them: a pass walks it again only once either has moved.
  struct Seen {
    std::uint64_t resources_revision = 0;
    std::uint64_t figures_generation = 0;
  };
  std::optional<Seen> walked;
  // Records visited by the walks so far.
  std::uint64_t resources_visited = 0;
  // Whether the last walk left Pending resources for fewer add tasks under way.
  bool adds_held_back = false;
  // Whether the next pass comes after the usual period: the last one asked the engine for a
  // state update, or changed the list itself (which may leave it work). Else it waits for a change.
  bool keep_period = false;
};

// The DHT state file under the user's state folder and the hub in force. Without a home directory
// the DHT state is simply not kept.
[[nodiscard]] ServiceOptions default_service_options();

// The thread body of "start_node_service": builds the runtime, makes the session and runs the
// passes for the rest of the process. Returns only when the service cannot run at all.
[[nodiscard]] Status node_service_main();

// Copies the runtime directory, makes the session over its "resources" folder, starts its alert
// pump and publishes the session in NodeState. No lock is held while the session is made.
[[nodiscard]] Result<ServiceContext> start_torrent_service(boost::asio::any_io_executor runtime,
                                                           ServiceOptions options);

// A pass every 100 ms while torrents report through state updates (or a pass left work for the
// next), else a pass as soon as wake_torrent_service is called (and at least every second), forever.
[[noreturn]] void run_torrent_service(ServiceContext& context);

// Until the next pass is due: the period when the context says to keep it, else the first
// wake_torrent_service call since the last pass, or a second at most.
void wait_for_next_pass(const ServiceContext& context);

// Called with every change to the resources that the next pass must act on (a new record, a
// request, a stored torrent): an idle service runs its pass at once instead of at its next poll.
void wake_torrent_service();

// One pass without the sleep: deletions (started, their end reported by the pump), new downloads,
// progress from the latest state update, completion reports, pause and resume requests, a request
// for the next state update, and the DHT state when its period has passed. Waits for nothing.
// The list is walked only when it or the engine's figures changed since the last walk.
void run_service_pass(ServiceContext& context);

// Under the caller's NodeState lock: drops the resources flagged for deletion and their handle
// entries; gives, in list order, the ids of the torrents the engine must delete.
[[nodiscard]] std::vector<std::uint64_t> purge_deleted_resources(NodeState& node);

// "N/A" for a total of 0, else the percentage with two decimals rounded to nearest, e.g. "42.17%".
[[nodiscard]] std::string progress_text(std::uint64_t progress, std::uint64_t total);

// The hub's download_complete call (its body never read); `done` runs on `executor` with the
// outcome: any failure or a status outside 200-299 is "Hub unreachable". Returns at once: nothing
// waits for the hub.
void report_download_complete(const HubClient& hub, std::string_view varnholt_id,
                              const boost::asio::any_io_executor& executor, std::function<void(Status)> done);

}  // namespace velk::node

#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/records.h"
#include "platform/http_client.h"

// Every call the node itself makes to the hub, in one place. Pages make their own calls.
namespace velk::hub_api {

inline constexpr std::string_view kNodeHubPing = "/api/node_hub_ping";            // POST signed body
inline constexpr std::string_view kIsNodeOnline = "/api/is_node_online/";         // + node id; POST signed body
inline constexpr std::string_view kGetTotalNodes = "/api/get_total_nodes";        // GET {"count":n}
inline constexpr std::string_view kGetOnlineNodes = "/api/get_online_nodes";      // GET {"count":n}
inline constexpr std::string_view kGetResource = "/api/get_resource/";            // + varnholt id; GET description
inline constexpr std::string_view kDownloadComplete = "/api/download_complete/";  // + varnholt id; GET, status only
inline constexpr std::string_view kGetNodeRewards = "/api/get_node_rewards/";     // + node id; GET
inline constexpr std::string_view kLeaderboardVote = "/api/leaderboard_register_vote";  // POST signed body

// The hub's address of a call: the hub URL in force, the path, and the call's last segment (an
// id), which stays one segment whatever it holds.
[[nodiscard]] inline std::string url(std::string_view path, std::string_view segment = {}) {
  std::string out = hub_url();
  out.append(path).append(platform::path_segment(segment));
  return out;
}

// The node's own hub calls are asked nothing that may take longer.
inline constexpr long kTimeoutMs = 30000;

[[nodiscard]] inline platform::HttpRequestOptions node_call_options() {
  platform::HttpRequestOptions options;
  options.timeout = std::chrono::milliseconds(kTimeoutMs);
  return options;
}

}  // namespace velk::hub_api

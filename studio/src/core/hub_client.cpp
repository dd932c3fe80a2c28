/*
 * Builds the HttpCall for each hub request out of the client's base URL, a fixed path and one of
 * the client's two time limits. Nothing here changes the client, and the calls do not depend on
 * one another. Signed bodies arrive ready made and are moved into the call unchanged, so signing
 * is the caller's part.
 */
#include "core/hub_client.h"

#include <utility>

namespace velk {
namespace {

using namespace std::string_view_literals;

constexpr auto kNodeHubPing = "/api/node_hub_ping"sv;
constexpr auto kIsNodeOnline = "/api/is_node_online/"sv;
constexpr auto kGetTotalNodes = "/api/get_total_nodes"sv;
constexpr auto kGetOnlineNodes = "/api/get_online_nodes"sv;
constexpr auto kGetResource = "/api/get_resource/"sv;
constexpr auto kDownloadComplete = "/api/download_complete/"sv;
constexpr auto kGetNodeRewards = "/api/get_node_rewards/"sv;
constexpr auto kLeaderboardVote = "/api/leaderboard_register_vote"sv;
constexpr auto kJsonContentType = "application/json"sv;

// Only the time limit is set; every other option keeps its default until the calling method
// changes it.
platform::HttpRequestOptions within(std::chrono::milliseconds timeout) {
  platform::HttpRequestOptions options;
  options.timeout = timeout;
  return options;
}

}  // namespace

std::string HubClient::url(std::string_view path, std::string_view segment) const {
  std::string out = base_url;
  // The path goes in as it stands and only the segment is encoded, so a path that takes an id has
  // to bring its own closing slash. An id "a/b" after "/api/get_resource/" becomes "a%2Fb" and
  // cannot reach into another path.
  out.append(path).append(platform::path_segment(segment));
  return out;
}

platform::HttpCall HubClient::node_hub_ping(std::string signed_body) const {
  return platform::HttpCall::post(url(kNodeHubPing), std::move(signed_body), std::string(kJsonContentType),
                                  within(node_timeout));
}

platform::HttpCall HubClient::is_node_online(std::string_view node_id, std::string signed_body) const {
  return platform::HttpCall::post(url(kIsNodeOnline, node_id), std::move(signed_body), std::string(kJsonContentType),
                                  within(node_timeout));
}

platform::HttpCall HubClient::get_total_nodes() const {
  return platform::HttpCall::get(url(kGetTotalNodes), within(node_timeout));
}

platform::HttpCall HubClient::get_online_nodes() const {
  return platform::HttpCall::get(url(kGetOnlineNodes), within(node_timeout));
}

platform::HttpCall HubClient::get_resource(std::string_view varnholt_id) const {
  return platform::HttpCall::get(url(kGetResource, varnholt_id), within(node_timeout));
}

platform::HttpCall HubClient::download_complete(std::string_view varnholt_id) const {
  platform::HttpRequestOptions options = within(node_timeout);
  options.discard_body = true;
  // The hub is given back its own id exactly as it wrote it: no escaping here. An id that makes
  // no URL is a failed report.
  std::string address = base_url;
  // This is why url() is not used: an id "a/b" goes out here as two segments, not as "a%2Fb".
  address.append(kDownloadComplete).append(varnholt_id);
  return platform::HttpCall::get(std::move(address), options);
}

platform::HttpCall HubClient::get_node_rewards(std::string_view node_id) const {
  // Uses the wallet limit, which is no limit at all unless the client's holder set one, so the
  // caller has to be able to wait.
  return platform::HttpCall::get(url(kGetNodeRewards, node_id), within(wallet_timeout));
}

platform::HttpCall HubClient::leaderboard_register_vote(std::string signed_body) const {
  platform::HttpRequestOptions options = within(wallet_timeout);
  // Unlike discard_body, this still leaves the text of a refusal for the caller to show or log.
  options.discard_success_body = true;
  return platform::HttpCall::post(url(kLeaderboardVote), std::move(signed_body), std::string(kJsonContentType),
                                  options);
}

}  // namespace velk

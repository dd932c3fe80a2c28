#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/records.h"
#include "platform/http_client.h"

namespace velk {

// Every call the node itself makes to the hub, in one place: where each goes and how long it may
// take. A plain value, so a caller (a test) can point it elsewhere or shorten its limits; built by
// default it holds the hub URL in force and the limits of production. Pages make their own calls.
// An id in a call's last path segment is percent-encoded and stays that one segment whatever it
// holds.
struct HubClient {
  std::string base_url = hub_url();
  // The heartbeat, the node counts, resource descriptions and completion reports.
  std::chrono::milliseconds node_timeout{30000};
  // Rewards and votes answer a page's request and wait as long as the hub takes.
  std::chrono::milliseconds wallet_timeout = platform::kNoTimeLimit;

  // POST of the signed heartbeat.
  [[nodiscard]] platform::HttpCall node_hub_ping(std::string signed_body) const;
  // POST of the same signed body; the answer "true" means online.
  [[nodiscard]] platform::HttpCall is_node_online(std::string_view node_id, std::string signed_body) const;
  // GETs of {"count":n}.
  [[nodiscard]] platform::HttpCall get_total_nodes() const;
  [[nodiscard]] platform::HttpCall get_online_nodes() const;
  // GET of the resource's description.
  [[nodiscard]] platform::HttpCall get_resource(std::string_view varnholt_id) const;
  // GET whose status alone counts: the body is never read.
  [[nodiscard]] platform::HttpCall download_complete(std::string_view varnholt_id) const;
  // GET of {"rewards_eth":n,"rewards_base":n}.
  [[nodiscard]] platform::HttpCall get_node_rewards(std::string_view node_id) const;
  // POST of the signed vote; an accepted vote's body is never read, a refusal's is kept.
  [[nodiscard]] platform::HttpCall leaderboard_register_vote(std::string signed_body) const;

  // The hub's address of a call: the base URL, the path and the one-segment id.
  [[nodiscard]] std::string url(std::string_view path, std::string_view segment = {}) const;
};

}  // namespace velk

/*
 * Runs the node's periodic exchange with the hub. Each cycle builds one JSON payload from the node
 * id and the timestamp, signs it with the wallet and sends the same signed body twice: as a ping,
 * whose reply feeds the version check, and as an online query, whose reply sets the node status.
 * The two node counts are fetched afterwards, signature or not, and go into the stats series.
 * Results are stored through app_state() and node_state(), and no NodeState lock is held while a
 * request is in flight.
 */
#include "node/hub_heartbeat.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/hub_client.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/node_state.h"
#include "core/records.h"
#include "core/wallet.h"
#include "node/clock.h"
#include "platform/http_client.h"

namespace velk::node {
namespace {

using namespace std::string_view_literals;

constexpr auto kUnreachable = "Hub unreachable"sv;

std::string heartbeat_payload(std::string_view node_id, std::uint64_t timestamp) {
  std::string payload = "{\"node_id\":";
  append_json_string(payload, node_id);
  payload.append(",\"timestamp\":");
  append_json(payload, timestamp);
  payload.push_back('}');
  return payload;
}

// Signing is local work and reads the wallet in place, so it runs under the lock.
Result<std::string> sign_heartbeat(std::string_view payload) {
  return node_state().with([&](const NodeState& node) -> Result<std::string> {
    // Without a wallet the cycle logs this error and goes straight on to the two unsigned counts.
    if (!node.wallet) return fail("no node wallet");
    return sign_payload(*node.wallet, payload);
  });
}

void set_node_status(NodeStatus status) {
  node_state().with([status](NodeState& node) { node.node_status = status; });
}

// The text under "version" of a JSON object, or nothing when the reply is anything else.
std::optional<std::string> version_of(std::string_view body) {
  auto document = parse_json_text(body);
  if (!document || !document->is_object()) return std::nullopt;
  const auto found = document->find("version");
  if (found == document->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The integer under "count", any signed 64-bit value kept as its 64 bits; fractions, exponents
// and larger numbers are refused.
std::optional<std::uint64_t> count_of(std::string_view body) {
  auto document = parse_json_text(body);
  if (!document || !document->is_object()) return std::nullopt;
  const auto found = document->find("count");
  if (found == document->end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto number = found->get<std::uint64_t>();
    // The upper bound is the signed maximum: 9223372036854775807 is kept, 9223372036854775808
    // gives nothing.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return number;
  }
  // The unsigned case has returned above, so this one is left with negative numbers: -1 comes out
  // as 18446744073709551615.
  if (found->is_number_integer()) return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return std::nullopt;
}

void ping_hub(const HubClient& hub, const std::string& body) {
  const auto reply = platform::http_perform(hub.node_hub_ping(body));
  if (!reply) {
    log_line(LogLevel::Error, kUnreachable);
    // Not final for the cycle: ask_if_online runs next and overwrites this if the hub answers that
    // query.
    set_node_status(NodeStatus::Offline);
    return;
  }
  // Stays empty both for a failed status and for a body without a version text, so the two share
  // one branch below.
  std::optional<std::string> version;
  if (reply->succeeded()) version = version_of(reply->body);
  if (!version) {
    log_line(LogLevel::Warn, "hub ping response not OK: " + reply->body);
    set_node_status(NodeStatus::Offline);
    return;
  }
  // Compared for equality, with no ordering of versions: any other text sets the flag, and a
  // matching one clears it again.
  const bool outdated = *version != APP_VERSION;
  app_state().with([&](AppState& app) {
    app.version_outdated = outdated;
    if (outdated) {
      log_line(LogLevel::Warn, "version " + std::string(APP_VERSION) + " outdated, update to the latest version " +
                                   *version);
    }
  });
}

// A transport failure or an error status leaves the node status as the ping left it; only a
// successful reply changes it.
void ask_if_online(const HubClient& hub, const std::string& node_id, const std::string& body) {
  const auto reply = platform::http_perform(hub.is_node_online(node_id, body));
  if (!reply) {
    log_line(LogLevel::Error, kUnreachable);
    return;
  }
  if (!reply->succeeded()) {
    log_line(LogLevel::Warn, "hub online response not OK: " + reply->body);
    return;
  }
  // The whole body must be exactly the four characters of true; any other successful reply means
  // offline.
  const NodeStatus status = reply->body == "true" ? NodeStatus::Online : NodeStatus::Offline;
  set_node_status(status);
}

// Nothing on any failure, whether of transport, status or parsing, and the caller then skips that
// sample.
std::optional<std::uint64_t> fetch_count(platform::HttpCall call) {
  const auto reply = platform::http_perform(std::move(call));
  std::optional<std::uint64_t> count;
  if (reply && reply->succeeded()) count = count_of(reply->body);
  if (!count) log_line(LogLevel::Error, kUnreachable);
  return count;
}

void keep_newest(std::vector<StatSample>& series) {
  if (series.size() > kNodeCountSamplesKept) {
    // Drops from the front, where the oldest samples are: with 601 samples the first one goes and
    // 600 stay.
    series.erase(series.begin(), series.end() - static_cast<std::ptrdiff_t>(kNodeCountSamplesKept));
  }
}

}  // namespace

void hub_ping_cycle(std::uint64_t timestamp, const HubClient& hub) {
  const std::string node_id = node_state().with([](const NodeState& node) { return node.node_id; });
  const std::string payload = heartbeat_payload(node_id, timestamp);

  // Without a signature there is nothing to send to the two signed calls; the counts need none.
  if (const auto signature = sign_heartbeat(payload); !signature) {
    log_line(LogLevel::Error, "cannot sign the hub heartbeat: " + signature.error());
  } else {
    const std::string body = signed_body(payload, *signature);
    ping_hub(hub, body);
    ask_if_online(hub, node_id, body);
  }

  const auto total = fetch_count(hub.get_total_nodes());
  const auto online = fetch_count(hub.get_online_nodes());
  node_state().with([&](NodeState& node) {
    auto& stats = node.node_stats;
    // A failed count leaves a gap in its own series only, so the two can differ in length; match
    // samples by timestamp, not by index.
    if (total) stats.total_nodes.push_back({timestamp, *total});
    if (online) stats.online_nodes.push_back({timestamp, *online});
    keep_newest(stats.total_nodes);
    keep_newest(stats.online_nodes);
  });
}

Status hub_ping_loop() {
  for (;;) {
    // The period runs from the end of a cycle, so a cycle that takes 5 seconds puts the next one
    // 65 seconds after its start.
    std::this_thread::sleep_for(kHubPingPeriod);
    const auto now = now_unix_ms();
    if (!now) return fail(now.failure());
    hub_ping_cycle(*now);
  }
}

}  // namespace velk::node

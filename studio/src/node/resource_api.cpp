/*
 * Answers the node's HTTP routes for pinned resources, node info and stats from the records in
 * NodeState. Handlers that change a record or add one raise resources_revision, which marks the
 * kept list text as stale, and wake the torrent service instead of calling the engine themselves.
 * Handlers that report copy what they need under the lock and write the JSON after releasing it,
 * so a long reply does not hold up other users of the state. Adding a resource first fetches its
 * description from the hub in a coroutine.
 */
#include "node/resource_api.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>

#include "core/hub_client.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/node_state.h"
#include "core/resource_from_hub.h"
#include "node/torrent_service.h"
#include "platform/http_client.h"

namespace velk::node {
namespace {

using web::HttpReply;

// Applies a change to every record with the id; answers "OK" whether or not one matched.
template <class Change>
HttpReply flag_every_match(const web::PathParams& params, Change change) {
  const std::string& id = params["varnholt_id"];
  node_state().with([&](NodeState& node) {
    bool matched = false;
    for (Resource& resource : node.resources) {
      if (resource.varnholt_id != id) continue;
      change(resource);
      matched = true;
    }
    // An unknown id leaves the revision alone, so the kept list text stays current and the service
    // is not woken for nothing.
    if (matched) {
      ++node.resources_revision;
      wake_torrent_service();
    }
  });
  return HttpReply::text("OK");
}

HttpReply json_reply(std::string body) {
  HttpReply reply = HttpReply::text(std::move(body));
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

// The first record that matches, copied out under the lock and written after it; 500 without one.
template <class Matches>
HttpReply first_match_reply(Matches matches) {
  const auto found = node_state().with([&](const NodeState& node) -> std::optional<Resource> {
    for (const Resource& resource : node.resources) {
      if (matches(resource)) return resource;
    }
    return std::nullopt;
  });
  if (!found) return HttpReply::empty(500);
  std::string body;
  resource_to_json(body, *found);
  return HttpReply::text(std::move(body));
}

}  // namespace

// Both parameters are taken by value so that the coroutine frame owns them: the id is still read
// after the wait, when a caller's reference might be gone.
boost::asio::awaitable<Result<std::string>> fetch_hub_resource(std::string varnholt_id, HubClient hub) {
  platform::HttpCall call = hub.get_resource(varnholt_id);
  auto response = co_await platform::http_fetch(std::move(call));
  if (!response) {
    log_line(LogLevel::Error, "Hub unreachable");
    co_return fail(response.failure());
  }
  // Only 200 will do; another success status such as 204 is reported as not found too.
  if (response->status != 200) {
    const std::string message =
        "resource not found in velk hub: " + varnholt_id + " - " + platform::status_line_text(response->status);
    log_line(LogLevel::Warn, message);
    co_return fail(message);
  }
  co_return std::move(response->body);
}

boost::asio::awaitable<HttpReply> node_add_resource(web::HttpRequest, web::PathParams params) {
  // No default argument to the coroutine: g++ 12 destroys such a temporary twice.
  const HubClient hub;
  auto description = co_await fetch_hub_resource(params["varnholt_id"], hub);
  // Both hub problems answer 502: an empty body when the fetch failed, the parser's message when
  // the description could not be read.
  if (!description) co_return HttpReply::empty(502);
  auto resource = resource_from_hub_json(*description);
  if (!resource) co_return HttpReply::text(resource.error(), 502);
  // Has to come before the push below, which moves the record's strings away.
  log_line(LogLevel::Info, "adding resource: " + resource->namespace_ + "/" + resource->name);
  node_state().with([&](NodeState& node) {
    // No look for an earlier record with this id, so the list can hold several: the flag routes
    // change every one, the lookups return the first.
    node.resources.push_back(std::move(*resource));
    ++node.resources_revision;
  });
  // The record must be in the list before the wake, or the service could look and find nothing
  // new.
  wake_torrent_service();
  co_return HttpReply::text("OK");
}

// Only marks the records: they stay in the list here, so is_resource_pinned still answers true
// while one is there.
HttpReply node_delete_resource(const web::HttpRequest&, const web::PathParams& params) {
  return flag_every_match(params, [](Resource& resource) { resource.should_delete = true; });
}

HttpReply node_pause_resource(const web::HttpRequest&, const web::PathParams& params) {
  return flag_every_match(params, [](Resource& resource) {
    resource.should_pause = true;
    // The status changes together with the request flag, so the next reply shows the pause without
    // waiting for the service.
    resource.status = ResourceStatus::Paused;
  });
}

HttpReply node_unpause_resource(const web::HttpRequest&, const web::PathParams& params) {
  return flag_every_match(params, [](Resource& resource) {
    resource.should_unpause = true;
    // Decided by the progress text alone: "100.00%" resumes as Seeding, "99.99%" as Downloading.
    // The choice matters to analytics_tick, which counts downloaded bytes only for Downloading
    // records.
    resource.status =
        resource.download_progress == "100.00%" ? ResourceStatus::Seeding : ResourceStatus::Downloading;
  });
}

HttpReply is_resource_pinned(const web::HttpRequest&, const web::PathParams& params) {
  const std::string& id = params["varnholt_id"];
  const bool pinned = node_state().with([&](const NodeState& node) {
    for (const Resource& resource : node.resources) {
      if (resource.varnholt_id == id) return true;
    }
    return false;
  });
  return HttpReply::text(pinned ? "true" : "false");
}

HttpReply get_resource(const web::HttpRequest&, const web::PathParams& params) {
  const std::string& id = params["varnholt_id"];
  return first_match_reply([&](const Resource& resource) { return resource.varnholt_id == id; });
}

HttpReply get_pinned_resources(const web::HttpRequest&, const web::PathParams&) {
  HttpReply reply;
  // Shares the kept string with the reply instead of copying the whole list text for each request.
  reply.shared_body = pinned_resources_text();
  return reply;
}

HttpReply get_resource_by_name(const web::HttpRequest&, const web::PathParams& params) {
  const std::string& namespace_ = params["namespace"];
  const std::string& name = params["name"];
  return first_match_reply(
      [&](const Resource& resource) { return resource.namespace_ == namespace_ && resource.name == name; });
}

HttpReply get_node_info(const web::HttpRequest&, const web::PathParams&) {
  // Both values come from one lock span, so they belong to the same moment.
  const auto [node_id, status] =
      node_state().with([](const NodeState& node) { return std::pair{node.node_id, node.node_status}; });
  std::string body = "{\"node_id\":";
  append_json_string(body, node_id);
  body.append(",\"status\":");
  append_json(body, status);
  body.push_back('}');
  return json_reply(std::move(body));
}

HttpReply get_node_stats(const web::HttpRequest&, const web::PathParams&) {
  // The copy stays small because the heartbeat and the analytics trim the series they append to,
  // at 600 and 120 samples.
  const NodeStats stats = node_state().with([](const NodeState& node) { return node.node_stats; });
  std::string body;
  node_stats_to_json(body, stats);
  return json_reply(std::move(body));
}

std::shared_ptr<const std::string> pinned_resources_text() {
  std::size_t count = 0;
  auto kept = node_state().with([&](const NodeState& node) {
    auto text = current_resources_text(node);
    // Taken in this span so that room for the copy can be made with no lock held. The list may
    // change before the copy, so the number is an estimate.
    if (!text) count = node.resources.size();
    return text;
  });
  if (kept) return kept;
  // Stale: copied under the lock with the revision it shows, written after it.
  ResourceListCopy copy = ResourceListCopy::with_room_for(count);
  // The revision must be read in the same span as the copy; read apart, the text could be filed
  // under a revision whose list it does not show.
  const std::uint64_t revision = node_state().with([&](const NodeState& node) {
    copy.take(node.resources);
    return node.resources_revision;
  });
  auto text = std::make_shared<std::string>();
  copy.append_json(*text);
  // Const from here on: once kept, the string is read by several replies at a time without a lock,
  // so it must not change.
  std::shared_ptr<const std::string> written = std::move(text);
  // Another reply or the saver may have kept a newer text meanwhile.
  node_state().with([&](NodeState& node) { keep_resources_text(node, revision, written); });
  // The caller gets the list as it was at its own copy, even when a newer text has been kept.
  return written;
}

}  // namespace velk::node

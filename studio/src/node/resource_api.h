#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/hub_client.h"
#include "core/records.h"
#include "core/resource_list.h"
#include "web/router.h"

namespace velk::node {

// The JSON text of every pinned resource, as /api/get_pinned_resources sends it: the text kept
// with NodeState, written again (with no lock held) only when the list's revision has moved.
[[nodiscard]] std::shared_ptr<const std::string> pinned_resources_text();

// The body of the hub's 200 reply describing a resource; any other status or a transport
// failure is an error (logged as the node's routes log it). Holds no thread while it waits.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> fetch_hub_resource(std::string varnholt_id, HubClient hub);

boost::asio::awaitable<web::HttpReply> node_add_resource(web::HttpRequest, web::PathParams);
web::HttpReply node_delete_resource(const web::HttpRequest&, const web::PathParams&);
web::HttpReply node_pause_resource(const web::HttpRequest&, const web::PathParams&);
web::HttpReply node_unpause_resource(const web::HttpRequest&, const web::PathParams&);
web::HttpReply is_resource_pinned(const web::HttpRequest&, const web::PathParams&);
web::HttpReply get_resource(const web::HttpRequest&, const web::PathParams&);
web::HttpReply get_pinned_resources(const web::HttpRequest&, const web::PathParams&);
web::HttpReply get_resource_by_name(const web::HttpRequest&, const web::PathParams&);
web::HttpReply get_node_info(const web::HttpRequest&, const web::PathParams&);
web::HttpReply get_node_stats(const web::HttpRequest&, const web::PathParams&);

}  // namespace velk::node

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/result.h"
#include "web/router.h"

namespace velk::node {

// Pinned resources copied for a reply: taken under the NodeState lock into three flat buffers
// (a few appends per record into memory made ready beforehand, no allocation per text), written
// out as JSON once the lock is released, so a long list holds up the service loop and the other
// handlers for a fraction of a millisecond instead of its whole serialisation.
class ResourceListCopy {
 public:
  // Empty, with its buffers allocated and touched for about `records` records, so that taking the
  // copy under the lock neither allocates nor faults pages in (unless the list grew meanwhile).
  [[nodiscard]] static ResourceListCopy with_room_for(std::size_t records);

  // Appends the resources that `keep` accepts (all without it), in list order.
  void take(const std::vector<Resource>& resources, bool (*keep)(const Resource&) = nullptr);

  [[nodiscard]] std::size_t size() const { return count_; }
  // A JSON array of the records: the very bytes append_json writes for them.
  void append_json(std::string& out) const;
  // The records themselves again.
  [[nodiscard]] std::vector<Resource> resources() const;

 private:
  template <class Visit>
  void for_each(Visit visit) const;

  std::string text_;                  // every text field, back to back
  std::vector<std::size_t> lengths_;  // each text's length; before a list's texts, their number
  std::string scalars_;               // the numbers, enumerations and flags, as their bytes
  std::size_t count_ = 0;
};

// The pinned resources that `keep` accepts (all without it): the room made first, then the copy
// taken under the NodeState lock.
[[nodiscard]] ResourceListCopy copy_pinned_resources(bool (*keep)(const Resource&) = nullptr);

// The JSON text of every pinned resource, as /api/get_pinned_resources sends it: the text kept
// with NodeState, written again (with no lock held) only when the list's revision has moved.
[[nodiscard]] std::shared_ptr<const std::string> pinned_resources_text();

// The body of the hub's 200 reply describing a resource; any other status or a transport
// failure is an error (logged as the node's routes log it). Holds no thread while it waits.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> fetch_hub_resource(std::string varnholt_id);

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

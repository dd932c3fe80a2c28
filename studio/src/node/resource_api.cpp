#include "node/resource_api.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>

#include "core/json_write.h"
#include "core/log.h"
#include "core/resource_from_hub.h"
#include "core/state.h"
#include "node/hub_api.h"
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

boost::asio::awaitable<Result<std::string>> fetch_hub_resource(std::string varnholt_id) {
  auto response = co_await platform::http_fetch(
      platform::HttpCall::get(hub_api::url(hub_api::kGetResource, varnholt_id), hub_api::node_call_options()));
  if (!response) {
    log_line(LogLevel::Error, "Hub unreachable");
    co_return fail(response.error());
  }
  if (response->status != 200) {
    const std::string message =
        "resource not found in velk hub: " + varnholt_id + " - " + platform::status_line_text(response->status);
    log_line(LogLevel::Warn, message);
    co_return fail(message);
  }
  co_return std::move(response->body);
}

boost::asio::awaitable<HttpReply> node_add_resource(web::HttpRequest, web::PathParams params) {
  auto description = co_await fetch_hub_resource(params["varnholt_id"]);
  if (!description) co_return HttpReply::empty(502);
  auto resource = resource_from_hub_json(*description);
  if (!resource) co_return HttpReply::text(resource.error(), 502);
  log_line(LogLevel::Info, "adding resource: " + resource->namespace_ + "/" + resource->name);
  node_state().with([&](NodeState& node) {
    node.resources.push_back(std::move(*resource));
    ++node.resources_revision;
  });
  wake_torrent_service();
  co_return HttpReply::text("OK");
}

HttpReply node_delete_resource(const web::HttpRequest&, const web::PathParams& params) {
  return flag_every_match(params, [](Resource& resource) { resource.should_delete = true; });
}

HttpReply node_pause_resource(const web::HttpRequest&, const web::PathParams& params) {
  return flag_every_match(params, [](Resource& resource) {
    resource.should_pause = true;
    resource.status = ResourceStatus::Paused;
  });
}

HttpReply node_unpause_resource(const web::HttpRequest&, const web::PathParams& params) {
  return flag_every_match(params, [](Resource& resource) {
    resource.should_unpause = true;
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
  const NodeStats stats = node_state().with([](const NodeState& node) { return node.node_stats; });
  std::string body;
  node_stats_to_json(body, stats);
  return json_reply(std::move(body));
}

namespace {

template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string>;
template <class T>
inline constexpr bool kIsTextList = std::is_same_v<T, std::vector<std::string>>;

// Calls visit on each field that the record's JSON form writes, in its order; the copy follows
// the same table as the writer, so no field can be left out of one and not the other.
template <class Record, class Visit>
void for_each_field(Record& record, Visit visit) {
  std::apply([&](const auto&... fields) { (visit(record.*(fields.member)), ...); },
             RecordFields<std::remove_const_t<Record>>::list);
}

// Room made per record before a copy: the texts of a typical record (a magnet link, a name, a few
// tags) fit; a list of longer ones makes the copy grow its buffer once or twice.
constexpr std::size_t kTextBytesPerRecord = 256;
constexpr std::size_t kTextsPerRecord = 10;
constexpr std::size_t kScalarBytesPerRecord = std::apply(
    [](const auto&... fields) {
      const auto bytes = [](const auto& field) -> std::size_t {
        using T = std::remove_cvref_t<decltype(Resource{}.*(field.member))>;
        if constexpr (kIsText<T> || kIsTextList<T>) {
          return 0;
        } else {
          return sizeof(T);
        }
      };
      return (std::size_t{0} + ... + bytes(fields));
    },
    RecordFields<Resource>::list);

// The JSON text of a record whose texts are all empty, with room for the longest numbers: a
// reply's size is this per record plus its texts (and any escapes, which are rare).
std::size_t record_overhead() {
  static const std::size_t bytes = [] {
    Resource widest;
    widest.download_progress.clear();
    widest.status = ResourceStatus::Downloading;
    widest.category = ResourceCategory::Dataset;
    std::string text;
    append_json(text, widest);
    return text.size() + 5 * 20 + 8;
  }();
  return bytes;
}

}  // namespace

ResourceListCopy ResourceListCopy::with_room_for(std::size_t records) {
  ResourceListCopy copy;
  // Resized and cleared: the capacity stays, its pages now present.
  copy.text_.resize(records * kTextBytesPerRecord);
  copy.text_.clear();
  copy.lengths_.resize(records * kTextsPerRecord);
  copy.lengths_.clear();
  copy.scalars_.resize(records * kScalarBytesPerRecord);
  copy.scalars_.clear();
  return copy;
}

void ResourceListCopy::take(const std::vector<Resource>& resources, bool (*keep)(const Resource&)) {
  const auto put_text = [this](const std::string& text) {
    lengths_.push_back(text.size());
    text_.append(text);
  };
  for (const Resource& resource : resources) {
    if (keep != nullptr && !keep(resource)) continue;
    ++count_;
    for_each_field(resource, [&](const auto& value) {
      using T = std::remove_cvref_t<decltype(value)>;
      if constexpr (kIsText<T>) {
        put_text(value);
      } else if constexpr (kIsTextList<T>) {
        lengths_.push_back(value.size());
        for (const std::string& item : value) put_text(item);
      } else {
        static_assert(std::is_trivially_copyable_v<T>);
        scalars_.append(reinterpret_cast<const char*>(&value), sizeof value);
      }
    });
  }
}

ResourceListCopy copy_pinned_resources(bool (*keep)(const Resource&)) {
  // Room for what the filter keeps, not for every pinned record: a few models out of thousands
  // of resources must not cost buffers for all of them.
  const std::size_t kept = node_state().with([keep](const NodeState& node) {
    if (keep == nullptr) return node.resources.size();
    return static_cast<std::size_t>(std::ranges::count_if(node.resources, keep));
  });
  ResourceListCopy copy = ResourceListCopy::with_room_for(kept);
  node_state().with([&](const NodeState& node) { copy.take(node.resources, keep); });
  return copy;
}

std::shared_ptr<const std::string> pinned_resources_text() {
  std::size_t count = 0;
  auto kept = node_state().with([&](const NodeState& node) -> std::shared_ptr<const std::string> {
    if (node.resources_text.text && node.resources_text.revision == node.resources_revision) {
      return node.resources_text.text;
    }
    count = node.resources.size();
    return nullptr;
  });
  if (kept) return kept;
  // Stale: copied under the lock with the revision it shows, written after it.
  ResourceListCopy copy = ResourceListCopy::with_room_for(count);
  const std::uint64_t revision = node_state().with([&](const NodeState& node) {
    copy.take(node.resources);
    return node.resources_revision;
  });
  auto text = std::make_shared<std::string>();
  copy.append_json(*text);
  std::shared_ptr<const std::string> written = std::move(text);
  node_state().with([&](NodeState& node) {
    // Another reply may have kept a newer text meanwhile.
    auto& kept_text = node.resources_text;
    if (!kept_text.text || kept_text.revision < revision) kept_text = {revision, written};
  });
  return written;
}

template <class Visit>
void ResourceListCopy::for_each(Visit visit) const {
  // One record rebuilt in place again and again: its texts keep their buffers between records.
  Resource record;
  std::size_t text_at = 0;
  std::size_t length_at = 0;
  std::size_t scalar_at = 0;
  const auto take_text = [&](std::string& text) {
    const std::size_t length = lengths_[length_at++];
    text.assign(text_, text_at, length);
    text_at += length;
  };
  for (std::size_t i = 0; i < count_; ++i) {
    for_each_field(record, [&](auto& value) {
      using T = std::remove_cvref_t<decltype(value)>;
      if constexpr (kIsText<T>) {
        take_text(value);
      } else if constexpr (kIsTextList<T>) {
        value.resize(lengths_[length_at++]);
        for (std::string& item : value) take_text(item);
      } else {
        std::memcpy(&value, scalars_.data() + scalar_at, sizeof value);
        scalar_at += sizeof value;
      }
    });
    visit(std::as_const(record));
  }
}

void ResourceListCopy::append_json(std::string& out) const {
  // Sized up front: a reply of tens of megabytes is written into one allocation, not a series of
  // doublings that each leave a large block behind.
  out.reserve(out.size() + 2 + text_.size() + count_ * record_overhead() + lengths_.size() * 3);
  out.push_back('[');
  bool first = true;
  for_each([&](const Resource& record) {
    if (!first) out.push_back(',');
    first = false;
    velk::append_json(out, record);
  });
  out.push_back(']');
}

std::vector<Resource> ResourceListCopy::resources() const {
  std::vector<Resource> records;
  records.reserve(count_);
  for_each([&](const Resource& record) { records.push_back(record); });
  return records;
}

}  // namespace velk::node

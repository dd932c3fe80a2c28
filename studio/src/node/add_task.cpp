#include "node/add_task.h"

#include <boost/asio/post.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <utility>

#include "base/text.h"
#include "core/log.h"
#include "core/runtime_layout.h"
#include "node/torrent_service.h"
#include "node/torrent_session.h"
#include "platform/http_client.h"

namespace velk::node {
namespace {

using namespace std::chrono_literals;

constexpr auto kFetchTimeout = 30s;
// Far above any real torrent file, far below what would hurt the process.
constexpr std::size_t kMaxTorrentFile = 16u * 1024 * 1024;

Result<lt::add_torrent_params> params_from_magnet(const std::string& link) {
  lt::error_code error;
  lt::add_torrent_params params = lt::parse_magnet_uri(link, error);
  if (error) return fail("Cannot add torrent " + link + ": " + error.message());
  return params;
}

Result<lt::add_torrent_params> params_from_reply(const std::string& url, const Result<platform::HttpResponse>& reply) {
  if (!reply) return fail("Cannot fetch torrent " + url + ": " + reply.error());
  if (!reply->succeeded()) {
    return fail("Cannot fetch torrent " + url + ": HTTP " + platform::status_line_text(reply->status));
  }
  lt::error_code error;
  auto info = std::make_shared<lt::torrent_info>(
      lt::span<const char>(reply->body.data(), static_cast<std::ptrdiff_t>(reply->body.size())), error, lt::from_span);
  if (error) return fail("Cannot add torrent " + url + ": " + error.message());
  lt::add_torrent_params params;
  params.ti = std::move(info);
  return params;
}

// The client waits on its own event loop: no thread is held while a host takes its time.
void fetch_torrent_file(const std::string& url, const boost::asio::any_io_executor& executor, ParamsReady done) {
  platform::http_start(platform::HttpCall::get(url, {.timeout = kFetchTimeout, .max_body = kMaxTorrentFile}),
                       executor, [url, done = std::move(done)](platform::HttpResult reply) {
                         done(params_from_reply(url, reply));
                       });
}

std::atomic<std::size_t>& tasks_under_way() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// Counts one add task from its start until the engine has answered it or the task gave up.
class AddTicket {
 public:
  AddTicket() { tasks_under_way().fetch_add(1); }
  AddTicket(const AddTicket&) = delete;
  AddTicket& operator=(const AddTicket&) = delete;
  ~AddTicket() {
    if (tasks_under_way().fetch_sub(1) == kAddTasksResumeAt + 1) wake_torrent_service();
  }
};

// What an add task keeps while it waits: no copy of the whole resource. Its copies share the
// ticket, which goes with the last of them.
struct AddJob {
  std::shared_ptr<AlertPump> pump;
  std::string varnholt_id;
  std::string folder;
  std::shared_ptr<const AddTicket> ticket;
};

void add_to_session(const AddJob& job, lt::add_torrent_params params) {
  const bool described = params.ti != nullptr;
  const std::uint64_t torrent_id = torrent_id_of(params.ti ? params.ti->info_hashes() : params.info_hashes);
  if (Status claimed = job.pump->claim_folder(job.folder, torrent_id, job.varnholt_id); !claimed) {
    log_line(LogLevel::Error, claimed.error());
    return;
  }
  // A deletion of the same torrent still under way would take the files of the new one too.
  job.pump->after_deletion(torrent_id, [job = AddJob(job), params = std::move(params), torrent_id, described]() mutable {
    job.pump->add(std::move(params), [job, torrent_id, described](Result<lt::torrent_handle> handle) mutable {
      // The engine has answered: the task no longer counts as under way.
      job.ticket.reset();
      if (!handle) {
        log_line(LogLevel::Error, handle.error());
        if (handle.error() != kAlreadyManaged) job.pump->release_folder(job.folder, torrent_id);
        return;
      }
      auto store = [varnholt_id = job.varnholt_id, handle = *handle, torrent_id] {
        node_state().with([&](NodeState& node) { store_added_torrent(node, varnholt_id, handle, torrent_id); });
      };
      // A magnet link gives the engine only the info-hash; the size comes with the metadata.
      if (described) {
        store();
      } else {
        job.pump->when_metadata(*handle, std::move(store));
      }
    });
  });
}

// The first record with this id. The positions are built again once the list has changed since
// they were; an id they do not hold is looked for in the whole list.
Resource* first_with_id(NodeState& node, std::string_view varnholt_id) {
  auto& positions = node.record_positions;
  auto& resources = node.resources;
  const auto hash_of = [](std::string_view id) { return std::hash<std::string_view>{}(id); };
  if (positions.revision != node.resources_revision || positions.size != resources.size()) {
    positions.by_hash.clear();
    positions.by_hash.reserve(resources.size());
    for (std::size_t i = 0; i < resources.size(); ++i) {
      positions.by_hash.emplace_back(hash_of(resources[i].varnholt_id), i);
    }
    std::sort(positions.by_hash.begin(), positions.by_hash.end());
    positions.revision = node.resources_revision;
    positions.size = resources.size();
  }
  const std::size_t hash = hash_of(varnholt_id);
  const auto end = positions.by_hash.end();
  for (auto entry = std::lower_bound(positions.by_hash.begin(), end, std::pair{hash, std::size_t{0}});
       entry != end && entry->first == hash; ++entry) {
    if (resources[entry->second].varnholt_id == varnholt_id) return &resources[entry->second];
  }
  const auto owner = std::find_if(resources.begin(), resources.end(),
                                  [&](const Resource& resource) { return resource.varnholt_id == varnholt_id; });
  return owner == resources.end() ? nullptr : &*owner;
}

}  // namespace

Result<std::string> download_folder_name(const Resource& resource) {
  auto folder = runtime_layout::resource_folder_name(resource.namespace_, resource.name);
  if (!folder) {
    return fail("Cannot add the torrent of namespace \"" + resource.namespace_ + "\" and name \"" + resource.name +
                "\": " + folder.error());
  }
  return folder;
}

void add_params_for(const Resource& resource, const std::string& session_folder,
                    const boost::asio::any_io_executor& executor, ParamsReady done) {
  auto folder = download_folder_name(resource);
  if (!folder) {
    boost::asio::post(executor, [done = std::move(done), error = folder.error()] { done(fail(error)); });
    return;
  }
  ParamsReady placed = [done = std::move(done), save_path = session_folder + "/" + *folder](
                           Result<lt::add_torrent_params> params) {
    if (params) params->save_path = save_path;
    done(std::move(params));
  };
  const std::string& link = resource.torrent;
  if (starts_with_ignoring_case(link, "http://") || starts_with_ignoring_case(link, "https://")) {
    fetch_torrent_file(link, executor, std::move(placed));
    return;
  }
  Result<lt::add_torrent_params> params =
      starts_with_ignoring_case(link, "magnet:")
          ? params_from_magnet(link)
          : fail("Cannot add torrent " + link + ": " + lt::error_code(lt::errors::unsupported_url_protocol).message());
  boost::asio::post(executor, [placed = std::move(placed), params = std::move(params)]() mutable {
    placed(std::move(params));
  });
}

bool store_added_torrent(NodeState& node, std::string_view varnholt_id, const lt::torrent_handle& handle,
                         std::uint64_t torrent_id) {
  Resource* owner = first_with_id(node, varnholt_id);
  if (owner == nullptr) return false;
  owner->torrent_id = torrent_id;
  node.torrent_handles.insert_or_assign(std::string(varnholt_id), handle);
  ++node.resources_revision;
  // A torrent id moves no record: the positions still hold.
  node.record_positions.revision = node.resources_revision;
  // From now on the service polls the engine for this torrent's figures.
  wake_torrent_service();
  return true;
}

std::size_t add_tasks_under_way() { return tasks_under_way().load(); }

void add_resource_torrent(const std::shared_ptr<AlertPump>& pump, const Resource& resource, std::string session_folder) {
  Resource wanted;
  wanted.varnholt_id = resource.varnholt_id;
  wanted.namespace_ = resource.namespace_;
  wanted.name = resource.name;
  wanted.torrent = resource.torrent;
  auto ticket = std::make_shared<const AddTicket>();
  boost::asio::post(pump->executor(), [pump, resource = std::move(wanted), session_folder = std::move(session_folder),
                                       ticket = std::move(ticket)]() mutable {
    auto folder = download_folder_name(resource);
    if (!folder) {
      log_line(LogLevel::Error, folder.error());
      return;
    }
    AddJob job{pump, resource.varnholt_id, std::move(*folder), std::move(ticket)};
    add_params_for(resource, session_folder, pump->executor(),
                   [job = std::move(job)](Result<lt::add_torrent_params> params) {
                     if (!params) {
                       log_line(LogLevel::Error, params.error());
                       return;
                     }
                     add_to_session(job, std::move(*params));
                   });
  });
}

}  // namespace velk::node

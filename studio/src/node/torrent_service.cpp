#include "node/torrent_service.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/app_state.h"
#include "core/log.h"
#include "core/runtime_layout.h"
#include "node/add_task.h"
#include "platform/http_client.h"

namespace velk::node {
namespace {

using namespace std::chrono_literals;

constexpr auto kPassPeriod = 100ms;
// The alert pump, the add tasks and the deletions share one strand and never block: one thread
// carries them, and a second keeps the runtime going should a callback take a while.
constexpr std::size_t kRuntimeThreads = 2;
constexpr auto kDownloadComplete = std::string_view("100.00%");

using FindFigures = std::function<const TorrentFigures*(const lt::torrent_handle&)>;

// Under the NodeState lock: every engine call here answers at once. Gives the varnholt_ids whose
// downloads finished in this pass, in list order; `held_back` tells whether a Pending resource
// waits for fewer add tasks under way.
std::vector<std::string> update_resources(NodeState& node, const ServiceContext& context,
                                          const FindFigures& figures_of, bool& held_back) {
  std::vector<std::string> completed;
  bool changed = false;
  held_back = false;
  const auto handle_of = [&node](const Resource& resource) -> const lt::torrent_handle* {
    const auto found = node.torrent_handles.find(resource.varnholt_id);
    return found == node.torrent_handles.end() ? nullptr : &found->second;
  };
  for (Resource& resource : node.resources) {
    switch (resource.status) {
      case ResourceStatus::Pending:
        if (add_tasks_under_way() >= kAddTasksUnderWay) {
          held_back = true;
          break;
        }
        resource.status = ResourceStatus::Downloading;
        changed = true;
        add_resource_torrent(context.pump, resource, context.download_folder);
        break;
      case ResourceStatus::Downloading:
        if (const lt::torrent_handle* handle = handle_of(resource)) {
          // A torrent the engine has not reported on yet keeps its text until it does.
          const TorrentFigures* figures = figures_of(*handle);
          if (figures == nullptr) break;
          if (std::string progress = progress_text(figures->wanted_done, figures->wanted);
              progress != resource.download_progress) {
            resource.download_progress = std::move(progress);
            changed = true;
          }
          // A text saved at 100 % (files checked again after a restart) completes as well.
          if (resource.download_progress == kDownloadComplete) {
            resource.status = ResourceStatus::Seeding;
            changed = true;
            completed.push_back(resource.varnholt_id);
          }
        }
        break;
      case ResourceStatus::Paused:
      case ResourceStatus::Seeding:
        break;
    }
    if (resource.should_pause) {
      if (const lt::torrent_handle* handle = handle_of(resource)) {
        try {
          handle->pause();
        } catch (const std::exception& error) {
          log_line(LogLevel::Error, std::string("Failed pausing torrent: ") + error.what());
        }
      }
      resource.should_pause = false;
      changed = true;
    } else if (resource.should_unpause) {
      if (const lt::torrent_handle* handle = handle_of(resource)) {
        try {
          handle->resume();
        } catch (const std::exception& error) {
          log_line(LogLevel::Error, std::string("Failed resuming torrent: ") + error.what());
        }
      }
      resource.should_unpause = false;
      changed = true;
    }
  }
  if (changed) ++node.resources_revision;
  return completed;
}

struct ServiceWake {
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = true;  // the first pass runs at once
};

ServiceWake& service_wake() {
  static ServiceWake wake;
  return wake;
}

void save_dht_state_when_due(ServiceContext& context) {
  if (context.dht_state_file.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - context.dht_saved_at < context.dht_save_period) return;
  context.dht_saved_at = now;
  if (Status saved = save_dht_state(*context.session, context.dht_state_file); !saved) {
    log_line(LogLevel::Error, "Failed saving the DHT state: " + saved.error());
  }
}

}  // namespace

ServiceOptions default_service_options() {
  ServiceOptions options;
  if (auto file = default_dht_state_file()) {
    options.session.dht_state_file = std::move(*file);
  } else {
    log_line(LogLevel::Error, "The DHT state will not be kept: " + file.error());
  }
  return options;
}

Status node_service_main() {
  std::optional<boost::asio::thread_pool> runtime;
  try {
    runtime.emplace(kRuntimeThreads);
  } catch (const std::exception& error) {
    const std::string message = std::string("Failed building the Runtime: ") + error.what();
    std::fprintf(stderr, "%s\n", message.c_str());
    return fail(message);
  }
  auto context = start_torrent_service(runtime->get_executor(), default_service_options());
  if (!context) {
    log_line(LogLevel::Error, context.error());
    return fail(context.failure());
  }
  run_torrent_service(*context);
}

Result<ServiceContext> start_torrent_service(boost::asio::any_io_executor runtime, ServiceOptions options) {
  const std::string runtime_path = app_state().with([](const AppState& app) { return app.runtime_path; });
  // Without it the folder would land at the root of the file system.
  if (runtime_path.empty()) return fail("The runtime directory is not set");
  options.session.download_folder = runtime_layout::resources_dir(runtime_path);
  auto session = make_torrent_session(options.session);
  if (!session) return fail(session.failure());
  auto pump = AlertPump::start(runtime, *session);
  node_state().with([&](NodeState& node) { node.torrent_session = *session; });
  return ServiceContext{
      .runtime = std::move(runtime),
      .session = std::move(*session),
      .pump = std::move(pump),
      .download_folder = std::move(options.session.download_folder),
      .dht_state_file = std::move(options.session.dht_state_file),
      .hub = std::move(options.hub),
      .dht_save_period = options.dht_save_period,
      .dht_saved_at = std::chrono::steady_clock::now(),
      .walked = std::nullopt,
      .resources_visited = 0,
  };
}

void run_torrent_service(ServiceContext& context) {
  for (;;) {
    wait_for_next_pass(context);
    run_service_pass(context);
  }
}

void wait_for_next_pass(const ServiceContext& context) {
  ServiceWake& wake = service_wake();
  std::unique_lock hold(wake.mutex);
  if (context.keep_period) {
    hold.unlock();
    std::this_thread::sleep_for(kPassPeriod);
    hold.lock();
  } else if (context.dht_state_file.empty()) {
    wake.changed.wait(hold, [&wake] { return wake.pending; });
  } else {
    // Without torrents to poll, a pass follows a change, or the DHT state falling due: an idle
    // node wakes no thread of its own in between.
    wake.changed.wait_until(hold, context.dht_saved_at + context.dht_save_period, [&wake] { return wake.pending; });
  }
  wake.pending = false;
}

void wake_torrent_service() {
  ServiceWake& wake = service_wake();
  {
    std::lock_guard hold(wake.mutex);
    wake.pending = true;
  }
  wake.changed.notify_one();
}

void run_service_pass(ServiceContext& context) {
  // Read before the list: figures that land during the walk move it again for the next pass.
  const std::uint64_t figures_generation = torrent_figures().generation();
  bool any_handle = false;
  std::vector<std::uint64_t> doomed;
  // Resources held back wait for the add tasks to come down to where their last one wakes us.
  const bool adds_resumed = context.adds_held_back && add_tasks_under_way() <= kAddTasksResumeAt;
  const bool walk = node_state().with([&](NodeState& node) {
    const bool news = !context.walked || context.walked->resources_revision != node.resources_revision ||
                      context.walked->figures_generation != figures_generation || adds_resumed;
    if (news) {
      doomed = purge_deleted_resources(node);
      context.walked = ServiceContext::Seen{node.resources_revision, figures_generation};
    }
    any_handle = !node.torrent_handles.empty();
    return news;
  });
  // Posted before this pass's add tasks, which wait for a deletion of their own torrent.
  for (const std::uint64_t torrent_id : doomed) {
    boost::asio::post(context.pump->executor(), [pump = context.pump, torrent_id] {
      pump->remove_with_files(torrent_id, [](Status deleted) {
        if (!deleted) log_line(LogLevel::Error, deleted.error());
      });
    });
  }
  std::vector<std::string> completed;
  bool changed_here = false;
  if (walk) {
    // Changes made from the first span on call for another walk, this one's own among them: it
    // may leave work for the next pass (a resume after a pause, the progress of a new download).
    completed = node_state().with([&](NodeState& node) {
      context.resources_visited += node.resources.size();
      auto finished = torrent_figures().with(
          [&](const auto& figures_of) { return update_resources(node, context, figures_of, context.adds_held_back); });
      changed_here = node.resources_revision != context.walked->resources_revision;
      return finished;
    });
  }
  // The figures of the next pass and of the analytics: only torrents whose status changed are
  // sent, without the optional fields, so partial pieces stay out of the verified bytes. Until a
  // torrent has a handle nobody reads them, and an idle node wakes neither the engine nor the pump.
  if (any_handle) context.session->post_torrent_updates(lt::status_flags_t{});
  context.keep_period = any_handle || changed_here;
  // Sent in list order; a slow hub holds up neither the next pass nor the other reports.
  for (const std::string& varnholt_id : completed) {
    report_download_complete(context.hub, varnholt_id, context.runtime, [](Status reported) {
      if (!reported) log_line(LogLevel::Error, reported.error());
    });
  }
  save_dht_state_when_due(context);
}

std::vector<std::uint64_t> purge_deleted_resources(NodeState& node) {
  std::vector<std::uint64_t> torrent_ids;
  bool any_flagged = false;
  for (const Resource& resource : node.resources) {
    if (!resource.should_delete) continue;
    any_flagged = true;
    if (const auto entry = node.torrent_handles.find(resource.varnholt_id); entry != node.torrent_handles.end()) {
      node.torrent_handles.erase(entry);
      torrent_ids.push_back(resource.torrent_id);
    }
  }
  if (any_flagged) {
    std::erase_if(node.resources, [](const Resource& resource) { return resource.should_delete; });
    ++node.resources_revision;
  }
  return torrent_ids;
}

std::string progress_text(std::uint64_t progress, std::uint64_t total) {
  if (total == 0) return "N/A";
  const double percent = static_cast<double>(progress) / static_cast<double>(total) * 100.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", percent);
  return text;
}

void report_download_complete(const HubClient& hub, std::string_view varnholt_id,
                              const boost::asio::any_io_executor& executor, std::function<void(Status)> done) {
  platform::http_start(hub.download_complete(varnholt_id), executor,
                       [done = std::move(done)](platform::HttpResult reply) {
                         done(reply && reply->succeeded() ? Status{} : fail("Hub unreachable"));
                       });
}

}  // namespace velk::node

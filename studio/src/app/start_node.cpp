#include "app/start_node.h"

#include <pthread.h>

#include <functional>
#include <future>
#include <optional>
#include <ranges>
#include <system_error>
#include <thread>

#include "app/routes.h"
#include "core/app_state.h"
#include "core/embedded.h"
#include "core/log.h"
#include "core/node_state.h"
#include "core/runtime_layout.h"
#include "core/save_state.h"
#include "core/wallet.h"
#include "node/analytics.h"
#include "node/hub_heartbeat.h"
#include "node/torrent_service.h"
#include "platform/filesystem.h"
#include "web/server.h"

namespace velk {
namespace {

using ThreadBody = std::function<Status()>;

struct NamedThread {
  std::string_view name;
  ThreadBody body;
};

// Starts a thread under its name (the system keeps the first 15 bytes) and gives a future of
// its result. The threads nobody waits for report their own failure.
Result<std::future<Status>> start_named_thread(const NamedThread& spec, bool awaited) {
  std::promise<Status> promise;
  auto result = promise.get_future();
  try {
    std::thread thread([promise = std::move(promise), body = spec.body, name = std::string(spec.name), awaited]() mutable {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      Status status = body();
      if (!status && !awaited) log_line(LogLevel::Error, name + " ended: " + status.error());
      promise.set_value(std::move(status));
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return fail("Failed to start thread " + std::string(spec.name) + ": " + error.what());
  }
  return result;
}

Status make_directory_if_missing(const std::string& path, platform::Access access) {
  if (platform::is_directory(path)) return {};
  return platform::create_directory(path, access);
}

Status set_up_wallet(const std::string& runtime_path) {
  auto node = node_state().lock();
  auto wallet = load_or_create_wallet_file(runtime_path);
  if (!wallet) return fail(wallet.failure());
  node->wallet_address = wallet_address_text(*wallet);
  node->node_id = node_id_of(*wallet);
  node->wallet = std::move(*wallet);
  return {};
}

// The save file mapped and its list of resources, still to be read.
struct PendingResources {
  platform::MappedFile file;
  std::string_view resources_text;
};

// Restores everything of the save file but its list of resources, which is given to be read once
// the web server is starting.
Result<std::optional<PendingResources>> restore_saved_state(const std::string& path) {
  if (!platform::is_regular_file(path)) return std::optional<PendingResources>();
  // Mapped, not read: the saver, which is not running yet, replaces the file by renaming.
  auto file = platform::MappedFile::open(path, kSaveFileLimit);
  if (!file) return fail("Failed to load " + file.error());
  std::string_view resources_text;
  auto saved = save_state_from_json_but_resources(file->text(), resources_text);
  if (!saved) return fail("Failed to load " + path + ": " + saved.error());
  auto app = app_state().lock();
  auto node = node_state().lock();
  restore_save_state(std::move(*saved), *app, *node);
  return std::optional<PendingResources>(PendingResources{std::move(*file), resources_text});
}

// In start order; start-up waits for the first, the web server.
std::vector<NamedThread> worker_threads() {
  return {
      {"start_frontend_server", []() -> Status {
         const ConfigNetwork network = app_state().with([](const AppState& app) { return app.config.network; });
         return web::serve_web(network.host, network.port, app::build_web_app(),
                               [](const std::string& message) { log_line(LogLevel::Error, message); });
       }},
      // The service reports its own failure (stderr or the log) before it ends.
      {"start_node_service", []() -> Status {
         (void)node::node_service_main();
         return {};
       }},
      {"start_node_analytics", node::analytics_loop},
      {"start_node_hub_ping", node::hub_ping_loop},
      {"data_saver", []() -> Status { data_saver_loop(); }},
  };
}

}  // namespace

Status start_node(CliArgs args) {
  std::string runtime_path;
  {
    auto app = app_state().lock();
    app->cli_args = args;
    if (args.has_config_file) {
      log_line(LogLevel::Info, "Initializing velk with custom config file: " + args.config_file.value_or(""));
    } else {
      log_line(LogLevel::Info, "Initializing velk");
    }
    if (args.has_runtime_dir) {
      app->runtime_path = args.runtime_dir.value_or("");
      log_line(LogLevel::Info, "Using custom runtime path: " + app->runtime_path);
    } else {
      auto default_path = platform::default_runtime_path();
      if (!default_path) return fail(default_path.failure());
      app->runtime_path = *default_path;
      log_line(LogLevel::Info, "Using default runtime path: " + app->runtime_path);
    }
    runtime_path = app->runtime_path;
  }

  for (const auto& [path, access] : {std::pair{runtime_path, platform::Access::Everyone},
                                     std::pair{runtime_layout::resources_dir(runtime_path), platform::Access::Everyone},
                                     std::pair{runtime_layout::keys_dir(runtime_path), platform::Access::OwnerOnly}}) {
    if (Status made = make_directory_if_missing(path, access); !made) return made;
  }

  if (Status written = extract_embedded_dir(embedded_static_tree(), runtime_layout::static_dir(runtime_path));
      !written) {
    return fail("Failed to extract static dir: " + written.error());
  }
  if (Status written = extract_embedded_dir(embedded_templates_tree(), runtime_layout::templates_dir(runtime_path));
      !written) {
    return fail("Failed to extract templates dir: " + written.error());
  }

  if (Status wallet = set_up_wallet(runtime_path); !wallet) return wallet;
  const std::string save_path = runtime_layout::save_file(runtime_path);
  auto restored = restore_saved_state(save_path);
  if (!restored) return fail(restored.error());

  const ConfigNetwork network = app_state().with([](const AppState& app) { return app.config.network; });
  log_line(LogLevel::Info, "starting backend at http://" + network.host + ":" + std::to_string(network.port));

  std::optional<std::future<Status>> web_server;
  {
    // The list of resources is read while the web server starts; whatever needs the node's state
    // waits for this lock until the list is in, the other threads start after it.
    auto node = node_state().lock();
    for (const NamedThread& spec : worker_threads()) {
      if (web_server) break;
      auto started = start_named_thread(spec, true);
      if (!started) return fail(started.failure());
      web_server = std::move(*started);
    }
    if (*restored) {
      auto resources = saved_resources_from_json((*restored)->file.text(), (*restored)->resources_text);
      if (!resources) return fail("Failed to load " + save_path + ": " + resources.error());
      restore_saved_resources(std::move(*resources), *node);
      restored->reset();
    }
  }
  for (const NamedThread& spec : worker_threads() | std::views::drop(1)) {
    auto started = start_named_thread(spec, false);
    if (!started) return fail(started.failure());
  }
  return web_server->get();
}

}  // namespace velk

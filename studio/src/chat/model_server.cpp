#include "chat/model_server.h"

#include <thread>
#include <utility>

#include "core/log.h"
#include "core/state.h"

namespace velk::chat {
namespace {

using web::HttpReply;

// Replaces a held server by terminating it; a failure is only logged, the new one goes on.
void terminate_held(AppState& app) {
  if (!app.chat_process || !app.chat_process->running()) return;
  if (Status ended = app.chat_process->terminate(); !ended) {
    log_line(LogLevel::Warn, "could not terminate the previous model server: " + ended.error());
  }
}

}  // namespace

std::optional<std::string> mount_namespace(const std::vector<Resource>& resources, std::string_view name) {
  std::optional<std::string> found;
  for (const Resource& resource : resources) {
    if (resource.name == name && resource.category == ResourceCategory::Model &&
        resource.status == ResourceStatus::Seeding) {
      found = resource.namespace_;
    }
  }
  return found;
}

std::string model_file_path(std::string_view runtime_path, std::string_view namespace_, std::string_view name) {
  std::string path;
  path.reserve(runtime_path.size() + namespace_.size() + 2 * name.size() + 13);
  path.append(runtime_path).append("/resources/").append(namespace_).append("-").append(name);
  path.append("/").append(name);
  return path;
}

platform::ChildSpec model_server_spec(const std::string& runtime_path, const std::string& model_file) {
  return platform::ChildSpec{
      .program = "python3",
      .arguments = {"-m", "llama_cpp.server", "--model", model_file},
      .working_directory = runtime_path,
      .discard_stdout = true,
  };
}

Status start_chat_model(std::chrono::milliseconds wait) {
  const platform::ChildSpec spec = app_state().with([](AppState& app) {
    // At most one server of ours runs at a time.
    terminate_held(app);
    return model_server_spec(app.runtime_path, model_file_path(app.runtime_path, app.chat.namespace_, app.chat.name));
  });

  auto child = platform::ChildProcess::start(spec);
  if (!child) {
    log_line(LogLevel::Error, "Failed to start child process: " + child.error());
    app_state().with([](AppState& app) { app.chat.mount_status = ChatMountStatus::Unmounted; });
    return fail(child.error());
  }

  // Runs off the event loop (the route blocks), so only this request waits.
  std::this_thread::sleep_for(wait);

  app_state().with([&](AppState& app) {
    // A mount that overlapped this one may have stored its server meanwhile.
    terminate_held(app);
    app.chat_process = std::move(*child);
  });
  return {};
}

HttpReply mount_model(const web::HttpRequest&, const web::PathParams& params) {
  const std::string& name = params["name"];
  log_line(LogLevel::Info, "mounting model: " + name);

  const auto namespace_ = node_state().with([&](const NodeState& node) { return mount_namespace(node.resources, name); });
  if (!namespace_) return HttpReply::empty(404);

  app_state().with([&](AppState& app) {
    app.chat.namespace_ = *namespace_;
    app.chat.name = name;
    app.chat.mount_status = ChatMountStatus::Mounting;
  });
  if (!start_chat_model()) return HttpReply::empty(500);

  log_line(LogLevel::Info, "model mounted");
  app_state().with([](AppState& app) { app.chat.mount_status = ChatMountStatus::Mounted; });
  return HttpReply::text("OK");
}

HttpReply unmount_model(const web::HttpRequest&, const web::PathParams&) {
  return app_state().with([](AppState& app) {
    log_line(LogLevel::Info, "unmounting model: " + app.chat.name);
    if (!app.chat_process) return HttpReply::empty(409);
    if (Status ended = app.chat_process->terminate(); !ended) {
      log_line(LogLevel::Error, "Failed to terminate the model server: " + ended.error());
      return HttpReply::empty(500);
    }
    app.chat.mount_status = ChatMountStatus::Unmounted;
    return HttpReply::text("OK");
  });
}

}  // namespace velk::chat

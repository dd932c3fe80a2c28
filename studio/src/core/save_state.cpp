#include "core/save_state.h"

#include <thread>

#include "core/json_read.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/filesystem.h"

namespace velk {

SaveState snapshot_save_state(const AppState& app, const NodeState& node) {
  return SaveState{node.resources, node.node_id, node.node_status, node.node_stats,
                   app.config,     app.chat,     app.settings};
}

void restore_save_state(SaveState saved, AppState& app, NodeState& node) {
  for (Resource& resource : saved.resources) resource.status = ResourceStatus::Pending;
  saved.chat.mount_status = ChatMountStatus::Unmounted;
  node.resources = std::move(saved.resources);
  node.node_status = saved.node_status;
  node.node_stats = std::move(saved.node_stats);
  app.config = std::move(saved.config);
  app.chat = std::move(saved.chat);
  ++app.chat_sessions_revision;
  app.settings = std::move(saved.settings);
}

void save_state_to_json(std::string& out, const SaveState& state) { append_json(out, state); }

Result<SaveState> save_state_from_json(std::string_view text) { return record_from_json_text<SaveState>(text); }

SavePassTimes save_pass() {
  using Clock = std::chrono::steady_clock;
  SavePassTimes times;
  Clock::time_point acquired;
  std::string runtime_path;
  SaveState snapshot;
  {
    auto app = app_state().lock();
    auto node = node_state().lock();
    acquired = Clock::now();
    runtime_path = app->runtime_path;
    snapshot = snapshot_save_state(*app, *node);
  }
  const auto serialising = Clock::now();
  std::string text;
  save_state_to_json(text, snapshot);
  const auto writing = Clock::now();
  const std::string path = runtime_path + "/" + std::string(kSaveFileName);
  if (Status written = platform::replace_file_durably(path, text); !written) {
    log_line(LogLevel::Error, "Failed to save state to " + path + ": " + written.error());
  }
  const auto done = Clock::now();
  times.locks_held = serialising - acquired;
  times.serialise = writing - serialising;
  times.write = done - writing;
  return times;
}

void data_saver_loop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    (void)save_pass();
  }
}

}  // namespace velk

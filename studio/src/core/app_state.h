#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/cli_args.h"
#include "core/guarded.h"
#include "core/records.h"
#include "platform/child_process.h"

namespace velk {

struct AppState {
  // The model server this process started last; kept after it is terminated until a new
  // mount replaces it.
  std::optional<platform::ChildProcess> chat_process;
  // Bumped by every start of a model server: a mount whose number is no longer the latest when
  // its wait ends was overtaken by another mount.
  std::uint64_t chat_process_generation = 0;
  ChatState chat;
  // Bumped by every change to chat.sessions: the chat state reply reuses the sessions' JSON text
  // (megabytes for a long chat) until the next change.
  std::uint64_t chat_sessions_revision = 0;
  struct SessionsText {
    std::uint64_t revision = 0;
    std::shared_ptr<const std::string> text;
  } chat_sessions_text;
  Settings settings;
  std::string runtime_path;
  Config config;
  std::optional<CliArgs> cli_args;
  bool version_outdated = false;
};

// The process-wide application state, built on first use. Held together with the node state
// only with this one taken first.
[[nodiscard]] Guarded<AppState>& app_state();

}  // namespace velk

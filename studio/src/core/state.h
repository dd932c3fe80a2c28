#pragma once

#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cli_args.h"
#include "core/records.h"
#include "core/wallet.h"
#include "platform/child_process.h"

namespace velk {

// A value behind its own mutex. The lock is taken only through `with` (copy out or change
// inside a lambda) or `lock` (a holder object for the two steps that need both states).
template <class T>
class Guarded {
 public:
  template <class F>
  decltype(auto) with(F&& change) {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::forward<F>(change)(value_);
  }

  class Holder {
   public:
    explicit Holder(Guarded& guarded) : hold_(guarded.mutex_), value_(guarded.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> hold_;
    T& value_;
  };

  [[nodiscard]] Holder lock() { return Holder(*this); }

 private:
  std::mutex mutex_;
  T value_{};
};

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

struct NodeState {
  std::optional<NodeWallet> wallet;
  std::string node_id = "VELKN";
  NodeStats node_stats;
  std::vector<Resource> resources;
  // Bumped by every change to `resources` (a record's field or the list itself): the pinned
  // resources reply reuses its text, and the service pass and the analytics skip their walks of
  // the list, until the next change.
  std::uint64_t resources_revision = 0;
  struct ResourcesText {
    std::uint64_t revision = 0;
    std::shared_ptr<const std::string> text;
  } resources_text;
  std::string wallet_address;
  // Handles share their torrent with the engine; a copy may be kept and used after the lock.
  std::map<std::string, lt::torrent_handle, std::less<>> torrent_handles;
  std::shared_ptr<lt::session> torrent_session;
  NodeStatus node_status = NodeStatus::Online;
};

// The two process-wide states, built on first use. Both may be held together only with
// AppState taken first.
[[nodiscard]] Guarded<AppState>& app_state();
[[nodiscard]] Guarded<NodeState>& node_state();

}  // namespace velk

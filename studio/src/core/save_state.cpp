#include "core/save_state.h"

#include <cstring>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/app_state.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/node_state.h"
#include "core/runtime_layout.h"
#include "platform/filesystem.h"

namespace velk {

SaveState snapshot_save_state(const AppState& app, const NodeState& node) {
  return SaveState{node.resources, node.node_id, node.node_status, node.node_stats,
                   app.config,     app.chat,     app.settings};
}

void restore_saved_resources(std::vector<Resource> resources, NodeState& node) {
  for (Resource& resource : resources) resource.status = ResourceStatus::Pending;
  node.resources = std::move(resources);
}

void restore_save_state(SaveState saved, AppState& app, NodeState& node) {
  saved.chat.mount_status = ChatMountStatus::Unmounted;
  restore_saved_resources(std::move(saved.resources), node);
  node.node_status = saved.node_status;
  node.node_stats = std::move(saved.node_stats);
  app.config = std::move(saved.config);
  app.chat = std::move(saved.chat);
  ++app.chat_sessions_revision;
  app.settings = std::move(saved.settings);
}

void save_state_to_json(std::string& out, const SaveState& state) { append_json(out, state); }

Result<SaveState> save_state_from_json(std::string_view text) { return record_from_json_text<SaveState>(text); }

Result<SaveState> save_state_from_json_but_resources(std::string_view text, std::string_view& resources_text) {
  std::string_view deferred;
  auto saved = record_from_json_text<SaveState>(text, &deferred);
  resources_text = deferred.empty() ? std::string_view("[]") : deferred;
  if (!saved && !deferred.empty()) {
    // The fault lies after the list, which a whole read would have read strictly first.
    auto resources = saved_resources_from_json(text, deferred);
    if (!resources) return fail(resources.failure());
  }
  return saved;
}

Result<std::vector<Resource>> saved_resources_from_json(std::string_view text, std::string_view resources_text) {
  constexpr auto& resources_field = std::get<0>(RecordFields<SaveState>::list);
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(resources_field.member)>, std::vector<Resource> SaveState::*>);
  const JsonPath root;
  return record_from_json_text<std::vector<Resource>>(
      resources_text, nullptr, json_read_detail::key_path(root, resources_field.key), text);
}

namespace {

// A resource packed as its fields in declared order: numbers, flags and variants as their bytes,
// a string as its length and bytes, a list as its count and its strings.
using Length = std::uint32_t;

template <class R, class Visit>
void visit_resource_fields(R& resource, Visit&& visit) {
  std::apply([&](const auto&... fields) { (visit(resource.*(fields.member)), ...); }, RecordFields<Resource>::list);
}

struct Packer {
  std::string& out;

  template <class T>
    requires std::is_trivially_copyable_v<T>
  void operator()(const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void operator()(const std::string& text) {
    (*this)(static_cast<Length>(text.size()));
    out.append(text);
  }
  void operator()(const std::vector<std::string>& list) {
    (*this)(static_cast<Length>(list.size()));
    for (const std::string& text : list) (*this)(text);
  }
};

// Whether a resource is the one packed, without unpacking it; stops comparing at the first
// difference.
struct PackedMatcher {
  std::string_view rest;
  bool same = true;

  bool take(const void* bytes, std::size_t size) {
    if (!same || rest.size() < size || std::memcmp(rest.data(), bytes, size) != 0) return same = false;
    rest.remove_prefix(size);
    return true;
  }
  // A fixed size is read as its type: no call per figure or flag.
  template <class T>
    requires std::is_trivially_copyable_v<T>
  bool take_value(const T& value) {
    if (!same || rest.size() < sizeof(T)) return same = false;
    T stored;
    std::memcpy(&stored, rest.data(), sizeof stored);
    rest.remove_prefix(sizeof stored);
    return same = stored == value;
  }
  template <class T>
    requires std::is_trivially_copyable_v<T>
  void operator()(const T& value) {
    take_value(value);
  }
  void operator()(const std::string& text) {
    if (take_value(static_cast<Length>(text.size()))) take(text.data(), text.size());
  }
  void operator()(const std::vector<std::string>& list) {
    if (!take_value(static_cast<Length>(list.size()))) return;
    for (const std::string& text : list) (*this)(text);
  }
};

struct Unpacker {
  std::string_view rest;

  template <class T>
    requires std::is_trivially_copyable_v<T>
  void operator()(T& value) {
    std::memcpy(&value, rest.data(), sizeof value);
    rest.remove_prefix(sizeof value);
  }
  void operator()(std::string& text) {
    Length size = 0;
    (*this)(size);
    text.assign(rest.data(), size);
    rest.remove_prefix(size);
  }
  void operator()(std::vector<std::string>& list) {
    Length count = 0;
    (*this)(count);
    list.resize(count);
    for (std::string& text : list) (*this)(text);
  }
};

bool packed_equals(std::string_view packed, const Resource& resource) {
  PackedMatcher matcher{packed};
  visit_resource_fields(resource, matcher);
  return matcher.same && matcher.rest.empty();
}

template <class T>
bool assign_if_changed(T& mine, const T& theirs) {
  if (mine == theirs) return false;
  mine = theirs;
  return true;
}

// Calls `each(field, value)` for every field of SaveState in its order, with the value taken
// where it lives in the two states.
template <class App, class Node, class Each>
void for_each_saved_field(App& app, Node& node, Each&& each) {
  // The fields' types must be those of SaveState, in its order.
  const auto values = std::tie(node.resources, node.node_id, node.node_status, node.node_stats, app.config, app.chat,
                               app.settings);
  constexpr auto& fields = RecordFields<SaveState>::list;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&](const auto& field, const auto& value) {
          using Member = std::remove_cvref_t<decltype(std::declval<SaveState&>().*(field.member))>;
          static_assert(std::is_same_v<std::remove_cvref_t<decltype(value)>, Member>);
          each(field, value);
        }(std::get<I>(fields), std::get<I>(values)),
        ...);
  }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>>{});
}

}  // namespace

void save_state_to_json(std::string& out, const AppState& app, const NodeState& node) {
  out.push_back('{');
  bool first = true;
  for_each_saved_field(app, node, [&](const auto& field, const auto& value) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, field.key);
    out.push_back(':');
    append_json(out, value);
  });
  out.push_back('}');
}

bool SaveCopy::take_changes(const AppState& app, const NodeState& node) {
  const bool first = !taken_;
  bool changed = first;
  taken_ = true;

  const std::vector<Resource>& resources = node.resources;
  if (resources_.size() != resources.size()) {
    resources_.resize(resources.size());
    changed = true;
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    if (packed_equals(resources_[i], resources[i])) continue;
    // The old bytes' room is reused: a changed figure costs no allocation.
    resources_[i].clear();
    Packer packer{resources_[i]};
    visit_resource_fields(resources[i], packer);
    changed = true;
  }

  for_each_saved_field(app, node, [&](const auto& field, const auto& value) {
    using Value = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<Value, std::vector<Resource>>) {
      return;
    } else if constexpr (std::is_same_v<Value, ChatState>) {
      ChatState& chat = small_.chat;
      changed |= assign_if_changed(chat.mount_status, value.mount_status);
      changed |= assign_if_changed(chat.namespace_, value.namespace_);
      changed |= assign_if_changed(chat.name, value.name);
    } else {
      changed |= assign_if_changed(small_.*(field.member), value);
    }
  });

  if (first || sessions_revision_ != app.chat_sessions_revision) {
    sessions_revision_ = app.chat_sessions_revision;
    const auto& shared = app.chat_sessions_text;
    if (shared.text && shared.revision == app.chat_sessions_revision) {
      sessions_text_ = shared.text;
      sessions_pending_.reset();
    } else {
      sessions_text_.reset();
      sessions_pending_ = app.chat.sessions;
    }
    changed = true;
  }
  return changed;
}

void SaveCopy::write_text(std::string& out) {
  if (sessions_pending_) {
    auto text = std::make_shared<std::string>();
    append_json(*text, *sessions_pending_);
    sessions_text_ = std::move(text);
    sessions_pending_.reset();
  }
  Resource scratch;
  out.push_back('{');
  bool first = true;
  for_each_saved_field(std::as_const(small_), std::as_const(small_), [&](const auto& field, const auto& value) {
    using Value = std::remove_cvref_t<decltype(value)>;
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, field.key);
    out.push_back(':');
    if constexpr (std::is_same_v<Value, std::vector<Resource>>) {
      out.push_back('[');
      for (std::size_t i = 0; i < resources_.size(); ++i) {
        if (i > 0) out.push_back(',');
        Unpacker unpacker{resources_[i]};
        visit_resource_fields(scratch, unpacker);
        append_json(out, scratch);
      }
      out.push_back(']');
    } else if constexpr (std::is_same_v<Value, ChatState>) {
      out.push_back('{');
      bool first_of_chat = true;
      std::apply(
          [&](const auto&... chat_fields) {
            auto write = [&](const auto& chat_field) {
              if (!first_of_chat) out.push_back(',');
              first_of_chat = false;
              append_json_string(out, chat_field.key);
              out.push_back(':');
              using Member = std::remove_cvref_t<decltype(value.*(chat_field.member))>;
              if constexpr (std::is_same_v<Member, std::vector<ChatSession>>) {
                out.append(*sessions_text_);
              } else {
                append_json(out, value.*(chat_field.member));
              }
            };
            (write(chat_fields), ...);
          },
          RecordFields<ChatState>::list);
      out.push_back('}');
    } else {
      append_json(out, value);
    }
  });
  out.push_back('}');
}

SavePassTimes Saver::pass() {
  using Clock = std::chrono::steady_clock;
  SavePassTimes times;
  std::string runtime_path;
  bool changed = false;
  Clock::time_point acquired;
  Clock::time_point released;
  {
    auto app = app_state().lock();
    auto node = node_state().lock();
    acquired = Clock::now();
    runtime_path = app->runtime_path;
    changed = copy_.take_changes(*app, *node);
    released = Clock::now();
  }
  times.locks_held = released - acquired;
  const std::string path = runtime_layout::save_file(runtime_path);
  // Nothing changed and the file is still the one this saver wrote: the pass is done.
  if (!changed && written_ && platform::file_stamp(path) == written_) return times;

  // The text of the last pass sizes the next one, so that it is not grown by doubling (each
  // step a copy, and the last a block that the allocator may keep).
  std::string text;
  text.reserve(last_size_ + last_size_ / 16 + 4096);
  copy_.write_text(text);
  last_size_ = text.size();
  const auto serialised = Clock::now();
  times.serialise = serialised - released;

  if (copy_.sessions_text()) {
    // The chat reply reuses the text while the sessions stay as they are.
    app_state().with([&](AppState& app) {
      auto& shared = app.chat_sessions_text;
      if (app.chat_sessions_revision == copy_.sessions_revision() &&
          (!shared.text || shared.revision != copy_.sessions_revision())) {
        shared = {copy_.sessions_revision(), copy_.sessions_text()};
      }
    });
  }

  written_.reset();
  if (Status written = platform::replace_file_durably(path, text); !written) {
    log_line(LogLevel::Error, "Failed to save state to " + path + ": " + written.error());
  } else {
    written_ = platform::file_stamp(path);
    times.written = true;
  }
  times.write = Clock::now() - serialised;
  return times;
}

void data_saver_loop() {
  Saver saver;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    (void)saver.pass();
  }
}

}  // namespace velk

/*
 * Serves the chat's sessions over HTTP: handlers parse a body or path position first, then read or
 * change `AppState` under its lock, and answer with a status code or JSON. The parsing and editing
 * functions take plain values, so they work without a server or the shared state. Reading the chat
 * reuses a cached JSON text of the sessions, tied to a revision number. Code that changes the
 * sessions must raise that revision under the same lock, or readers keep getting the old text.
 */
#include "chat/chat_api.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/app_state.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/resource_list.h"

namespace velk::chat {
namespace {

using web::HttpReply;

constexpr unsigned kUnusableRequest = 400;
constexpr unsigned kNoSuchSession = 404;

// Gives a pointer into `object`, so the document must outlive the result.
Result<const JsonDocument*> member(const JsonDocument& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return fail("missing key \"" + std::string(key) + "\"");
  return &*found;
}

Result<std::string> string_member(const JsonDocument& object, std::string_view key) {
  auto value = member(object, key);
  if (!value) return fail(value.failure());
  if (!(*value)->is_string()) return fail("\"" + std::string(key) + "\" is not a string");
  return (*value)->get<std::string>();
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// With 19 ASCII letters followed by a two-byte character, the text is 21 bytes and byte 20 is a
// continuation byte; the cut moves back to 19 and the name is the 19 letters plus "...". The dots
// come on top of the limit, so a name can reach 23 bytes.
std::string session_name_from(std::string_view content) {
  if (content.size() <= kSessionNameBytes) return std::string(content);
  std::size_t cut = kSessionNameBytes;
  // Back off to the first byte of the character that crosses the limit.
  while (cut > 0 && is_continuation_byte(content[cut])) --cut;
  std::string name(content.substr(0, cut));
  name.append("...");
  return name;
}

bool is_offered_model(const Resource& resource) {
  if (resource.category != ResourceCategory::Model || resource.status != ResourceStatus::Seeding) return false;
  for (const std::string& tag : resource.tags) {
    if (tag == "gguf") return true;
  }
  return false;
}

void append_chat_state_reply(std::string& out, const std::vector<Resource>& models, const ChatState& chat) {
  std::string sessions;
  append_json(sessions, chat.sessions);
  append_chat_state_reply(out, models, chat, sessions);
}

// The reservation is an estimate of 512 bytes per model, and longer records simply make the string
// grow. `sessions_json` is inserted unchecked, so it must be one complete JSON value;
// `chat.sessions` is not read here.
void append_chat_state_reply(std::string& out, const std::vector<Resource>& models, const ChatState& chat,
                             std::string_view sessions_json) {
  // The text of a long chat runs to megabytes: one allocation instead of a copy at each doubling.
  out.reserve(out.size() + 256 + models.size() * 512 + chat.namespace_.size() + chat.name.size() +
              sessions_json.size());
  out.append("{\"models\":");
  append_json(out, models);
  out.append(",\"state\":{\"mount_status\":");
  append_json(out, chat.mount_status);
  out.append(",\"namespace\":");
  append_json(out, chat.namespace_);
  out.append(",\"name\":");
  append_json(out, chat.name);
  out.append(",\"sessions\":");
  out.append(sessions_json);
  out.append("}}");
}

Result<std::string> parse_new_session(std::string_view body) {
  auto document = parse_json_text(body);
  if (!document) return fail(document.failure());
  if (!document->is_object()) return fail("expected an object");
  return string_member(*document, "name");
}

Result<NewMessage> parse_new_message(std::string_view body) {
  auto document = parse_json_text(body);
  if (!document) return fail(document.failure());
  if (!document->is_object()) return fail("expected an object");
  auto index = member(*document, "session_index");
  if (!index) return fail(index.failure());
  // A fraction or an exponent makes a float even when its value is whole; negatives name no session.
  const JsonDocument& number = **index;
  // Keeps the cast at the end lossless: a huge index stays huge and fails the bounds check instead
  // of wrapping round to an existing session.
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  std::uint64_t position = 0;
  if (number.is_number_unsigned()) {
    position = number.get<std::uint64_t>();
  } else if (!number.is_number_integer() || number.get<std::int64_t>() != 0) {  // "-0" is still 0
    return fail("\"session_index\" is not a position");
  }
  auto role = string_member(*document, "role");
  if (!role) return fail(role.failure());
  auto content = string_member(*document, "content");
  if (!content) return fail(content.failure());
  return NewMessage{static_cast<std::size_t>(position), ChatMessage{std::move(*role), std::move(*content)}};
}

// Accepts digits only, so "" and "+1" give nothing while "007" gives 7. A number too large for
// `std::size_t` is reported by `from_chars` as an error and also gives nothing.
std::optional<std::size_t> parse_session_position(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::size_t position = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), position);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return position;
}

Status append_message(ChatState& chat, NewMessage request, std::string_view system_prompt) {
  if (request.session_index >= chat.sessions.size()) return fail("no session at that position");
  ChatSession& session = chat.sessions[request.session_index];
  // The first message replaces the name given when the session was added, and leaves two entries:
  // the system prompt, then the message itself. The name must be taken before the message is moved
  // from below.
  if (session.messages.empty()) {
    session.name = session_name_from(request.message.content);
    session.messages.push_back(ChatMessage{"system", std::string(system_prompt)});
  }
  session.messages.push_back(std::move(request.message));
  return {};
}

HttpReply get_chat_state(const web::HttpRequest&, const web::PathParams&) {
  // Copied before the `AppState` lock is taken, so the models and the chat state may come from
  // slightly different moments.
  const std::vector<Resource> models = copy_pinned_resources(is_offered_model).resources();
  ChatState shown;
  std::shared_ptr<const std::string> sessions;
  app_state().with([&](AppState& app) {
    auto& cached = app.chat_sessions_text;
    // Rebuilds the text only on first use or after a change; for example, text stored at revision
    // 4 is reused until a handler raises the number to 5.
    if (!cached.text || cached.revision != app.chat_sessions_revision) {
      auto text = std::make_shared<std::string>();
      append_json(*text, app.chat.sessions);
      cached = {app.chat_sessions_revision, std::move(text)};
    }
    // Sharing the pointer keeps the copy under the lock small. A later rebuild puts a new string
    // in the cache, while this reply still holds the old one and can finish writing it after the
    // lock is released.
    sessions = cached.text;
    shown.mount_status = app.chat.mount_status;
    shown.namespace_ = app.chat.namespace_;
    shown.name = app.chat.name;
  });
  HttpReply reply;
  append_chat_state_reply(reply.body, models, shown, *sessions);
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

HttpReply chat_add_session(const web::HttpRequest& request, const web::PathParams&) {
  auto name = parse_new_session(request.body);
  if (!name) return HttpReply::empty(kUnusableRequest);
  app_state().with([&](AppState& app) {
    app.chat.sessions.push_back(ChatSession{std::move(*name), {}});
    ++app.chat_sessions_revision;
  });
  return HttpReply::empty(200);
}

HttpReply chat_delete_session(const web::HttpRequest&, const web::PathParams& params) {
  const auto position = parse_session_position(params["index"]);
  if (!position) return HttpReply::empty(kUnusableRequest);
  // The bounds check and the erase share one lock, so another request cannot shorten the list
  // between them. Sessions after the erased one move down: deleting position 1 of three turns
  // position 2 into 1, so a position a client remembers may then name another session.
  const bool removed = app_state().with([&](AppState& app) {
    auto& sessions = app.chat.sessions;
    if (*position >= sessions.size()) return false;
    sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(*position));
    ++app.chat_sessions_revision;
    return true;
  });
  return HttpReply::empty(removed ? 200 : kNoSuchSession);
}

HttpReply chat_add_message(const web::HttpRequest& request, const web::PathParams&) {
  auto message = parse_new_message(request.body);
  if (!message) return HttpReply::empty(kUnusableRequest);
  const Status appended = app_state().with([&](AppState& app) {
    Status appended = append_message(app.chat, std::move(*message), app.settings.chat_system_prompt);
    // A refused message changed nothing, so the revision stays and the cached text remains valid.
    if (appended) ++app.chat_sessions_revision;
    return appended;
  });
  // The body has already parsed by now, so the one failure left is a position with no session,
  // hence 404 rather than 400.
  return HttpReply::empty(appended ? 200 : kNoSuchSession);
}

}  // namespace velk::chat

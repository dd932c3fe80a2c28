/*
 * Tests the chat feature at two levels. The naming, parsing, appending and JSON functions are
 * called directly with tables of inputs and small hand-built states. The handlers are then reached
 * through the route table and work on the process-wide app and node states, so a fixture empties
 * the chat and the resources before each test and puts the saved values back afterwards. Sessions
 * are addressed by position, which shifts when an earlier one is deleted, so the order of requests
 * matters in those tests.
 */
#include "chat/chat_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "core/app_state.h"
#include "core/json_write.h"
#include "core/node_state.h"

namespace velk::chat {
namespace {

using namespace std::string_literals;

// Bytes of one UTF-8 character from its first byte.
std::size_t character_length(unsigned char lead) {
  // The ranges are tested from the top down after ASCII, so 0xE2, the first byte of "€", gives 3
  // and 0xC3 gives 2. The argument must be a first byte: a continuation byte such as 0x82 would
  // also give 2.
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// ---------------------------------------------------------------------------------------------
// Session names

struct NameCase {
  std::string content;
  std::string name;
};

// The limit counts bytes, not characters, and the "..." comes on top of it, so a cut name can be
// 23 bytes long. In the last case "line one" and the newline take 9 bytes, which leaves 11 for
// "line two, l". Five four-byte emoji fill the 20 bytes exactly and the sixth is dropped.
TEST(SessionName, FirstMessageGivesTheNameCutAtACharacterBoundary) {
  const std::string twenty = "abcdefghijklmnopqrst";
  const std::vector<NameCase> cases = {
      {"", ""},
      {"hello", "hello"},
      {twenty, twenty},
      {twenty + "u", twenty + "..."},
      {twenty + " and much more text after it", twenty + "..."},
      // é is two bytes: ends exactly at byte 20, so it fits whole.
      {twenty.substr(0, 18) + "é", twenty.substr(0, 18) + "é"},
      // é at bytes 19-20 straddles the mark: the name stops before it.
      {twenty.substr(0, 19) + "é", twenty.substr(0, 19) + "..."},
      // € is three bytes at 18-20: straddles.
      {twenty.substr(0, 18) + "€x", twenty.substr(0, 18) + "..."},
      // € at 17-19 ends at the mark; the next byte starts a new character.
      {twenty.substr(0, 17) + "€x", twenty.substr(0, 17) + "€..."},
      // A four-byte character at 18-21.
      {twenty.substr(0, 18) + "😀", twenty.substr(0, 18) + "..."},
      {"😀😀😀😀😀😀", "😀😀😀😀😀..."},
      {"line one\nline two, longer", "line one\nline two, l..."},
  };
  for (const auto& [content, name] : cases) {
    EXPECT_EQ(session_name_from(content), name) << content;
  }
}

TEST(SessionName, EveryCutIsTheLongestWholeCharacterPrefix) {
  // Every alignment of characters of each length against the 20-byte mark.
  for (const std::string& unit : {"a"s, "ß"s, "€"s, "😀"s}) {
    // Leads of 0 to 23 move the repeated character across the mark and beyond it, where the cut
    // falls in the plain x's. With "€" and a lead of 18, the name keeps 18 bytes, because 18 + 3
    // is more than 20.
    for (std::size_t lead = 0; lead < 24; ++lead) {
      const std::string content = std::string(lead, 'x') + unit + unit + unit + unit + unit + unit;
      const std::string name = session_name_from(content);
      SCOPED_TRACE(content);
      // Content that fits is returned without dots: with "a", a lead of 14 gives 20 bytes and
      // stays whole, while 15 is cut.
      if (content.size() <= kSessionNameBytes) {
        EXPECT_EQ(name, content);
        continue;
      }
      ASSERT_TRUE(name.ends_with("..."));
      const std::string prefix = name.substr(0, name.size() - 3);
      // The content is longer than 20 bytes at this point, so a prefix within the limit leaves at
      // least one more byte, and the lookup of the next character below stays inside the string.
      EXPECT_LE(prefix.size(), kSessionNameBytes);
      EXPECT_EQ(content.compare(0, prefix.size(), prefix), 0);
      // The next character would not have fitted.
      EXPECT_GT(prefix.size() + character_length(static_cast<unsigned char>(content[prefix.size()])),
                kSessionNameBytes);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Offered models and the state's JSON form

Resource model(std::string namespace_, std::string name, ResourceStatus status = ResourceStatus::Seeding,
               std::vector<std::string> tags = {"gguf"}, ResourceCategory category = ResourceCategory::Model) {
  // The defaults describe a model that is offered for chat, so a test passes only the property it
  // wants to vary.
  Resource resource;
  resource.status = status;
  resource.category = category;
  resource.download_progress = "100.00%";
  resource.namespace_ = std::move(namespace_);
  resource.name = std::move(name);
  // Built from the fields, because the parameters have already been moved from.
  resource.varnholt_id = resource.namespace_ + "/" + resource.name;
  resource.tags = std::move(tags);
  // Follows the category, so a Code or Dataset resource does not also claim to be a model.
  resource.is_model = category == ResourceCategory::Model;
  return resource;
}

TEST(OfferedModels, OnlySeededModelsTaggedExactlyGguf) {
  struct Case {
    Resource resource;
    bool offered;
  };
  // Each refused case differs from the first in a single property, which shows that property alone
  // is enough to refuse. The tag may stand anywhere in the list, but another case or a trailing
  // space does not match.
  const std::vector<Case> cases = {
      {model("a", "m"), true},
      {model("a", "m", ResourceStatus::Seeding, {"llama", "gguf"}), true},
      {model("a", "m", ResourceStatus::Seeding, {"GGUF"}), false},
      {model("a", "m", ResourceStatus::Seeding, {"gguf "}), false},
      {model("a", "m", ResourceStatus::Seeding, {}), false},
      {model("a", "m", ResourceStatus::Pending), false},
      {model("a", "m", ResourceStatus::Downloading), false},
      {model("a", "m", ResourceStatus::Paused), false},
      {model("a", "m", ResourceStatus::Seeding, {"gguf"}, ResourceCategory::Code), false},
      {model("a", "m", ResourceStatus::Seeding, {"gguf"}, ResourceCategory::Dataset), false},
  };
  for (const auto& [resource, offered] : cases) {
    EXPECT_EQ(is_offered_model(resource), offered) << resource.tags.size() << " " << enum_name(resource.status);
  }
}

TEST(ChatStateReply, FreshStateIsTheCompactEmptyForm) {
  std::string out;
  append_chat_state_reply(out, {}, ChatState{});
  // Compared as raw text, so key order, missing whitespace and the empty strings are all part of
  // the expectation.
  EXPECT_EQ(out, R"({"models":[],"state":{"mount_status":"Unmounted","namespace":"","name":"","sessions":[]}})");
}

TEST(ChatStateReply, CarriesWholeResourcesAndEveryMessageInOrder) {
  ChatState chat;
  chat.mount_status = ChatMountStatus::Mounted;
  chat.namespace_ = "acme";
  chat.name = "My Model";
  // The text mixes characters JSON must escape (quotes, newline, tab, a control byte) with ones
  // that may stay as they are (angle brackets, é). The second session has no messages and must
  // still appear.
  chat.sessions = {{"first \"quoted\"", {{"system", "be kind"}, {"user", "line\nbreak\t<b>é</b>\x01"}}},
                   {"empty", {}}};
  std::string out;
  append_chat_state_reply(out, {model("acme", "My Model")}, chat);

  // ordered_json keeps keys in the order they were read. The default json type sorts them, which
  // would break both the text comparison and the key order checks.
  const auto parsed = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(out, parsed.dump()) << "compact, no escapes beyond the needed ones";
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed.begin().key(), "models");
  const auto& state = parsed["state"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mount_status", "namespace", "name", "sessions"}));
  EXPECT_EQ(state["mount_status"], "Mounted");
  EXPECT_EQ(state["sessions"][0]["messages"][1]["content"], "line\nbreak\t<b>é</b>\x01");
  EXPECT_EQ(state["sessions"][1]["messages"].size(), 0u);
  ASSERT_EQ(parsed["models"].size(), 1u);
  // Counts the fields of a resource's JSON form, so this number has to change together with that
  // form.
  EXPECT_EQ(parsed["models"][0].size(), 21u) << "the whole Resource record";
  EXPECT_EQ(parsed["models"][0]["name"], "My Model");
  EXPECT_EQ(parsed["models"][0]["status"], "Seeding");
}

// ---------------------------------------------------------------------------------------------
// Request bodies and positions

TEST(NewSessionBody, NeedsAnObjectWithAStringName) {
  struct Case {
    std::string body;
    // Holds the expected name, or nothing when the body must be refused. An empty string is
    // therefore an accepted name and not a refusal.
    std::optional<std::string> name;
  };
  // Unknown keys and whitespace around the object are accepted. Text after the object and a
  // repeated "name" are refused, so neither of two competing names is picked.
  const std::vector<Case> cases = {
      {R"({"name":"new chat"})", "new chat"},
      {R"({"name":""})", ""},
      {R"( {"other":[1,2],"name":"x"} )", "x"},
      {R"({"name":"<b>&</b>"})", "<b>&</b>"},
      {R"({"name":5})", std::nullopt},
      {R"({"name":null})", std::nullopt},
      {R"({"title":"x"})", std::nullopt},
      {R"(["name","x"])", std::nullopt},
      {R"("x")", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"name":"x"} trailing)", std::nullopt},
      {R"({"name":"a","name":"b"})", std::nullopt},
  };
  for (const auto& [body, name] : cases) {
    const auto parsed = parse_new_session(body);
    EXPECT_EQ(parsed.ok(), name.has_value()) << body;
    // Both must hold a value before they are compared. A wrong acceptance or refusal has been
    // reported by the line above, and reading an empty one here would be undefined.
    if (parsed && name) {
      EXPECT_EQ(*parsed, *name) << body;
    }
  }
}

TEST(NewMessageBody, NeedsAnIntegerPositionAndStringRoleAndContent) {
  struct Case {
    std::string body;
    bool ok;
    // Left at 0 for refused bodies, where it is not compared.
    std::size_t index = 0;
  };
  // The position has to be written as a whole number: 1.0 and 1e0 are refused although their value
  // is whole, while -0 counts as 0. 18446744073709551615 is the largest 64-bit value and passes;
  // one more is refused instead of wrapping to 0. The table needs a 64-bit std::size_t.
  const std::vector<Case> cases = {
      {R"({"session_index":0,"role":"user","content":"hi"})", true, 0},
      {R"({"content":"","role":"assistant","session_index":3,"extra":{}})", true, 3},
      {R"({"session_index":-0,"role":"user","content":"hi"})", true, 0},
      {R"({"session_index":18446744073709551615,"role":"user","content":"hi"})", true, 18446744073709551615u},
      {R"({"session_index":18446744073709551616,"role":"user","content":"hi"})", false},
      {R"({"session_index":-1,"role":"user","content":"hi"})", false},
      {R"({"session_index":1.0,"role":"user","content":"hi"})", false},
      {R"({"session_index":1e0,"role":"user","content":"hi"})", false},
      {R"({"session_index":"0","role":"user","content":"hi"})", false},
      {R"({"session_index":true,"role":"user","content":"hi"})", false},
      {R"({"session_index":0,"role":"user"})", false},
      {R"({"session_index":0,"content":"hi"})", false},
      {R"({"role":"user","content":"hi"})", false},
      {R"({"session_index":0,"role":1,"content":"hi"})", false},
      {R"({"session_index":0,"role":"user","content":["hi"]})", false},
      {R"([0,"user","hi"])", false},
      {"", false},
  };
  for (const auto& [body, ok, index] : cases) {
    const auto parsed = parse_new_message(body);
    EXPECT_EQ(parsed.ok(), ok) << body;
    if (parsed && ok) {
      EXPECT_EQ(parsed->session_index, index) << body;
    }
  }
}

TEST(SessionPosition, OnlyPlainDecimalDigits) {
  // Leading zeros are accepted, so "007" is 7. Signs, spaces, hex and fractions are not, and a
  // number too large for std::size_t gives nothing instead of a wrapped position.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"0", 0}, {"7", 7}, {"007", 7}, {"123456", 123456},
      {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"1a", std::nullopt}, {"0x1", std::nullopt}, {"1.0", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, position] : cases) EXPECT_EQ(parse_session_position(text), position) << text;
}

// ---------------------------------------------------------------------------------------------
// Appending messages

TEST(AppendMessage, FirstMessageNamesTheSessionAfterTheSystemPrompt) {
  ChatState chat;
  chat.sessions = {{"new chat", {}}, {"other", {}}};
  // The first message adds two entries, the system prompt and then the message itself. Its first
  // 20 bytes, "What is a torrent, i", become the name and replace "new chat".
  ASSERT_TRUE(append_message(chat, {1, {"user", "What is a torrent, in one line?"}}, "prompt A"));
  EXPECT_EQ(chat.sessions[1].name, "What is a torrent, i...");
  EXPECT_EQ(chat.sessions[1].messages,
            (std::vector<ChatMessage>{{"system", "prompt A"}, {"user", "What is a torrent, in one line?"}}));
  // A later message adds one entry, making three. The different prompt passed here must leave no
  // trace, because the session already has its system message.
  ASSERT_TRUE(append_message(chat, {1, {"assistant", "A file shared by peers."}}, "prompt B"));
  EXPECT_EQ(chat.sessions[1].name, "What is a torrent, i...") << "named once";
  ASSERT_EQ(chat.sessions[1].messages.size(), 3u);
  EXPECT_EQ(chat.sessions[1].messages[0].content, "prompt A") << "a session keeps its first prompt";
  EXPECT_EQ(chat.sessions[0], (ChatSession{"new chat", {}})) << "other sessions untouched";

  // Whatever the role, the first message names and gets the system message before it.
  ASSERT_TRUE(append_message(chat, {0, {"assistant", ""}}, "prompt B"));
  // The name comes from the content even when that is empty, so "new chat" is replaced by an empty
  // string.
  EXPECT_EQ(chat.sessions[0].name, "");
  EXPECT_EQ(chat.sessions[0].messages,
            (std::vector<ChatMessage>{{"system", "prompt B"}, {"assistant", ""}}));
}

TEST(AppendMessage, MissingSessionChangesNothing) {
  ChatState chat;
  chat.sessions = {{"only", {}}};
  const ChatState before = chat;
  EXPECT_FALSE(append_message(chat, {1, {"user", "x"}}, "p"));
  // The largest index catches a bounds check that adds one to it, since the sum would wrap to 0
  // and pass.
  EXPECT_FALSE(append_message(chat, {SIZE_MAX, {"user", "x"}}, "p"));
  EXPECT_EQ(chat, before);
  // With no sessions even position 0 is out of range, and the append must not create one.
  ChatState none;
  EXPECT_FALSE(append_message(none, {0, {"user", "x"}}, "p"));
  EXPECT_TRUE(none.sessions.empty());
}

// ---------------------------------------------------------------------------------------------
// The routes over the process-wide states, reached through the route table

class ChatRoutes : public ::testing::Test {
 protected:
  // Replaces the process-wide chat and resources with empty ones and keeps the old values for
  // TearDown.
  void SetUp() override {
    saved_chat_ = app_state().with([](AppState& app) {
      // The swap bypasses the handlers, so the revision is raised by hand in the same step.
      // Otherwise a state reply could reuse session text kept from before the swap.
      ++app.chat_sessions_revision;
      return std::exchange(app.chat, ChatState{});
    });
    // The prompt is copied and left in place, so tests start with whatever prompt the process has.
    saved_prompt_ = app_state().with([](AppState& app) { return app.settings.chat_system_prompt; });
    saved_resources_ = node_state().with([](NodeState& node) { return std::exchange(node.resources, {}); });
    routes_ = app::route_table();
  }
  // GoogleTest runs this even after a fatal assertion in the test body, so the next test does not
  // inherit this one's sessions, prompt or resources.
  void TearDown() override {
    app_state().with([this](AppState& app) {
      app.chat = std::move(saved_chat_);
      // Raised again and not set back to the saved number: an old number could match text made
      // from this test's sessions.
      ++app.chat_sessions_revision;
      app.settings.chat_system_prompt = saved_prompt_;
    });
    node_state().with([this](NodeState& node) { node.resources = std::move(saved_resources_); });
  }

  // Runs a request without a server: the route is looked up by method and path, and its handler is
  // called directly with the matched parameters. The call only reads `routes_`, which lets several
  // threads use it at once.
  web::HttpReply call(std::string_view method, std::string_view path, std::string body = {}) {
    const auto match = web::match_route(routes_, method, path);
    EXPECT_TRUE(match) << method << " " << path;
    // EXPECT_TRUE does not stop the function, so an unmatched route has to leave here before
    // `match` is dereferenced.
    if (!match) return web::HttpReply::empty(404);
    web::HttpRequest request;
    request.method = std::string(method);
    request.path = std::string(path);
    request.body = std::move(body);
    return match->route->handler(request, match->params);
  }
  // Returns a copy, so a test can hold on to it and compare it with the state after further
  // requests.
  ChatState chat() { return app_state().with([](const AppState& app) { return app.chat; }); }

  std::vector<web::Route> routes_;

 private:
  ChatState saved_chat_;
  std::string saved_prompt_;
  std::vector<Resource> saved_resources_;
};

TEST_F(ChatRoutes, SessionsLiveThroughAddMessageAndDelete) {
  // Two equal names and an empty one are accepted as three separate sessions; the position tells
  // them apart.
  for (const char* name : {"new chat", "new chat", ""}) {
    const auto reply = call("POST", "/api/chat_add_session", nlohmann::json{{"name", name}}.dump());
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.body.empty());
  }
  EXPECT_EQ(call("POST", "/api/chat_add_message", R"({"session_index":1,"role":"user","content":"hi"})").status,
            200u);
  // Session 1 already has its system message and keeps the old prompt. Session 2 gets its first
  // message after this change and so takes the new one.
  app_state().with([](AppState& app) { app.settings.chat_system_prompt = "Answer in French."; });
  EXPECT_EQ(call("POST", "/api/chat_add_message", R"({"session_index":2,"role":"user","content":"yo"})").status,
            200u);
  ChatState now = chat();
  ASSERT_EQ(now.sessions.size(), 3u);
  // Relies on the app state holding this prompt when the test starts, since the fixture does not
  // set it.
  EXPECT_EQ(now.sessions[1].messages.front().content, "You are a helpful assistant.");
  EXPECT_EQ(now.sessions[2].messages.front().content, "Answer in French.");

  // Deleting position 0 of three moves the others down.
  EXPECT_EQ(call("GET", "/api/chat_delete_session/0").status, 200u);
  now = chat();
  ASSERT_EQ(now.sessions.size(), 2u);
  EXPECT_EQ(now.sessions[0].name, "hi");
  EXPECT_EQ(now.sessions[1].name, "yo");
  // Position 1 goes before position 0: the other way round, the remaining session would move to 0
  // and the request for 1 would fail.
  EXPECT_EQ(call("GET", "/api/chat_delete_session/1").status, 200u);
  EXPECT_EQ(call("GET", "/api/chat_delete_session/0").status, 200u);
  EXPECT_TRUE(chat().sessions.empty());
}

// The reply reuses the sessions' text between changes: every change must show in the next reply.
TEST_F(ChatRoutes, StateReplyFollowsEveryChange) {
  const auto sessions_in_reply = [this] {
    return nlohmann::json::parse(call("GET", "/api/get_chat_state").body)["state"]["sessions"];
  };
  // Writes the sessions afresh from the current state, as a reference that does not depend on the
  // text kept for replies. Both sides are parsed, so values are compared and not their layout.
  const auto sessions_in_state = [this] {
    std::string text;
    append_json(text, chat().sessions);
    return nlohmann::json::parse(text);
  };
  // The last entry names a session that does not exist. It changes nothing, and the reply must
  // still match the state after such a failed request.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"/api/chat_add_session", R"({"name":"first"})"},
      {"/api/chat_add_session", R"({"name":"second"})"},
      {"/api/chat_add_message", R"({"session_index":0,"role":"user","content":"hello"})"},
      {"/api/chat_add_message", R"({"session_index":0,"role":"assistant","content":"hi \"there\""})"},
      {"/api/chat_delete_session/1", ""},
      {"/api/chat_add_message", R"({"session_index":5,"role":"user","content":"nowhere"})"},
  };
  // Reading before the first change gives the handler an empty list to keep, so the first added
  // session already tests that the kept text is replaced.
  EXPECT_EQ(sessions_in_reply(), nlohmann::json::array());
  for (const auto& [path, body] : changes) {
    // An empty body marks a GET request, which here is the delete. The status is not checked, as
    // the last change is meant to fail.
    call(body.empty() ? "GET" : "POST", path, body);
    EXPECT_EQ(sessions_in_reply(), sessions_in_state()) << path << " " << body;
    EXPECT_EQ(sessions_in_reply(), sessions_in_state()) << "a second read of the kept text";
  }
  ASSERT_EQ(chat().sessions.size(), 1u);
  // The system prompt, the user message and the assistant message; the refused one is not among
  // them.
  EXPECT_EQ(chat().sessions[0].messages.size(), 3u);
}

TEST_F(ChatRoutes, UnusableRequestsFailAndChangeNothing) {
  ASSERT_EQ(call("POST", "/api/chat_add_session", R"({"name":"kept"})").status, 200u);
  ASSERT_EQ(call("POST", "/api/chat_add_message", R"({"session_index":0,"role":"user","content":"a"})").status,
            200u);
  const ChatState before = chat();
  // With one session, position 1 is the first one out of range, for adding and for deleting alike.
  // "%20%30" stands for a space and a 0, which is refused encoded or decoded, because a position
  // is made of digits alone.
  const std::vector<std::tuple<std::string, std::string, std::string>> requests = {
      {"POST", "/api/chat_add_session", R"({"name":5})"},
      {"POST", "/api/chat_add_session", "{"},
      {"POST", "/api/chat_add_message", R"({"session_index":0,"role":"user"})"},
      {"POST", "/api/chat_add_message", R"({"session_index":1,"role":"user","content":"b"})"},
      {"POST", "/api/chat_add_message", R"({"session_index":-1,"role":"user","content":"b"})"},
      {"POST", "/api/chat_add_message", R"({"session_index":0.0,"role":"user","content":"b"})"},
      {"GET", "/api/chat_delete_session/1", ""},
      {"GET", "/api/chat_delete_session/-1", ""},
      {"GET", "/api/chat_delete_session/x", ""},
      {"GET", "/api/chat_delete_session/%20%30", ""},
  };
  for (const auto& [method, path, body] : requests) {
    const auto reply = call(method, path, body);
    // Any status outside 200 to 299 will do; the test does not fix which one.
    EXPECT_FALSE(reply.status >= 200 && reply.status < 300) << path << " " << body;
    EXPECT_TRUE(reply.body.empty()) << path << " " << body;
    // Compared after every request and not once at the end, so a failure names the request that
    // changed the state.
    EXPECT_EQ(chat(), before) << path << " " << body;
  }
}

TEST_F(ChatRoutes, StateOffersSeededGgufModelsInPinnedOrder) {
  // Three of the five resources miss one condition each: the exact tag, the status or the
  // category. "Second" stands before "First" so that a reply sorted by name would fail.
  node_state().with([](NodeState& node) {
    node.resources = {model("b", "Second"), model("x", "caps", ResourceStatus::Seeding, {"GGUF"}),
                      model("a", "First"), model("p", "pending", ResourceStatus::Pending),
                      model("c", "code", ResourceStatus::Seeding, {"gguf"}, ResourceCategory::Code)};
  });
  ASSERT_EQ(call("POST", "/api/chat_add_session", R"({"name":"s"})").status, 200u);
  const auto reply = call("GET", "/api/get_chat_state");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(web::find_header(reply.headers, "Content-Type"), "application/json");
  const auto parsed = nlohmann::json::parse(reply.body);
  std::vector<std::string> names;
  for (const auto& offered : parsed["models"]) names.push_back(offered["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Second", "First"}));
  EXPECT_EQ(parsed["state"]["sessions"][0]["name"], "s");
}

// Eight threads append to the same session while also reading the state. Each message carries its
// thread's number, which lets the end result be counted per thread.
TEST_F(ChatRoutes, ConcurrentAppendsAreNeitherLostNorTorn) {
  ASSERT_EQ(call("POST", "/api/chat_add_session", R"({"name":"s"})").status, 200u);
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs. The
    // rest is captured by reference and outlives the threads, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body =
            nlohmann::json{{"session_index", 0}, {"role", "user"}, {"content", std::to_string(t)}}.dump();
        if (call("POST", "/api/chat_add_message", body).status != 200) ++failures;
        // A reply with broken JSON would make parse throw, and an exception that leaves a thread
        // ends the whole test program. Valid replies are checked for the single session.
        if (nlohmann::json::parse(call("GET", "/api/get_chat_state").body)["state"]["sessions"].size() != 1) {
          ++failures;
        }
      }
    });
  }
  // The counter and the final state are read after every thread has finished, so the totals below
  // are complete.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  const ChatState now = chat();
  // 8 times 200 messages plus one system message make 1601. A second system message, from two
  // threads both taking theirs for the first, would show up here.
  ASSERT_EQ(now.sessions[0].messages.size(), 1u + kThreads * kEach);
  EXPECT_EQ(now.sessions[0].messages[0].role, "system");
  std::vector<int> per_thread(kThreads);
  // Starts at 1 because entry 0 is the system prompt, which std::stoi could not turn into a
  // number.
  for (std::size_t i = 1; i < now.sessions[0].messages.size(); ++i) ++per_thread[std::stoi(now.sessions[0].messages[i].content)];
  // Counting per thread also catches a lost message made up for by a doubled one from another
  // thread, which the total alone would hide.
  for (int count : per_thread) EXPECT_EQ(count, kEach);
}

}  // namespace
}  // namespace velk::chat

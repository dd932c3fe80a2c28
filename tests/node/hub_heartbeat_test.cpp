// A NodeState is copied here: its torrent handles must be complete.
#include <libtorrent/torrent_handle.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/hub_client.h"
#include "core/node_state.h"
#include "core/records.h"
#include "core/wallet.h"
#include "node/clock.h"
#include "node/hub_heartbeat.h"
#include "platform/http_client.h"
#include "support/free_port.h"

// Handed to posix_spawnp so the child inherits this process's environment. It is declared outside
// the namespaces so that it names the C library's variable and not a new one in velk::node.
extern char** environ;

namespace velk::node {
namespace {

using testing_support::free_loopback_port;

using std::chrono::system_clock;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// The clock

TEST(UnixMilliseconds, CountsWholeMillisecondsAndRefusesTimesBeforeTheEpoch) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(*unix_ms_of(epoch), 0u);
  EXPECT_EQ(*unix_ms_of(epoch + std::chrono::microseconds(1'700'000'000'123'999)), 1'700'000'000'123u);
  EXPECT_EQ(*unix_ms_of(epoch + std::chrono::nanoseconds(999'999)), 0u);

  // The first duration is a single clock tick before the epoch. Cut to milliseconds it would be 0,
  // so a check made after the conversion would let it through.
  for (const auto before : {system_clock::duration(-1), system_clock::duration(std::chrono::hours(-1))}) {
    const auto result = unix_ms_of(epoch + before);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Time went backwards");
  }

  // Taken before the call under test, so that call cannot give less on a clock that runs forward.
  // The five seconds of room above are for a slow machine.
  const auto low = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count());
  const auto now = now_unix_ms();
  ASSERT_TRUE(now.ok());
  EXPECT_GE(*now, low);
  EXPECT_LT(*now, low + 5000);
}

// ---------------------------------------------------------------------------------------------
// The heartbeat against devhub, the project's stand-in hub (a real HTTP server that checks the
// signatures with npm ethers, an implementation independent of ours).

constexpr std::string_view kPhrase = "test test test test test test test test test test test junk";
// Address of the wallet that the phrase gives, in lower case as devhub records it, so the tests
// can compare plain text.
constexpr std::string_view kAddress = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
// The node id is a fixed prefix followed by the address without its 0x.
constexpr std::string_view kNodeId = "VELKNf39fd6e51aad88f6f4ce6ab8827279cfffb92266";

// The hub URL is read once per process, so it is fixed before any test runs: a loopback port
// that was free a moment ago, where the suite below starts devhub.
class LoopbackHubUrl : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test suite is set up, and so before SetUpTestSuite below
  // asks for the URL.
  void SetUp() override {
    const std::string url = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    // The final 1 overwrites a value inherited from the surrounding environment, which might name
    // a different hub.
    setenv("VELK_HUB_URL", url.c_str(), 1);
  }
};
// GoogleTest takes ownership of the environment.
[[maybe_unused]] ::testing::Environment* const kLoopbackHubUrl =
    ::testing::AddGlobalTestEnvironment(new LoopbackHubUrl);

// Gives nothing unless the whole URL is a plain loopback one with a port; even a trailing slash is
// refused. This keeps the suite from sending its control requests to some other hub.
std::optional<std::uint16_t> port_of_hub_url() {
  static const std::regex loopback(R"(http://127\.0\.0\.1:([0-9]{1,5}))");
  std::smatch match;
  // The match holds iterators into the string it was given, so this relies on hub_url() returning
  // a reference to a lasting string and not a temporary.
  if (!std::regex_match(hub_url(), match, loopback)) return std::nullopt;
  const int port = std::stoi(match[1]);
  // Five digits can exceed the port range, and the cast below would wrap silently: 70000 would
  // become 4464.
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// devhub as a child process on a given loopback port.
class DevHub {
 public:
  DevHub() = default;
  // The object owns a process and a descriptor; a copy would stop and close them a second time.
  DevHub(const DevHub&) = delete;
  DevHub& operator=(const DevHub&) = delete;
  ~DevHub() { stop(); }

  // An empty text when devhub announced itself on the port, else what went wrong.
  std::string start(std::uint16_t port) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Runs in the child, in the order added: the write end becomes its standard output first, and
    // only then are both original ends closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    const std::string script = std::string(VELK_SOURCE_DIR) + "/tools/devhub/devhub.mjs";
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args{"node", script, "--port", port_text};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so this list is built once args is complete, and
    // args must live until the spawn call returns.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end. Otherwise a child that exits early would not
    // produce an end of file, and first_line would wait out its full limit.
    close(pipe_ends[1]);
    // Stored before the result is checked, so stop() closes the read end after a failed spawn too.
    output_ = pipe_ends[0];
    // posix_spawnp returns the error number directly instead of setting errno. The pid is
    // unspecified after a failure, hence the reset.
    if (spawned != 0) {
      pid_ = -1;
      return "cannot start node: " + std::string(strerror(spawned));
    }
    const std::string expected = "devhub listening on http://127.0.0.1:" + port_text;
    const std::string line = first_line(std::chrono::seconds(60));  // node starts slowly on a busy machine
    // The comparison covers the entire line, port included. If the child prints an error or exits,
    // whatever was read ends up in the message.
    if (line != expected) return "devhub said \"" + line + "\" instead of \"" + expected + "\"";
    return {};
  }

  void stop() {
    // The guard is essential: kill with a pid of -1 would signal every process this user may
    // signal. It also makes a second call harmless, which the destructor relies on.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Waits for the child to be gone, which reaps it and frees its port for a later start on the
      // same one.
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (output_ >= 0) {
      close(output_);
      output_ = -1;
    }
  }

 private:
  // Returns the text before the first newline, or what has arrived by the time limit or the end of
  // the output.
  std::string first_line(std::chrono::seconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{output_, POLLIN, 0};
      // Waits at most 100 ms at a time so that the deadline is looked at regularly. One byte is
      // read per wakeup, so the read below does not block.
      if (poll(&ready, 1, 100) <= 0) continue;
      char c = 0;
      // A read of 0 bytes means the child closed its output; going on would spin until the
      // deadline.
      if (read(output_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  pid_t pid_ = -1;
  int output_ = -1;
};

std::string control_url(std::string_view path) { return hub_url() + std::string(path); }

// A failed assertion only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop the test as well.
void control_post(std::string_view path, const std::string& body) {
  const auto reply = platform::http_post(control_url(path), body, "application/json");
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ(reply->status, 200) << path << " " << body << ": " << reply->body;
}

// Fetches devhub's own account of what it received since the last reset, which lets a test check
// the requests themselves and not just their effect on the node.
Json hub_record() {
  const auto reply = platform::http_get(control_url("/__control/record"));
  if (!reply || reply->status != 200) return Json::object();
  return Json::parse(reply->body);
}

// The log lines of a stretch of stdout, colour codes removed.
std::vector<std::string> log_lines(const std::string& captured) {
  // Matches an escape character, a bracket, digits or semicolons and a closing m. Removing these
  // lets the tests compare log lines as plain text.
  static const std::regex colour("\x1b\\[[0-9;]*m");
  std::vector<std::string> lines;
  std::istringstream in(std::regex_replace(captured, colour, ""));
  // getline drops the newline but keeps trailing blanks, which matters for the case whose version
  // ends in a blank.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct CycleOutcome {
  NodeStatus status;
  bool outdated;
  NodeStats stats;
  std::vector<std::string> log;
};

class HubHeartbeat : public ::testing::Test {
 protected:
  // Starts one devhub for the whole suite, as starting node is slow. A failure is kept in
  // problem_, and SetUp then reports it for each test.
  static void SetUpTestSuite() {
    const auto port = port_of_hub_url();
    if (!port) {
      problem_ = "the hub URL of this process is " + hub_url() + ", not a loopback URL with a port";
      return;
    }
    port_ = *port;
    problem_ = hub_.start(port_);
  }
  static void TearDownTestSuite() { hub_.stop(); }

  void SetUp() override {
    ASSERT_EQ(problem_, "") << "devhub is needed for these tests";
    saved_node_ = node_state().with([](const NodeState& node) { return node; });
    saved_outdated_ = app_state().with([](const AppState& app) { return app.version_outdated; });
    // A fixed phrase gives a fixed identity, so address and node id can be compared with
    // constants.
    auto wallet = wallet_from_phrase(kPhrase);
    ASSERT_TRUE(wallet.ok()) << wallet.error();
    node_state().with([&](NodeState& node) {
      node.wallet = *wallet;
      node.node_id = node_id_of(*wallet);
      node.wallet_address = wallet_address_text(*wallet);
      node.node_stats = {};
    });
    // Makes sure the derived id is the expected one before any test builds a path or payload from
    // it.
    ASSERT_EQ(node_state().with([](const NodeState& node) { return node.node_id; }), kNodeId);
    // Clears the failure rules, settings and record that an earlier test left in the shared
    // devhub.
    ASSERT_NO_FATAL_FAILURE(control_post("/__control/reset", ""));
  }

  void TearDown() override {
    node_state().with([this](NodeState& node) { node = saved_node_; });
    app_state().with([this](AppState& app) { app.version_outdated = saved_outdated_; });
  }

  // Sets the two values a cycle may change. Tests choose the opposite of the result they expect
  // when the cycle must write it, and the same value when it must leave it alone.
  static void preset(NodeStatus status, bool outdated) {
    node_state().with([&](NodeState& node) { node.node_status = status; });
    app_state().with([&](AppState& app) { app.version_outdated = outdated; });
  }

  static CycleOutcome run_cycle(std::uint64_t timestamp, const HubClient& hub = {}) {
    ::testing::internal::CaptureStdout();
    // Output is captured around this call alone, so the log holds just the lines of one cycle.
    hub_ping_cycle(timestamp, hub);
    CycleOutcome outcome;
    // This also ends the capture, which has to happen before the next cycle: GoogleTest allows one
    // capture of stdout at a time.
    outcome.log = log_lines(::testing::internal::GetCapturedStdout());
    node_state().with([&](const NodeState& node) {
      outcome.status = node.node_status;
      outcome.stats = node.node_stats;
    });
    outcome.outdated = app_state().with([](const AppState& app) { return app.version_outdated; });
    return outcome;
  }

  static inline DevHub hub_;
  // Starts out nonempty, so tests fail with a clear text if the suite's set-up did not run to its
  // end.
  static inline std::string problem_ = "not started";
  static inline std::uint16_t port_ = 0;

 private:
  NodeState saved_node_;
  bool saved_outdated_ = false;
};

// Builds one failure rule for devhub. The body goes in as a JSON string, so text such as
// {"version":102} is escaped and sent back verbatim instead of becoming part of the rule.
std::string fail_rule(std::string_view path, std::string_view mode, int status = 0, std::string_view body = {}) {
  Json rule{{"path", path}, {"mode", mode}};
  if (mode == "status" || mode == "body") {
    rule["status"] = status;
    rule["body"] = body;
  }
  return rule.dump();
}

constexpr std::string_view kPing = "/api/node_hub_ping";
// The real request path goes on with a slash and the node id; a rule with this shorter path still
// applies to it.
constexpr std::string_view kOnline = "/api/is_node_online";
// Logged when a request yields no usable answer: connection refused or reset, a timeout, or a
// count reply that fails or cannot be read.
constexpr auto kUnreachable = "[ERROR] Hub unreachable";

// The unnamed namespace keeps this apart from the function of the same name in the analytics
// tests.
std::vector<StatSample> samples(std::initializer_list<StatSample> list) { return list; }

struct HubCase {
  std::string name;
  std::vector<std::string> failures;  // rules for POST /__control/fail
  std::string config;                 // changes for POST /__control/config, or empty
  NodeStatus status_before;
  bool outdated_before;
  NodeStatus status_after;
  bool outdated_after;
  std::uint64_t nodes_seen;  // devhub counts the nodes whose ping it accepted
  std::vector<std::string> log;
};

// A failed or unreadable ping sets Offline and leaves the version flag as it was. The online query
// comes afterwards and overrides that status when it is answered with 200. A good ping alone does
// not set Online: the case whose online query gets a 500 starts and ends Offline.
TEST_F(HubHeartbeat, StatusVersionSamplesAndLogFollowTheHubsAnswers) {
  using N = NodeStatus;
  // Versions are compared as exact text, so a trailing blank or a leading v already counts as
  // outdated. Where a case makes the online query fail as well, it does so to leave the ping's
  // effect on the status visible.
  const std::vector<HubCase> cases{
      {"a healthy hub on our version", {}, "", N::Offline, true, N::Online, false, 1, {}},
      {"a newer version", {}, R"({"latest_version":"1.0.3"})", N::Online, false, N::Online, true, 1,
       {"[WARN] version 1.0.2 outdated, update to the latest version 1.0.3"}},
      {"our version with a trailing blank", {}, R"({"latest_version":"1.0.2 "})", N::Online, false, N::Online,
       true, 1, {"[WARN] version 1.0.2 outdated, update to the latest version 1.0.2 "}},
      {"our version with a prefix", {}, R"({"latest_version":"v1.0.2"})", N::Online, false, N::Online, true, 1,
       {"[WARN] version 1.0.2 outdated, update to the latest version v1.0.2"}},
      {"ping answered 503; the hub has not seen the node", {fail_rule(kPing, "status", 503, "down")}, "",
       N::Online, true, N::Offline, true, 0, {"[WARN] hub ping response not OK: down"}},
      {"ping answered 503, then the online query says true", {fail_rule(kPing, "status", 503, "down")},
       R"({"online_answer":"true"})", N::Online, false, N::Online, false, 0,
       {"[WARN] hub ping response not OK: down"}},
      {"ping answered 200 with a body that is not JSON", {fail_rule(kPing, "body", 200, "not json")}, "",
       N::Online, true, N::Offline, true, 0,
       {"[WARN] hub ping response not OK: not json"}},
      {"ping answered 200 without a version text",
       {fail_rule(kPing, "body", 200, R"({"version":102})"), fail_rule(kOnline, "status", 500, "busy")}, "",
       N::Online, false, N::Offline, false, 0,
       {R"([WARN] hub ping response not OK: {"version":102})", "[WARN] hub online response not OK: busy"}},
      {"ping answered 200 with the version inside an array",
       {fail_rule(kPing, "body", 200, R"([{"version":"1.0.2"}])"), fail_rule(kOnline, "status", 500, "busy")},
       "", N::Online, true, N::Offline, true, 0,
       {R"([WARN] hub ping response not OK: [{"version":"1.0.2"}])", "[WARN] hub online response not OK: busy"}},
      {"ping connection reset, online query refused",
       {fail_rule(kPing, "reset"), fail_rule(kOnline, "status", 500, "")}, "", N::Online, true, N::Offline, true, 0,
       {kUnreachable, "[WARN] hub online response not OK: "}},
      {"online query answered 500 leaves the status of a good ping", {fail_rule(kOnline, "status", 500, "busy")},
       "", N::Offline, false, N::Offline, false, 1, {"[WARN] hub online response not OK: busy"}},
      {"online query connection reset", {fail_rule(kOnline, "reset")}, "", N::Online, false, N::Online, false, 1,
       {kUnreachable}},
  };
  std::uint64_t timestamp = 1'700'000'000'000;
  for (const HubCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules and settings stay in devhub until a reset, so without this a case would inherit those
    // of the one before.
    ASSERT_NO_FATAL_FAILURE(control_post("/__control/reset", ""));
    for (const auto& rule : c.failures) {
      ASSERT_NO_FATAL_FAILURE(control_post("/__control/fail", rule));
    }
    if (!c.config.empty()) {
      ASSERT_NO_FATAL_FAILURE(control_post("/__control/config", c.config));
    }
    node_state().with([](NodeState& node) { node.node_stats = {}; });
    preset(c.status_before, c.outdated_before);

    const CycleOutcome outcome = run_cycle(++timestamp);
    EXPECT_EQ(outcome.status, c.status_after);
    EXPECT_EQ(outcome.outdated, c.outdated_after);
    EXPECT_EQ(outcome.log, c.log);
    // A rejected or broken ping still gives a sample here, with value 0, because the count
    // requests do not depend on it.
    EXPECT_EQ(outcome.stats.total_nodes, samples({{timestamp, c.nodes_seen}}));
    EXPECT_EQ(outcome.stats.online_nodes, samples({{timestamp, c.nodes_seen}}));
    // Storage belongs to the analytics tick; the heartbeat must not write to it.
    EXPECT_TRUE(outcome.stats.storage_used.empty());
  }
}

TEST_F(HubHeartbeat, OnlyTheExactAnswerTrueMeansOnline) {
  // Neither case, blanks, a newline nor JSON quotes are forgiven.
  for (const std::string answer : {"true", "TRUE", "true\n", " true", "1", "", "false", "\"true\""}) {
    SCOPED_TRACE("answer \"" + answer + "\"");
    ASSERT_NO_FATAL_FAILURE(control_post("/__control/config", Json{{"online_answer", answer}}.dump()));
    // Starts from the opposite of the expected status, so the test passes only if the cycle really
    // wrote it.
    preset(answer == "true" ? NodeStatus::Offline : NodeStatus::Online, false);
    const CycleOutcome outcome = run_cycle(1);
    EXPECT_EQ(outcome.status, answer == "true" ? NodeStatus::Online : NodeStatus::Offline);
    // An answer other than true is a valid reply meaning offline, so nothing is logged for it.
    EXPECT_TRUE(outcome.log.empty());
  }
}

TEST_F(HubHeartbeat, ACountIsTakenOnlyAsAJsonIntegerInSigned64BitRange) {
  struct CountCase {
    std::string text;  // what devhub writes after {"count":
    std::optional<std::uint64_t> stored;
  };
  // The number is read as signed and stored as unsigned with the same bits: -1 becomes 2^64 - 1
  // and the smallest value becomes 2^63. The text 9223372036854775808 is one above the signed
  // maximum and is refused, as are 1.0 and 1e3, which JSON parsers treat as floating point.
  const std::vector<CountCase> cases{
      {"0", 0},
      {"42", 42},
      {"-1", 18446744073709551615u},
      {"-9223372036854775808", 9223372036854775808u},
      {"9223372036854775807", 9223372036854775807u},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"5,\"count\":6", std::nullopt},  // a doubled key is no answer we can trust
      {"7,\"other\":1", 7},
  };
  std::uint64_t timestamp = 5000;
  for (const CountCase& c : cases) {
    SCOPED_TRACE("count " + c.text);
    // The total gets the tested text; the online count stays a plain 3.
    ASSERT_NO_FATAL_FAILURE(
        control_post("/__control/config", Json{{"total_nodes", c.text}, {"online_nodes", 3}}.dump()));
    node_state().with([](NodeState& node) { node.node_stats = {}; });
    const CycleOutcome outcome = run_cycle(++timestamp);
    if (c.stored) {
      EXPECT_EQ(outcome.stats.total_nodes, samples({{timestamp, *c.stored}}));
      EXPECT_TRUE(outcome.log.empty());
    } else {
      EXPECT_TRUE(outcome.stats.total_nodes.empty());
      // The hub did answer here, but an unreadable count is logged with the same line as a failed
      // connection.
      EXPECT_EQ(outcome.log, std::vector<std::string>{kUnreachable});
    }
    // The online count has its own request, so a refused total does not cost it its sample.
    EXPECT_EQ(outcome.stats.online_nodes, samples({{timestamp, 3}}));
  }
}

TEST_F(HubHeartbeat, FailedCountRequestsLeaveTheirSeriesWithoutASample) {
  ASSERT_NO_FATAL_FAILURE(
      control_post("/__control/fail", fail_rule("/api/get_total_nodes", "status", 503, R"({"count":5})")));
  ASSERT_NO_FATAL_FAILURE(control_post("/__control/fail", fail_rule("/api/get_online_nodes", "reset")));
  const CycleOutcome outcome = run_cycle(77);
  EXPECT_EQ(outcome.log, (std::vector<std::string>{kUnreachable, kUnreachable}));
  EXPECT_TRUE(outcome.stats.total_nodes.empty());
  EXPECT_TRUE(outcome.stats.online_nodes.empty());
  // The ping and the online query are untouched by these rules, and failed counts do not change
  // the status.
  EXPECT_EQ(outcome.status, NodeStatus::Online);
}

TEST_F(HubHeartbeat, OneSignedBodyWithTheCycleTimestampGoesToBothSignedCallsInOrder) {
  constexpr std::uint64_t kTimestamp = 1'712'345'678'901;
  const CycleOutcome outcome = run_cycle(kTimestamp);
  ASSERT_TRUE(outcome.log.empty()) << outcome.log.front();

  const Json record = hub_record();
  // An empty list means devhub accepted the signatures and timestamps it was sent.
  ASSERT_EQ(record["refused"].size(), 0u) << record["refused"].dump();
  ASSERT_EQ(record["pings"].size(), 1u);
  const Json& ping = record["pings"][0];
  EXPECT_EQ(ping["address"].get<std::string>(), kAddress);  // recovered from the signature by ethers
  // Compared as text and not as parsed JSON, because the signature covers the exact characters,
  // including field order and the absence of blanks.
  EXPECT_EQ(ping["payload"].get<std::string>(),
            "{\"node_id\":\"" + std::string(kNodeId) + "\",\"timestamp\":1712345678901}");
  EXPECT_EQ(ping["timestamp"].get<std::uint64_t>(), kTimestamp);
  ASSERT_EQ(record["online_queries"].size(), 1u);
  EXPECT_EQ(record["online_queries"][0]["address"].get<std::string>(), kAddress);

  const Json& requests = record["requests"];
  // Two signed POSTs and two unsigned GETs, listed in the order devhub received them.
  ASSERT_EQ(requests.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"POST", "/api/node_hub_ping"},
      {"POST", "/api/is_node_online/" + std::string(kNodeId)},
      {"GET", "/api/get_total_nodes"},
      {"GET", "/api/get_online_nodes"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(requests[i]["method"].get<std::string>(), expected[i].first);
    EXPECT_EQ(requests[i]["path"].get<std::string>(), expected[i].second);
  }
  // Equal bodies show that the payload is signed once per cycle and reused for the second call.
  EXPECT_EQ(requests[0]["body"].get<std::string>(), requests[1]["body"].get<std::string>());

  EXPECT_EQ(outcome.stats.total_nodes, samples({{kTimestamp, 1}}));
  EXPECT_EQ(outcome.stats.online_nodes, samples({{kTimestamp, 1}}));
}

TEST_F(HubHeartbeat, The601stSampleDropsTheOldest) {
  node_state().with([](NodeState& node) {
    for (std::uint64_t t = 1; t <= kNodeCountSamplesKept; ++t) {
      // The offsets 100 and 200 differ so that a mix-up of the two series would show in the values
      // checked at the end.
      node.node_stats.total_nodes.push_back({t, 100 + t});
      node.node_stats.online_nodes.push_back({t, 200 + t});
    }
  });
  // The series are full with times 1 to 600. Time 601 pushes out time 1, so the front becomes time
  // 2 with the values 102 and 202.
  const CycleOutcome outcome = run_cycle(601);
  for (const auto* series : {&outcome.stats.total_nodes, &outcome.stats.online_nodes}) {
    ASSERT_EQ(series->size(), kNodeCountSamplesKept);
    EXPECT_EQ(series->front().time_ms, 2u);
    EXPECT_EQ(series->back(), (StatSample{601, 1}));
    for (std::size_t i = 1; i < series->size(); ++i) EXPECT_EQ((*series)[i].time_ms, (*series)[i - 1].time_ms + 1);
  }
  EXPECT_EQ(outcome.stats.total_nodes.front().value, 102u);
  EXPECT_EQ(outcome.stats.online_nodes.front().value, 202u);
}

TEST_F(HubHeartbeat, WithTheHubDownEveryRequestLogsUnreachableAndNothingIsSampled) {
  hub_.stop();
  preset(NodeStatus::Online, true);
  const CycleOutcome outcome = run_cycle(99);
  // Restarts on the same port straight after the cycle, before any check, because the URL is fixed
  // for the process and later tests need the hub. Storing the result makes their SetUp fail
  // plainly if the restart did not work.
  problem_ = hub_.start(port_);
  // One line for each of the four requests: a failed ping does not cut the cycle short.
  EXPECT_EQ(outcome.log, (std::vector<std::string>(4, kUnreachable)));
  EXPECT_EQ(outcome.status, NodeStatus::Offline);
  EXPECT_TRUE(outcome.outdated);
  EXPECT_TRUE(outcome.stats.total_nodes.empty());
  EXPECT_TRUE(outcome.stats.online_nodes.empty());
  EXPECT_EQ(problem_, "");
}

TEST_F(HubHeartbeat, WithoutAWalletNothingSignedIsSentButTheCountsAreStillSampled) {
  // Removes only the wallet; the node id stays, so it is the missing key that stops the signed
  // calls.
  node_state().with([](NodeState& node) { node.wallet.reset(); });
  preset(NodeStatus::Online, true);
  const CycleOutcome outcome = run_cycle(123);
  EXPECT_EQ(outcome.log, std::vector<std::string>{"[ERROR] cannot sign the hub heartbeat: no node wallet"});
  // Unlike a failed ping, a missing wallet leaves the status alone, since the hub was not asked.
  EXPECT_EQ(outcome.status, NodeStatus::Online);
  EXPECT_TRUE(outcome.outdated);
  // devhub has accepted no ping since the reset, so the true count is 0. A sample of 0 differs
  // from having no sample, which would mean the request failed.
  EXPECT_EQ(outcome.stats.total_nodes, samples({{123, 0}}));
  EXPECT_EQ(outcome.stats.online_nodes, samples({{123, 0}}));
  const Json record = hub_record();
  EXPECT_EQ(record["pings"].size(), 0u);
  EXPECT_EQ(record["requests"].size(), 2u);
}

// The hub's limit is shortened to a second here; production's 30 seconds is the client's default.
TEST_F(HubHeartbeat, AStalledPingTimesOutAtTheHubLimitAndTheCycleGoesOn) {
  ASSERT_NO_FATAL_FAILURE(
      control_post("/__control/fail", R"({"path":"/api/node_hub_ping","mode":"stall","seconds":40})"));
  // A successful online query would overwrite the status, so it is made to fail and the Offline
  // set by the timeout remains visible.
  ASSERT_NO_FATAL_FAILURE(control_post("/__control/fail", fail_rule(kOnline, "status", 500, "busy")));
  preset(NodeStatus::Online, false);
  const HubClient hub{.node_timeout = std::chrono::seconds(1)};
  const auto started = std::chrono::steady_clock::now();
  const CycleOutcome outcome = run_cycle(321, hub);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The lower bound sits a little under the one-second limit to allow for timer inaccuracy. The
  // upper bound is far below the 40 seconds of the stall, so passing it shows that the client gave
  // up by itself.
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  EXPECT_LT(elapsed, std::chrono::seconds(7));
  EXPECT_EQ(outcome.log, (std::vector<std::string>{kUnreachable, "[WARN] hub online response not OK: busy"}));
  EXPECT_EQ(outcome.status, NodeStatus::Offline);
  // A sample taken after the timeout shows that the count requests were still made.
  EXPECT_EQ(outcome.stats.total_nodes, samples({{321, 0}}));
}

}  // namespace
}  // namespace velk::node

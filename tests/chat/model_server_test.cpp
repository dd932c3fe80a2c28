#include "chat/model_server.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "core/app_state.h"
#include "core/node_state.h"
#include "core/runtime_layout.h"
#include "platform/child_process.h"
#include "support/free_port.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace velk::chat {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// The defaults describe a resource that can be mounted, a seeding model, so a test case spells out
// only the field in which it differs.
Resource pinned(std::string namespace_, std::string name, ResourceStatus status = ResourceStatus::Seeding,
                ResourceCategory category = ResourceCategory::Model, std::vector<std::string> tags = {"gguf"}) {
  Resource resource;
  resource.status = status;
  resource.category = category;
  resource.namespace_ = std::move(namespace_);
  resource.name = std::move(name);
  resource.tags = std::move(tags);
  return resource;
}

platform::ChildSpec spec_of(std::string program, std::vector<std::string> arguments = {},
                            std::string working_directory = {}) {
  platform::ChildSpec spec;
  spec.program = std::move(program);
  spec.arguments = std::move(arguments);
  spec.working_directory = std::move(working_directory);
  return spec;
}

// Whether a process with this id exists (a reaped child does not; a zombie does).
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Polls until the condition holds or a generous deadline passes; gives its last answer.
template <class Condition>
bool eventually(Condition condition) {
  // The steady clock keeps the 20 seconds true even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Asked once more after the loop, so a condition that came true during the last sleep still
  // counts. It must therefore bear being evaluated again after it has held.
  return condition();
}

// ---------------------------------------------------------------------------------------------
// Choosing the model and its file

TEST(MountNamespace, ExactNameOfASeededModelLastOneWins) {
  // The paused entry stands last among those called "Llama 3", so a search that took the last name
  // without looking at the status would answer "paused" instead of "later".
  const std::vector<Resource> resources = {
      pinned("first", "Llama 3"),
      pinned("code", "Llama 3", ResourceStatus::Seeding, ResourceCategory::Code),
      pinned("later", "Llama 3"),
      pinned("paused", "Llama 3", ResourceStatus::Paused),
      pinned("pending", "tiny", ResourceStatus::Pending),
      pinned("downloading", "tiny", ResourceStatus::Downloading),
      pinned("untagged", "plain", ResourceStatus::Seeding, ResourceCategory::Model, {}),
  };
  // The near misses differ from "Llama 3" by case, a dash, or a leading, trailing or doubled
  // space, and each must find nothing: names are compared as they are, with no tidying. "tiny" is
  // listed twice, but only as pending and downloading.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Llama 3", "later"},
      {"llama 3", std::nullopt},
      {"llama-3", std::nullopt},
      {"Llama 3 ", std::nullopt},
      {" Llama 3", std::nullopt},
      {"Llama  3", std::nullopt},
      {"tiny", std::nullopt},
      {"plain", "untagged"},  // the tag matters for the offer only
      {"", std::nullopt},
  };
  for (const auto& [name, namespace_] : cases) EXPECT_EQ(mount_namespace(resources, name), namespace_) << name;
}

// The folder joins namespace and name with a dash, and the file inside repeats the name with its
// spaces and ending unchanged: "acme" and "My Model.gguf" give "acme-My Model.gguf/My Model.gguf"
// under resources.
TEST(ModelFile, ResourceFolderThenAFileOfTheSameName) {
  EXPECT_EQ(*runtime_layout::model_file("/home/u/velk", "acme", "My Model.gguf"),
            "/home/u/velk/resources/acme-My Model.gguf/My Model.gguf");
  const platform::ChildSpec spec = model_server_spec("/rt", "/rt/resources/a-b/b");
  EXPECT_EQ(spec.program, "python3");
  EXPECT_EQ(spec.arguments, (std::vector<std::string>{"-m", "llama_cpp.server", "--model", "/rt/resources/a-b/b"}));
  EXPECT_EQ(spec.working_directory, "/rt");
  EXPECT_TRUE(spec.discard_stdout);
}

// ---------------------------------------------------------------------------------------------
// The child process type, on real programs

TEST(ChildProcess, TerminateKillsAndReapsARunningChild) {
  // Sleeping 30 seconds outlasts the 20 that eventually waits, so an end seen by the first wait
  // comes from terminate and not from sleep finishing.
  auto child = platform::ChildProcess::start(spec_of("sleep", {"30"}));
  ASSERT_TRUE(child) << child.error();
  // Kept apart from the handle, because the later checks ask the kernel about this id and not the
  // handle about its own view.
  const pid_t pid = child->pid();
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(process_exists(pid));
  ASSERT_TRUE(child->terminate());
  EXPECT_TRUE(eventually([&] { return !child->running(); }));
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << "killed and reaped, no zombie left";
  EXPECT_TRUE(child->terminate()) << "a second termination finds it ended";
}

TEST(ChildProcess, AChildThatEndsByItselfIsReapedUnasked) {
  // Nothing asks the handle about its child: the end alone must not leave a zombie.
  auto child = platform::ChildProcess::start(spec_of("true"));
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(eventually([&] { return !process_exists(child->pid()); })) << "a zombie stays behind";
  // Asked only after the wait above, so this call cannot be what reaped the child.
  EXPECT_FALSE(child->running());
  EXPECT_TRUE(child->terminate()) << "an ended child counts as terminated";
}

TEST(ChildProcess, TheEndSignalReadsReadyOnceTheChildEnds) {
  auto child = platform::ChildProcess::start(spec_of("sleep", {"30"}));
  ASSERT_TRUE(child) << child.error();
  auto end = child->end_signal();
  ASSERT_TRUE(end) << end.error();
  // One descriptor watched for readability; the same entry serves both polls, since poll rewrites
  // revents on each call.
  pollfd ended{.fd = end->get(), .events = POLLIN, .revents = 0};
  // A timeout of 0 makes poll answer at once, and a result of 0 means that no descriptor is ready.
  EXPECT_EQ(::poll(&ended, 1, 0), 0) << "ready while the child runs";
  ASSERT_TRUE(child->terminate());
  EXPECT_EQ(::poll(&ended, 1, 20'000), 1);
  // Checked without waiting: once the signal reads ready, the handle must already report the end.
  EXPECT_FALSE(child->running());
}

TEST(ChildProcess, HandleGoingAwayTakesItsChildWithIt) {
  // Declared outside the block, so the id is still known when both handles are gone.
  pid_t pid = 0;
  {
    auto child = platform::ChildProcess::start(spec_of("sleep", {"30"}));
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    // The move takes the handle out of the result, but the result still holds a moved-from one,
    // which is why asking it below is valid. From here on the child's life hangs on holder alone.
    std::optional<platform::ChildProcess> holder = std::move(*child);
    EXPECT_FALSE(child->running()) << "a moved-from handle holds nothing";
    EXPECT_TRUE(holder->running());
  }
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
}

// A missing program and a missing working directory must both come back as an error from start
// itself, not as a child that starts and then ends. The second case uses a program that exists, so
// only the directory can be the cause.
TEST(ChildProcess, StartFailuresCarryTheSystemReason) {
  TempDir dir;
  const std::vector<std::pair<platform::ChildSpec, std::string>> cases = {
      {spec_of("velk-no-such-program-here"), "No such file or directory"},
      {spec_of("sleep", {"1"}, dir.text() + "/missing"), "No such file or directory"},
  };
  for (const auto& [spec, reason] : cases) {
    auto child = platform::ChildProcess::start(spec);
    ASSERT_FALSE(child) << spec.program;
    EXPECT_NE(child.error().find(reason), std::string::npos) << child.error();
  }
}

// ---------------------------------------------------------------------------------------------
// Mount and unmount over the process-wide states, with real python3 running the stand-in
// model server package (tests/llama_cpp; the real one cannot be installed here) on a free port
// of its own, so these tests never touch the fixed port 8000.

using testing_support::free_loopback_port;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the tests pass
  // string literals, which do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv, which may invalidate the pointer that
    // getenv gave.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A copy would restore the variable a second time, at the end of its own life, so copying is
  // ruled out.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // An unset variable and an empty one are different states, so a variable that was absent is
    // removed again and not set to an empty text.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Gives each route test a runtime folder and a resource list of its own, and takes requests
// straight from the route table to the route's function, with no network between. Helpers read the
// shared states through with, as mounts may be running on other threads.
class MountRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = runtime_dir_.text();
    std::filesystem::create_directories(runtime_ + "/resources/acme-My Model");
    std::ofstream(runtime_ + "/resources/acme-My Model/My Model") << "GGUF";
    app_state().with([this](AppState& app) {
      // Saving and replacing happen in one call to with, so no other user of the state can get in
      // between and have its change lost.
      saved_runtime_ = std::exchange(app.runtime_path, runtime_);
      saved_chat_ = std::exchange(app.chat, ChatState{});
      saved_process_ = std::exchange(app.chat_process, std::nullopt);
    });
    saved_resources_ = node_state().with([](NodeState& node) {
      // Both "My Model" entries are seeded and the later one, "acme", must win; only its folder
      // was created above. "other" is still downloading, so it serves as a name that is known but
      // cannot be mounted.
      return std::exchange(node.resources, {pinned("old", "My Model"), pinned("acme", "My Model"),
                                            pinned("acme", "other", ResourceStatus::Downloading)});
    });
    routes_ = app::route_table();
  }
  // Runs before the fixture's members are destroyed, so a server left over is ended while its
  // temporary runtime folder still exists.
  void TearDown() override {
    app_state().with([this](AppState& app) {
      app.runtime_path = saved_runtime_;
      app.chat = std::move(saved_chat_);
      app.chat_process = std::move(saved_process_);  // ends any server a test left running
    });
    node_state().with([this](NodeState& node) { node.resources = std::move(saved_resources_); });
  }

  // Takes the path in its escaped form, such as "My%20Model", and blocks the caller until the
  // reply is there, for routes that wait as well. A test that wants to look at the state during a
  // mount therefore calls it on another thread.
  web::HttpReply get(std::string_view path) {
    const auto match = web::match_route(routes_, "GET", path);
    EXPECT_TRUE(match) << path;
    // The failed expectation above does not leave the function, so this return keeps the empty
    // match from being used. The fatal ASSERT macros are no choice here, as they need a function
    // returning void.
    if (!match) return web::HttpReply::empty(404);
    EXPECT_FALSE(match->route->blocks) << path;
    EXPECT_EQ(static_cast<bool>(match->route->waiting), path.starts_with("/api/mount_model/"))
        << "the mount's waits must hold no thread";
    web::HttpRequest request;
    request.method = "GET";
    request.path = std::string(path);
    // The request and the match live in this call, and wait_for comes back only with the reply, so
    // what the awaitable refers to stays alive until it is done.
    if (match->route->waiting) return testing_support::wait_for(match->route->waiting(request, match->params));
    return match->route->handler(request, match->params);
  }
  // Hands out a copy, a snapshot of one moment: two calls in a row can differ while a mount is
  // under way.
  ChatState chat() { return app_state().with([](const AppState& app) { return app.chat; }); }
  // An id here means that a handle is held, not that its process runs: after an unmount the ended
  // server's id is still given.
  std::optional<pid_t> held_pid() {
    return app_state().with([](const AppState& app) -> std::optional<pid_t> {
      if (!app.chat_process) return std::nullopt;
      return app.chat_process->pid();
    });
  }
  // The record the stand-in writes once it listens.
  nlohmann::json wait_for_record(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(path);
      if (in) {
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str());
      }
      std::this_thread::sleep_for(20ms);
    }
    // Marks the test as failed without leaving the function, which still has to return a value.
    ADD_FAILURE() << "the model server never wrote " << path;
    return {};
  }

  TempDir runtime_dir_;
  TempDir scratch_;
  std::string runtime_;
  std::vector<web::Route> routes_;

 private:
  std::string saved_runtime_;
  ChatState saved_chat_;
  std::optional<platform::ChildProcess> saved_process_;
  std::vector<Resource> saved_resources_;
};

TEST_F(MountRoutes, MountStartsTheServerOnTheExactNameThenUnmountEndsIt) {
  // /usr/bin first, so "python3" is the program itself and not a wrapper that re-executes it.
  const ScopedEnv path("PATH", "/usr/bin:/bin");
  const ScopedEnv python_path("PYTHONPATH", std::string(VELK_SOURCE_DIR) + "/tests/llama_cpp");
  const ScopedEnv port("PORT", std::to_string(free_loopback_port()));
  const std::string record = scratch_.text() + "/record.json";
  const ScopedEnv record_env("VELK_FAKE_LLAMA_RECORD", record);

  // Read before the request is sent, so the time measured below covers the whole mount and can be
  // held against kMountWait as a lower bound.
  const auto began = std::chrono::steady_clock::now();
  auto mounting = std::async(std::launch::async, [this] { return get("/api/mount_model/My%20Model"); });
  // Meanwhile the chat shows Mounting and other requests go on.
  bool saw_mounting = false;
  // The 10 ms wait is both the test for the end and the pause between two looks at the chat state.
  while (mounting.wait_for(10ms) != std::future_status::ready) {
    saw_mounting = saw_mounting || chat().mount_status == ChatMountStatus::Mounting;
  }
  const web::HttpReply reply = mounting.get();
  EXPECT_GE(std::chrono::steady_clock::now() - began, kMountWait);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "OK");
  EXPECT_TRUE(saw_mounting);
  EXPECT_EQ(chat().mount_status, ChatMountStatus::Mounted);
  EXPECT_EQ(chat().namespace_, "acme") << "the later of two seeded models of that name";
  EXPECT_EQ(chat().name, "My Model");

  const nlohmann::json started = wait_for_record(record);
  const std::string model = runtime_ + "/resources/acme-My Model/My Model";
  EXPECT_EQ(started["argv"], nlohmann::json({"python3", "-m", "llama_cpp.server", "--model", model}));
  // The child reports its directory with symbolic links resolved, so the expected path is resolved
  // too; otherwise a linked temporary folder would make equal places look different.
  EXPECT_EQ(started["cwd"], std::filesystem::canonical(runtime_).string());
  EXPECT_EQ(started["model_exists"], true);
  EXPECT_EQ(started["stdout"], "/dev/null");
  // Descriptors 0, 1 and 2 are the standard streams; a higher number would be one that the child
  // inherited from this process.
  for (const auto& descriptor : started["descriptors"]) {
    EXPECT_LE(descriptor["fd"].get<int>(), 2) << "leaked into the child: " << descriptor.dump();
  }
  const pid_t first = started["pid"];
  EXPECT_EQ(held_pid(), first);
  EXPECT_TRUE(process_exists(first));

  // A new mount replaces the running server.
  std::filesystem::remove(record);
  ASSERT_EQ(get("/api/mount_model/My%20Model").status, 200u);
  // The old record was removed before this mount, so what is read here comes from the new server.
  const pid_t second = wait_for_record(record)["pid"];
  EXPECT_NE(second, first);
  // No waiting here: once the second server has written its record, the first must be gone and
  // reaped already.
  EXPECT_FALSE(process_exists(first)) << "the replaced server is terminated";
  EXPECT_EQ(held_pid(), second);

  // Unmount twice: both succeed, the second finds the server already ended.
  for (int round = 0; round < 2; ++round) {
    const web::HttpReply unmounted = get("/api/unmount_model");
    EXPECT_EQ(unmounted.status, 200u);
    EXPECT_EQ(unmounted.body, "OK");
    EXPECT_EQ(chat().mount_status, ChatMountStatus::Unmounted);
    EXPECT_TRUE(eventually([&] { return !process_exists(second); }));
    // The handle is kept after the end, and this is what lets the second unmount succeed; with no
    // handle at all an unmount fails.
    EXPECT_EQ(held_pid(), second) << "the ended server's handle stays";
  }
  EXPECT_EQ(chat().name, "My Model") << "the last model stays named";
}

// Model servers that are children of this process, read from /proc (zombies excluded).
std::vector<pid_t> model_server_children() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Processes appear in /proc as folders with purely numeric names; the other entries are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is sought. From "42 (a) b) S 7" the cut two places after it leaves "S 7": state S,
    // parent 7.
    const auto close = line.rfind(')');
    // A process can end between the listing and this read; the line is then empty and the entry is
    // passed over.
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    // Only direct children count, so servers started by another program on the same machine do not
    // disturb the result.
    if (parent != ::getpid() || state == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    // The arguments are separated by zero bytes, so the file is read byte by byte as a whole and
    // not as lines or words.
    std::string words((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (words.find("llama_cpp.server") != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Whether something accepts connections on 127.0.0.1:port.
bool listening(int port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port and address go into the structure in network byte order, hence htons here and htonl
  // above.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return connected;
}

bool is_success(const web::HttpReply& reply) { return reply.status >= 200 && reply.status < 300; }

TEST_F(MountRoutes, MountsAtOnceOnOnePortEndWithTheNamedServerRunning) {
  const ScopedEnv path("PATH", "/usr/bin:/bin");
  const ScopedEnv python_path("PYTHONPATH", std::string(VELK_SOURCE_DIR) + "/tests/llama_cpp");
  // One port for all, as the real server's fixed one: a server started beside another could not
  // bind it and would end by itself.
  const int model_port = free_loopback_port();
  const ScopedEnv port("PORT", std::to_string(model_port));
  std::vector<std::future<web::HttpReply>> mounts;
  for (int i = 0; i < 3; ++i) {
    // The futures are declared after the environment objects and so are destroyed before them. A
    // future from std::async waits for its thread when destroyed, so the variables stay set until
    // the last mount is over, even if the test leaves early.
    mounts.push_back(std::async(std::launch::async, [this] { return get("/api/mount_model/My%20Model"); }));
  }
  int succeeded = 0;
  for (auto& mount : mounts) {
    const web::HttpReply reply = mount.get();
    if (is_success(reply)) {
      ++succeeded;
      EXPECT_EQ(reply.body, "OK");
    } else {
      EXPECT_EQ(reply.status, 409u) << "overtaken by a later mount";
      EXPECT_TRUE(reply.body.empty());
    }
  }
  // Of three mounts for the same model exactly one may report success; the two others must answer
  // 409 with an empty body.
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(chat().mount_status, ChatMountStatus::Mounted);
  const auto held = held_pid();
  ASSERT_TRUE(held);
  // Comparing the whole list checks two things at once: one server is running, and it is the one
  // whose handle the state holds.
  EXPECT_EQ(model_server_children(), std::vector<pid_t>{*held});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!listening(model_port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(listening(model_port)) << "the held server has the port";
  // Looked at again once the port answers, because a server that could not bind would have ended
  // only after the first look.
  EXPECT_EQ(model_server_children(), std::vector<pid_t>{*held}) << "and it is still the one running";
  EXPECT_EQ(get("/api/unmount_model").status, 200u);
  EXPECT_TRUE(eventually([] { return model_server_children().empty(); }));
}

TEST_F(MountRoutes, MountsAtOnceOfTwoModelsNameTheServerThatRuns) {
  const ScopedEnv path("PATH", "/usr/bin:/bin");
  const ScopedEnv python_path("PYTHONPATH", std::string(VELK_SOURCE_DIR) + "/tests/llama_cpp");
  const ScopedEnv port("PORT", std::to_string(free_loopback_port()));
  std::filesystem::create_directories(runtime_ + "/resources/acme-Second");
  std::ofstream(runtime_ + "/resources/acme-Second/Second") << "GGUF";
  // The folder alone is not enough: a model is chosen from the node's resource list, so the second
  // one has to be entered there too.
  node_state().with([](NodeState& node) { node.resources.push_back(pinned("acme", "Second")); });
  const std::vector<std::string> names = {"My Model", "Second", "My Model", "Second", "My Model", "Second"};
  std::vector<std::future<web::HttpReply>> mounts;
  for (const std::string& name : names) {
    mounts.push_back(std::async(std::launch::async, [this, name] {
      return get("/api/mount_model/" + std::string(name == "Second" ? "Second" : "My%20Model"));
    }));
  }
  // Which mount wins is not fixed, so the names of those that succeeded are collected and the
  // chat's model must be among them. Replies are read in the order of launch, so index i pairs
  // each reply with its name.
  std::vector<std::string> stood;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const web::HttpReply reply = mounts[i].get();
    if (is_success(reply)) stood.push_back(names[i]);
  }
  const ChatState state = chat();
  EXPECT_EQ(state.mount_status, ChatMountStatus::Mounted);
  EXPECT_NE(std::find(stood.begin(), stood.end(), state.name), stood.end()) << state.name << " answered no success";
  const auto held = held_pid();
  ASSERT_TRUE(held);
  EXPECT_EQ(model_server_children(), std::vector<pid_t>{*held});
  std::ifstream cmdline("/proc/" + std::to_string(*held) + "/cmdline");
  const std::string words((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  const std::string model = runtime_ + "/resources/acme-" + state.name + "/" + state.name;
  // The added zero byte is the one that ends the argument in cmdline, so the path must match up to
  // its end and a longer path with the same beginning does not pass.
  EXPECT_NE(words.find(model + '\0'), std::string::npos) << "the server runs another model than the chat names";
  EXPECT_EQ(get("/api/unmount_model").status, 200u);
  EXPECT_TRUE(eventually([] { return model_server_children().empty(); }));
}

TEST_F(MountRoutes, UnmountDuringTheWaitEndsTheNewServerAndTheMountFails) {
  const ScopedEnv path("PATH", "/usr/bin:/bin");
  const ScopedEnv python_path("PYTHONPATH", std::string(VELK_SOURCE_DIR) + "/tests/llama_cpp");
  const ScopedEnv port("PORT", std::to_string(free_loopback_port()));
  auto mounting = std::async(std::launch::async, [this] { return get("/api/mount_model/My%20Model"); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!held_pid() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Waiting for the handle places the unmount inside the mount's wait: the server is started, but
  // the mount has not answered yet.
  ASSERT_TRUE(held_pid()) << "the server is held from its start";
  EXPECT_EQ(chat().mount_status, ChatMountStatus::Mounting);
  EXPECT_EQ(get("/api/unmount_model").status, 200u);
  const web::HttpReply reply = mounting.get();
  EXPECT_FALSE(is_success(reply));
  EXPECT_EQ(chat().mount_status, ChatMountStatus::Unmounted) << "never Mounted without its server";
  // Checked at once, without a deadline: when the mount has replied, its server must have ended
  // already.
  EXPECT_TRUE(model_server_children().empty());
}

// The names tried are one in the wrong case, one with a dash for the space, one of a model still
// downloading, and one with a trailing space.
TEST_F(MountRoutes, NoMatchingModelStartsNothing) {
  const std::string record = scratch_.text() + "/record.json";
  const ScopedEnv record_env("VELK_FAKE_LLAMA_RECORD", record);
  for (const char* path : {"/api/mount_model/my%20model", "/api/mount_model/my-model", "/api/mount_model/other",
                           "/api/mount_model/My%20Model%20"}) {
    const web::HttpReply reply = get(path);
    EXPECT_FALSE(reply.status >= 200 && reply.status < 300) << path;
    EXPECT_TRUE(reply.body.empty());
    // Equality with a fresh ChatState shows that a refused mount leaves no trace, neither a status
    // nor a name.
    EXPECT_EQ(chat(), ChatState{}) << path;
    EXPECT_EQ(held_pid(), std::nullopt);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(MountRoutes, StartFailureLeavesTheChatUnmountedAndLogs) {
  // An empty folder as the whole search path means that python3 cannot be found, which makes the
  // start fail whatever is installed.
  TempDir empty_search_path;
  const ScopedEnv path("PATH", empty_search_path.text());
  ::testing::internal::CaptureStdout();
  const web::HttpReply reply = get("/api/mount_model/My%20Model");
  // Fetched before the expectations, so the capture is over when they run and their failure
  // messages reach the terminal.
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(reply.status >= 200 && reply.status < 300);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_NE(log.find("[ERROR] Failed to start child process: No such file or directory"), std::string::npos) << log;
  // The attempt is logged even though it fails; the message of success must not follow.
  EXPECT_NE(log.find("[INFO] mounting model: My Model\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("model mounted"), std::string::npos) << log;
  EXPECT_EQ(chat().mount_status, ChatMountStatus::Unmounted);
  EXPECT_EQ(held_pid(), std::nullopt);
}

TEST_F(MountRoutes, ANamespaceThatMakesNoFolderStartsNoServer) {
  const ScopedEnv path("PATH", "/usr/bin:/bin");
  const ScopedEnv python_path("PYTHONPATH", std::string(VELK_SOURCE_DIR) + "/tests/llama_cpp");
  // The slash would turn the namespace into a path that leads out of the resources folder.
  node_state().with([](NodeState& node) { node.resources = {pinned("../elsewhere", "model.gguf")}; });
  ::testing::internal::CaptureStdout();
  const web::HttpReply reply = get("/api/mount_model/model.gguf");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply.status, 500u);
  EXPECT_NE(log.find("[ERROR] Failed to start child process: Cannot mount the model of namespace \"../elsewhere\" "
                     "and name \"model.gguf\": a folder name cannot hold \"/\", \"\\\" or \":\"\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(chat().mount_status, ChatMountStatus::Unmounted);
  EXPECT_EQ(held_pid(), std::nullopt);
  EXPECT_TRUE(model_server_children().empty());
}

TEST_F(MountRoutes, UnmountWithNothingStartedFailsAndChangesNothing) {
  // The status is set by hand with no process behind it, so an unmount that reset it before
  // finding nothing to end would show.
  app_state().with([](AppState& app) { app.chat.mount_status = ChatMountStatus::Mounted; });
  const web::HttpReply reply = get("/api/unmount_model");
  EXPECT_FALSE(reply.status >= 200 && reply.status < 300);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_EQ(chat().mount_status, ChatMountStatus::Mounted);
}

}  // namespace
}  // namespace velk::chat

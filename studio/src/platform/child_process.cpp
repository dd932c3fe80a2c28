#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "platform/filesystem.h"

extern char** environ;

namespace velk::platform {
namespace {

// The posix_spawn attribute objects, released on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

pid_t wait_for(pid_t pid, int options) {
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid, &status, options);
  } while (done < 0 && errno == EINTR);
  return done;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ChildSpec& spec) {
  SpawnSetup setup;
  int failed = 0;
  if (spec.discard_stdout) {
    failed = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (failed == 0 && !spec.working_directory.empty()) {
    failed = posix_spawn_file_actions_addchdir_np(&setup.actions, spec.working_directory.c_str());
  }
  // Descriptors opened without close-on-exec by libraries (the engine, the HTTP client) must
  // not leak into a child that may outlive us.
  if (failed == 0) failed = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // The child starts with default signal dispositions, whatever this process ignores.
  sigset_t all_signals;
  sigfillset(&all_signals);
  if (failed == 0) failed = posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  sigset_t none;
  sigemptyset(&none);
  if (failed == 0) failed = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (failed == 0) failed = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (failed != 0) return fail(system_reason(failed));

  std::vector<std::string> words;
  words.reserve(spec.arguments.size() + 1);
  words.push_back(spec.program);
  words.insert(words.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // glibc reports a failed chdir or exec in the child as the result of the call.
  const int spawned = posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (spawned != 0) return fail(system_reason(spawned));
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    (void)terminate();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

ChildProcess::~ChildProcess() { (void)terminate(); }

bool ChildProcess::running() {
  if (reaped_) return false;
  const pid_t done = wait_for(pid_, WNOHANG);
  if (done == pid_ || (done < 0 && errno == ECHILD)) reaped_ = true;
  return !reaped_;
}

Status ChildProcess::terminate() {
  if (reaped_) return {};
  // Until it is reaped the pid stays ours, even if the child has already ended.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(system_reason(errno));
  const pid_t done = wait_for(pid_, 0);
  if (done < 0 && errno != ECHILD) return fail(system_reason(errno));
  reaped_ = true;
  return {};
}

}  // namespace velk::platform

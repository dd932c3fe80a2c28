#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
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

// The pidfd calls by their numbers: glibc 2.36 declares its wrappers without C linkage.
int open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int kill_process(int process) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0));
}

// For a child that cannot be watched: it goes at once, before anything else depends on it.
void kill_and_reap(pid_t pid) {
  (void)::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the child's end on a thread of its own and collects it, whoever ends it. The
// descriptor must be the reaper's alone: a copy shares its flags, and an event loop watching a
// copy makes it non-blocking, which would end the wait at once.
Status start_reaper(FileDescriptor own) {
  try {
    std::thread([own = std::move(own)] {
      siginfo_t info{};
      while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(own.get()), &info, WEXITED) != 0 &&
             errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  return {};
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
  // Nothing else reaps our children, so until the reaper runs this pid is still the child's.
  FileDescriptor process(open_process(pid));
  FileDescriptor reaper(open_process(pid));
  Status reaping = process.valid() && reaper.valid() ? start_reaper(std::move(reaper))
                                                     : Status(fail(system_reason(errno)));
  if (!reaping) {
    kill_and_reap(pid);
    return fail("cannot watch the child: " + reaping.error());
  }
  return ChildProcess(pid, std::move(process));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), process_(std::move(other.process_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    (void)terminate();
    pid_ = std::exchange(other.pid_, -1);
    process_ = std::exchange(other.process_, FileDescriptor());
  }
  return *this;
}

ChildProcess::~ChildProcess() { (void)terminate(); }

bool ChildProcess::running() const {
  if (!process_.valid()) return false;
  // The descriptor reads ready once the child has ended, reaped or not.
  pollfd ended{.fd = process_.get(), .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&ended, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

Status ChildProcess::terminate() {
  if (!process_.valid()) return {};
  // A child that ended but is not reaped yet still takes the signal; a reaped one answers ESRCH.
  if (kill_process(process_.get()) != 0 && errno != ESRCH) return fail(system_reason(errno));
  return {};
}

Result<FileDescriptor> ChildProcess::end_signal() const {
  if (!process_.valid()) return fail("no child is held");
  FileDescriptor copy(::fcntl(process_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return fail(system_reason(errno));
  return copy;
}

}  // namespace velk::platform

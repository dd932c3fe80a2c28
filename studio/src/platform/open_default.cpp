#include "platform/open_default.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/filesystem.h"

extern char** environ;

namespace velk::platform {
namespace {

using namespace std::chrono_literals;

// Some desktops' openers stay until the opened program ends; past this they count as accepted.
constexpr auto kAcceptWait = 10s;

}  // namespace

Status open_with_default_application(const std::string& target) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener must not inherit the server's sockets.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return fail("cannot start xdg-open: " + system_reason(spawned));

  const auto deadline = std::chrono::steady_clock::now() + kAcceptWait;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return fail("xdg-open could not open " + target);
    }
    if (done < 0 && errno != EINTR) return fail("xdg-open: " + system_reason(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still busy with the opened program: reap it whenever it ends.
      std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return {};
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace velk::platform

#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace velk::platform {

// How a child is started: the program is looked up on the search path; no shell is involved.
struct ChildSpec {
  std::string program;
  std::vector<std::string> arguments;  // after the program name
  std::string working_directory;       // empty: ours
  bool discard_stdout = false;         // stdout to the null device; stdin and stderr are ours
};

// One started child process, owned: a handle that still holds a running child when it goes
// away terminates and reaps it, so no child outlives its handle unnoticed and none stays a zombie.
// Only descriptors 0-2 reach the child.
class ChildProcess {
 public:
  [[nodiscard]] static Result<ChildProcess> start(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether the child has not ended yet; an ended child is reaped here.
  [[nodiscard]] bool running();
  // Kills the child at once and reaps it. A child that has already ended counts as terminated.
  [[nodiscard]] Status terminate();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid), reaped_(false) {}

  pid_t pid_ = -1;
  bool reaped_ = true;
};

}  // namespace velk::platform

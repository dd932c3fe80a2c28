#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file_descriptor.h"

namespace velk::platform {

// How a child is started: the program is looked up on the search path; no shell is involved.
struct ChildSpec {
  std::string program;
  std::vector<std::string> arguments;  // after the program name
  std::string working_directory;       // empty: ours
  bool discard_stdout = false;         // stdout to the null device; stdin and stderr are ours
};

// One started child process, owned. A thread of its own reaps the child as soon as it ends, by
// itself or killed, so none stays a zombie; nothing here ever waits for the end, so a handle can
// be used, replaced or dropped under a lock. A handle that still holds a running child when it
// goes away kills it. Signals go through a descriptor of the process itself, never by pid, so a
// reaped child's pid taken by another process is never hit. Only descriptors 0-2 reach the child.
class ChildProcess {
 public:
  [[nodiscard]] static Result<ChildProcess> start(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether the child has not ended yet (reaped or not).
  [[nodiscard]] bool running() const;
  // Kills the child at once and returns without waiting for its end. A child that has already
  // ended counts as terminated.
  [[nodiscard]] Status terminate();
  // A copy of the handle's descriptor of the child, which reads ready once the child has ended:
  // to wait on without the handle and without any lock that guards it.
  [[nodiscard]] Result<FileDescriptor> end_signal() const;

 private:
  ChildProcess(pid_t pid, FileDescriptor process) : pid_(pid), process_(std::move(process)) {}

  pid_t pid_ = -1;
  FileDescriptor process_;  // the child's pidfd; empty in a moved-from handle
};

}  // namespace velk::platform

#pragma once

namespace velk::platform {

// Ends the whole process at once with the code, after flushing standard output and error.
// No destructors run: other threads may still be using the process-wide states.
[[noreturn]] void exit_process(int code);

}  // namespace velk::platform

#pragma once

namespace velk::platform {

// Ends the whole process at once with the code, after flushing standard output and error.
// No destructors run: other threads may still be using the process-wide states.
[[noreturn]] void exit_process(int code);

// Makes every large block (a reply of megabytes, the copies behind it) go back to the system when
// it is freed, rather than stay in the allocator's per-thread pools. Called first thing in main.
void return_large_blocks_on_free();

}  // namespace velk::platform

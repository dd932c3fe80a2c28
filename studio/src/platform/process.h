#pragma once

#include <cstddef>
#include <optional>

namespace velk::platform {

// Ends the whole process at once with the code, after flushing standard output and error.
// No destructors run: other threads may still be using the process-wide states.
[[noreturn]] void exit_process(int code);

// Makes every large block (a reply of megabytes, the copies behind it) go back to the system when
// it is freed, rather than stay in the allocator's per-thread pools; a heap keeps up to 2 MiB free
// at its end for the blocks below that size. Called first thing in main.
void return_large_blocks_on_free();

// Raises the soft limit on open descriptors to the hard one, as servers do: the soft 1,024 is
// kept for programs that still use select(). Called first thing in main, before any thread.
void raise_open_file_limit();

// How many descriptors the process may hold open; nothing when there is no limit.
[[nodiscard]] std::optional<std::size_t> open_file_limit();

// Asks for a large block's memory in huge pages: a fault for every 2 MiB rather than for every
// 4 KiB page as it is first written, which costs tenths of a second for tens of megabytes where
// faults are slow (virtual machines). Only a hint: without it the pages come one by one.
void prefer_huge_pages(void* block, std::size_t bytes);

}  // namespace velk::platform

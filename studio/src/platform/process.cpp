#include "platform/process.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace velk::platform {

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void return_large_blocks_on_free() {
  // glibc raises its mapping threshold to the size of each large block freed (up to 32 MiB), after
  // which such blocks come from the per-thread heaps and stay there once freed: a few large replies
  // on each worker kept hundreds of MiB. A fixed threshold turns that adjustment off; blocks of a
  // MiB and more are mapped for themselves and unmapped on free.
  constexpr int kMappedFrom = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  // The fixed threshold also stops glibc raising its trim threshold with it (to twice the mapping
  // threshold), leaving 128 KiB: a heap was then trimmed on every free of a block under a MiB, and
  // the next such block faulted its pages in again. The engine copies each of its torrent lists
  // into a block one entry larger on every add, which at 60,000 torrents tripled the start's CPU.
  ::mallopt(M_TRIM_THRESHOLD, 2 * kMappedFrom);
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // No kernel takes an infinite soft limit on descriptors; its usual ceiling is 2^20.
  constexpr rlim_t kCeiling = rlim_t{1} << 20;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? std::max(limit.rlim_cur, kCeiling) : limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::size_t> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

void prefer_huge_pages(void* block, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + bytes) / page * page;
  if (end <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace velk::platform

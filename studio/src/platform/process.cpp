#include "platform/process.h"

#include <malloc.h>
#include <unistd.h>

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
}

}  // namespace velk::platform

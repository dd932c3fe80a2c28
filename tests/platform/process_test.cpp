#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/process.h"

namespace velk::platform {
namespace {

// Below the size that is mapped for itself: such a block comes from the thread's heap.
constexpr std::size_t kBlock = 768 * 1024;
constexpr int kRounds = 32;

// A block taken, written through and freed again and again by one thread, as a growing list is
// when each addition copies it into a block a little larger.
long faults_taking_blocks_again() {
  long faults = -1;
  std::thread([&faults] {
    const auto round = [] {
      auto* block = static_cast<char*>(std::malloc(kBlock));
      if (block == nullptr) std::abort();
      std::memset(block, 1, kBlock);
      asm volatile("" : : "r"(block) : "memory");  // the writes must happen
      std::free(block);
    };
    round();  // the thread's heap grows to hold it once
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    for (int i = 0; i < kRounds; ++i) round();
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    faults = after.ru_minflt - before.ru_minflt;
  }).join();
  return faults;
}

// The freed block stays with the heap for the next one. Were the heap trimmed down on each free,
// every round would fault the block's pages in again: the cost of each addition to a long list.
TEST(ReturnLargeBlocksOnFree, KeepsABlockBelowTheMappedSizeForTheNextOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator takes no glibc settings and quarantines freed blocks";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A process of its own: the allocator's settings are the whole process's.
  EXPECT_EXIT(
      {
        return_large_blocks_on_free();
        const long faults = faults_taking_blocks_again();
        const long block_pages = static_cast<long>(kBlock) / sysconf(_SC_PAGESIZE);
        std::fprintf(stderr, "%ld page faults over %d rounds of %ld pages\n", faults, kRounds, block_pages);
        std::_Exit(faults >= 0 && faults < block_pages ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "page faults");
}

}  // namespace
}  // namespace velk::platform

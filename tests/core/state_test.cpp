/*
 * Exercises the lock around shared state and the process-wide records built on it. Guarded hands
 * its value to a callback through with() and returns what the callback returns. app_state() and
 * node_state() are checked for one shared address or for their starting values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/node_state.h"

namespace velk {
namespace {

TEST(Guarded, ALockIsReleasedWhenAStepFailsInsideIt) {
  Guarded<std::vector<int>> guarded;
  EXPECT_THROW(guarded.with([](std::vector<int>& value) {
    value.push_back(1);
    throw std::runtime_error("step failed");
  }),
               std::runtime_error);
  // A lock left held by the throw would block this thread and join() would never return. The
  // result {1, 2} also shows that a change made before the throw is kept, not rolled back.
  std::thread other([&] { guarded.with([](std::vector<int>& value) { value.push_back(2); }); });
  other.join();
  EXPECT_EQ(guarded.with([](const std::vector<int>& value) { return value; }), (std::vector<int>{1, 2}));
}

TEST(Guarded, ChangesFromManyThreadsAreNeverLost) {
  Guarded<long> counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) counter.with([](long& value) { ++value; });
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 10000 steps; an unguarded ++ could lose updates and end lower.
  EXPECT_EQ(counter.with([](long value) { return value; }), 80000);
}

TEST(ProcessStates, FirstUseFromManyThreadsGivesOneRecordWithInitialValues) {
  std::vector<std::thread> threads;
  std::vector<const void*> seen(8);
  for (int t = 0; t < 8; ++t) {
    // Each thread writes only its own slot, and t is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([&, t] { seen[t] = &app_state(); });
  }
  for (auto& thread : threads) thread.join();
  for (const void* address : seen) EXPECT_EQ(address, &app_state());

  // These are starting values, so they hold only while no earlier code in the same process has
  // changed the records.
  app_state().with([](const AppState& app) {
    EXPECT_EQ(app.config.network.host, "127.0.0.1");
    EXPECT_EQ(app.config.network.port, 6968);
    EXPECT_EQ(app.chat.mount_status, ChatMountStatus::Unmounted);
    EXPECT_EQ(app.settings.chat_system_prompt, "You are a helpful assistant.");
    EXPECT_FALSE(app.version_outdated);
  });
  node_state().with([](const NodeState& node) {
    EXPECT_EQ(node.node_id, "VELKN");
    EXPECT_EQ(node.node_status, NodeStatus::Online);
    EXPECT_TRUE(node.resources.empty());
  });
}

}  // namespace
}  // namespace velk

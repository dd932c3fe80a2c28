// How long a state reply holds the NodeState lock, at 1,000 and 10,000 pinned resources: the
// handlers' copy taken under the lock and written after it, against writing the whole reply under
// the lock (what the handlers did before), in alternating rounds. Then the same seen from another
// lock user (the service loop, the analytics): how long it waits for the lock while replies run.
//
//   build/bench/state_reply_bench [--rounds 31] [--counts 1000,10000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include "large_state.h"

#include "chat/chat_api.h"
#include "core/json_write.h"
#include "core/node_state.h"
#include "node/resource_api.h"

namespace velk {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Seeded models tagged "gguf", so the chat state offers every one of them too.
void pin(std::size_t count) {
  node_state().with([count](NodeState& node) {
    node.resources.clear();
    for (std::size_t i = 0; i < count; ++i) {
      Resource r = large_state_resource(i);
      r.status = ResourceStatus::Seeding;
      r.category = ResourceCategory::Model;
      r.download_progress = "100.00%";
      r.is_model = true;
      r.is_text_generation = true;
      node.resources.push_back(std::move(r));
    }
    ++node.resources_revision;
  });
}

struct Times {
  std::vector<double> lock_ms;
  std::vector<double> reply_ms;
};

struct Way {
  const char* name;
  // Builds one reply; fills the time the lock was held and returns the reply's size.
  std::function<std::size_t(double& lock_ms)> reply;
};

std::string spread(std::vector<double> values) {
  if (values.empty()) return "none";
  std::sort(values.begin(), values.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.3f/%.3f/%.3f", values.front(), values[values.size() / 2], values.back());
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void compare(const char* route, std::size_t resources, const Way& before, const Way& after, int rounds) {
  Times times[2];
  std::size_t bytes[2] = {0, 0};
  const Way* ways[2] = {&before, &after};
  for (int round = 0; round < rounds; ++round) {
    for (int w = 0; w < 2; ++w) {
      double lock_ms = 0;
      const auto start = Clock::now();
      bytes[w] = ways[w]->reply(lock_ms);
      times[w].reply_ms.push_back(ms_since(start));
      times[w].lock_ms.push_back(lock_ms);
    }
  }
  if (bytes[0] != bytes[1]) std::printf("!! the two replies differ in size: %zu and %zu\n", bytes[0], bytes[1]);
  std::printf("%-22s %6zu resources, %9zu bytes  lock held ms min/median/max: %s %s, %s %s  (ratio %.4f)\n",
              route, resources, bytes[1], before.name, spread(times[0].lock_ms).c_str(), after.name,
              spread(times[1].lock_ms).c_str(), median(times[1].lock_ms) / median(times[0].lock_ms));
  std::printf("%-22s %6zu resources  whole reply ms min/median/max: %s %s, %s %s  load %s\n", "", resources,
              before.name, spread(times[0].reply_ms).c_str(), after.name, spread(times[1].reply_ms).c_str(),
              load_average().c_str());
}

// Another lock user, as the service loop takes the lock every pass: its waits while a thread
// builds replies back to back.
std::vector<double> waits_beside(const Way& way, int replies) {
  std::atomic<bool> done{false};
  std::vector<double> waits;
  // At least one wait, however soon the replies end.
  std::thread other([&] {
    do {
      const auto start = Clock::now();
      node_state().with([](const NodeState&) {});
      waits.push_back(ms_since(start));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } while (!done.load());
  });
  for (int i = 0; i < replies; ++i) {
    double lock_ms = 0;
    way.reply(lock_ms);
  }
  done.store(true);
  other.join();
  return waits;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The reply text written again after each change, with blocks of a MiB and more mapped for
// themselves (and unmapped on free, so every rebuild faults its pages in again) against a
// threshold above the reply's size (the blocks stay in the heap, faulted in once), alternating.
void rebuilds_by_mmap_threshold(std::size_t count, int rounds) {
  struct Setting {
    const char* name;
    int threshold;
    std::vector<double> ms;
    std::vector<double> faults;
  };
  Setting settings[2] = {{"mapped from 1 MiB", 1 << 20, {}, {}}, {"mapped from 32 MiB", 32 << 20, {}, {}}};
  std::size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    for (Setting& setting : settings) {
      ::mallopt(M_MMAP_THRESHOLD, setting.threshold);
      node_state().with([](NodeState& node) { ++node.resources_revision; });
      const long faults = minor_faults();
      const auto start = Clock::now();
      bytes = node::pinned_resources_text()->size();
      setting.ms.push_back(ms_since(start));
      setting.faults.push_back(static_cast<double>(minor_faults() - faults));
    }
  }
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  for (const Setting& setting : settings) {
    std::printf("%-22s %6zu resources, %9zu bytes  text written again, %s: ms min/median/max %s, page faults %s  "
                "load %s\n",
                "get_pinned_resources", count, bytes, setting.name, spread(setting.ms).c_str(),
                spread(setting.faults).c_str(), load_average().c_str());
  }
}

}  // namespace
}  // namespace velk

int main(int argc, char** argv) {
  using namespace velk;
  int rounds = 31;
  std::vector<std::size_t> counts{1000, 10000};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--counts") == 0) {
      counts.clear();
      std::string list = argv[i + 1];
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        counts.push_back(std::stoul(list.substr(at, comma - at)));
        at = comma + 1;
      }
    }
  }
  const auto timed_lock = [](double& lock_ms, auto step) {
    const auto start = Clock::now();
    auto result = node_state().with(step);
    lock_ms = ms_since(start);
    return result;
  };
  const Way list_under_lock{"written under the lock", [&](double& lock_ms) {
                              std::string body;
                              timed_lock(lock_ms, [&](const NodeState& node) {
                                append_json(body, node.resources);
                                return 0;
                              });
                              return body.size();
                            }};
  // As copy_pinned_resources takes it: the room made first, then only the copy under the lock.
  const auto flat_copy = [&](double& lock_ms, bool (*keep)(const Resource&)) {
    const std::size_t pinned = node_state().with([](const NodeState& node) { return node.resources.size(); });
    auto copy = ResourceListCopy::with_room_for(pinned);
    timed_lock(lock_ms, [&](const NodeState& node) {
      copy.take(node.resources, keep);
      return 0;
    });
    return copy;
  };
  const Way list_copied{"copied", [&](double& lock_ms) {
                          const auto copy = flat_copy(lock_ms, nullptr);
                          std::string body;
                          copy.append_json(body);
                          return body.size();
                        }};
  const Way models_as_records{"copied as records", [&](double& lock_ms) {
                                const auto models = timed_lock(lock_ms, [](const NodeState& node) {
                                  std::vector<Resource> kept;
                                  for (const Resource& r : node.resources) {
                                    if (chat::is_offered_model(r)) kept.push_back(r);
                                  }
                                  return kept;
                                });
                                std::string body;
                                chat::append_chat_state_reply(body, models, ChatState{});
                                return body.size();
                              }};
  const Way models_copied{"copied flat", [&](double& lock_ms) {
                            const auto copy = flat_copy(lock_ms, chat::is_offered_model);
                            std::string body;
                            chat::append_chat_state_reply(body, copy.resources(), ChatState{});
                            return body.size();
                          }};

  // The handler's way: the kept text while the list is unchanged, written again after a change.
  const Way list_kept{"kept text", [&](double& lock_ms) {
                        const auto start = Clock::now();
                        const std::size_t size = node::pinned_resources_text()->size();
                        lock_ms = ms_since(start);  // the whole reply: it holds the lock twice, briefly
                        return size;
                      }};

  // As app/main.cpp sets it.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::printf("NodeState lock hold per reply (shared machine: figures are noisy; load is 1/5/15-minute)\n");
  for (const std::size_t count : counts) {
    pin(count);
    compare("get_pinned_resources", count, list_under_lock, list_copied, rounds);
    compare("get_chat_state models", count, models_as_records, models_copied, rounds);
    const auto before = waits_beside(list_under_lock, rounds);
    const auto after = waits_beside(list_copied, rounds);
    std::printf("%-22s %6zu resources  another user's wait for the lock ms min/median/max: %s %s, %s %s  load %s\n",
                "get_pinned_resources", count, list_under_lock.name, spread(before).c_str(), list_copied.name,
                spread(after).c_str(), load_average().c_str());
    compare("get_pinned_resources", count, list_copied, list_kept, rounds);
    rebuilds_by_mmap_threshold(count, rounds);
  }
  return 0;
}

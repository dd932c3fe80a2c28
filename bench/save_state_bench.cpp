// One saver pass over a large state: how long both locks are held, and the direct text writers
// against building an ordered_json value of the same state and dumping it. Reading save.sdb at
// start: the direct reader against parsing the same text into a document (what reading cost
// before it read straight into records), and the heap that the read records hold per resource.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "large_state.h"

#include "core/app_state.h"
#include "core/json_write.h"
#include "core/node_state.h"
#include "core/save_state.h"
#include "json_value_peer.h"

namespace velk {
namespace {

constexpr int kResources = 10000;
constexpr int kSessions = 100;
constexpr int kMessages = 200;

void fill_states() {
  static const bool filled = [] {
    const auto dir = std::filesystem::temp_directory_path() / "velk-save-bench";
    std::filesystem::create_directories(dir);
    app_state().with([&](AppState& app) {
      app.runtime_path = dir.string();
      for (int s = 0; s < kSessions; ++s) {
        ChatSession session{"session " + std::to_string(s), {}};
        for (int m = 0; m < kMessages; ++m) {
          session.messages.push_back({m % 2 ? "assistant" : "user",
                                      "A message of ordinary length, with \"quotes\", a line\nbreak and é. " +
                                          std::to_string(m)});
        }
        app.chat.sessions.push_back(std::move(session));
      }
    });
    node_state().with([](NodeState& node) {
      for (int i = 0; i < kResources; ++i) node.resources.push_back(large_state_resource(i));
    });
    return true;
  }();
  (void)filled;
}

SaveState snapshot() {
  auto app = app_state().lock();
  auto node = node_state().lock();
  return snapshot_save_state(*app, *node);
}

void BM_LocksHeld(benchmark::State& state) {
  fill_states();
  for (auto _ : state) {
    auto app = app_state().lock();
    auto node = node_state().lock();
    SaveState copy = snapshot_save_state(*app, *node);
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();  // dropping the copy happens after the locks are released
    { SaveState dropped = std::move(copy); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LocksHeld)->Unit(benchmark::kMillisecond);

void BM_SerialiseTextWriters(benchmark::State& state) {
  fill_states();
  const SaveState saved = snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    save_state_to_json(text, saved);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerialiseTextWriters)->Unit(benchmark::kMillisecond);

// The peer: the same text through an in-memory value, keys in insertion order.
JsonValue save_state_value(const SaveState& saved) {
  JsonValue value = JsonValue::object();
  JsonValue resources = JsonValue::array();
  for (const Resource& r : saved.resources) resources.push_back(bench::to_value(r));
  value["resources"] = std::move(resources);
  value["node_id"] = saved.node_id;
  value["node_status"] = std::string(enum_name(saved.node_status));
  std::string stats;
  node_stats_to_json(stats, saved.node_stats);
  value["node_stats"] = JsonValue::parse(stats);
  value["config"] = {{"network", {{"host", saved.config.network.host}, {"port", saved.config.network.port}}}};
  value["chat"] = bench::to_value(saved.chat);
  std::string settings;
  settings_to_json(settings, saved.settings);
  value["settings"] = JsonValue::parse(settings);
  return value;
}

void BM_SerialiseOrderedJson(benchmark::State& state) {
  fill_states();
  const SaveState saved = snapshot();
  std::string direct;
  save_state_to_json(direct, saved);
  if (dump_compact(save_state_value(saved)) != direct) {
    state.SkipWithError("the two serialisations differ");
    return;
  }
  for (auto _ : state) {
    std::string text = dump_compact(save_state_value(saved));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SerialiseOrderedJson)->Unit(benchmark::kMillisecond);

struct Spread {
  std::vector<double> ms;
  void add(std::chrono::nanoseconds held) { ms.push_back(std::chrono::duration<double, std::milli>(held).count()); }
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  void report(benchmark::State& state, const std::string& name) {
    std::sort(ms.begin(), ms.end());
    state.counters[name + "_min_ms"] = ms.front();
    state.counters[name + "_med_ms"] = ms[ms.size() / 2];
    state.counters[name + "_max_ms"] = ms.back();
  }
};

// The saver's passes: how long each holds both locks while the service changes the progress of
// `changed` resources between passes (0: an idle node), in alternating rounds with the peer:
// building the whole text under the locks (what a pass did before it kept a copy).
void BM_SaverPassLocksHeld(benchmark::State& state) {
  fill_states();
  const auto changed = static_cast<int>(state.range(0));
  // Blocks from the arenas and mapped ones alike: the list's text is one large block.
  const auto heap_in_use = [] {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  // No text kept from an earlier run: this saver writes and keeps its own.
  node_state().with([](NodeState& node) {
    node.resources_text = {};
    ++node.resources_revision;
  });
  const auto heap_before = heap_in_use();
  Saver saver;
  (void)saver.pass();
  // What the saver keeps between passes: the list's text, shared with the pinned resources reply
  // (the sessions' text is shared with the chat reply).
  state.counters["copy_B_per_resource"] = static_cast<double>(heap_in_use() - heap_before) / kResources;
  Spread ours;
  Spread peer;
  int written = 0;
  int turn = 0;
  std::size_t peer_size = 0;
  for (auto _ : state) {
    node_state().with([&](NodeState& node) {
      for (int i = 0; i < changed; ++i) {
        node.resources[static_cast<std::size_t>((turn * 7919 + i * 13) % kResources)].download_progress =
            std::to_string(turn % 100) + ".00%";
      }
      if (changed > 0) ++node.resources_revision;
    });
    ++turn;
    const SavePassTimes times = saver.pass();
    ours.add(times.locks_held);
    written += times.written ? 1 : 0;

    std::string text;
    text.reserve(peer_size + peer_size / 16 + 4096);
    {
      auto app = app_state().lock();
      auto node = node_state().lock();
      const auto acquired = std::chrono::steady_clock::now();
      save_state_to_json(text, *app, *node);
      peer.add(std::chrono::steady_clock::now() - acquired);
    }
    peer_size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["peer_over_ours"] = peer.median() / ours.median();
  ours.report(state, "ours");
  peer.report(state, "peer");
  state.counters["passes_written"] = written;
}
BENCHMARK(BM_SaverPassLocksHeld)->Arg(0)->Arg(1)->Arg(100)->Arg(kResources)->Unit(benchmark::kMillisecond)->Iterations(21);

std::string resources_only_text() {
  SaveState saved;
  saved.resources = snapshot().resources;
  std::string text;
  save_state_to_json(text, saved);
  return text;
}

void BM_ReadDirect(benchmark::State& state) {
  fill_states();
  const std::string text = resources_only_text();
  for (auto _ : state) {
    auto read = save_state_from_json(text);
    if (!read) state.SkipWithError(read.error().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.counters["resources"] = kResources;
}
BENCHMARK(BM_ReadDirect)->Unit(benchmark::kMillisecond);

// The peer: the document alone, before any record is filled from it.
void BM_ReadDocumentOnly(benchmark::State& state) {
  fill_states();
  const std::string text = resources_only_text();
  for (auto _ : state) {
    auto document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_ReadDocumentOnly)->Unit(benchmark::kMillisecond);

// Heap in use (glibc's count of allocated bytes) held by what a read leaves: the records alone,
// or the document the peer builds on its way to them.
void BM_HeapPerResource(benchmark::State& state) {
  fill_states();
  const std::string text = resources_only_text();
  double records = 0;
  double document = 0;
  for (auto _ : state) {
    const auto before = mallinfo2().uordblks;
    auto read = save_state_from_json(text);
    records = static_cast<double>(mallinfo2().uordblks - before) / kResources;
    const auto before_document = mallinfo2().uordblks;
    auto parsed = nlohmann::json::parse(text);
    document = static_cast<double>(mallinfo2().uordblks - before_document) / kResources;
    benchmark::DoNotOptimize(read);
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["records_B_per_resource"] = records;
  state.counters["document_B_per_resource"] = document;
  state.counters["text_B_per_resource"] = static_cast<double>(text.size()) / kResources;
  state.counters["sizeof_Resource"] = sizeof(Resource);
}
BENCHMARK(BM_HeapPerResource)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velk

// The load of the machine before and after: other work skews every figure.
int main(int argc, char** argv) {
  const auto print_load = [](const char* when) {
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::cout << "load " << when << ": " << load << std::endl;
  };
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  print_load("before");
  benchmark::RunSpecifiedBenchmarks();
  print_load("after");
  benchmark::Shutdown();
  return 0;
}

/*
 * Checks the plain helpers for progress text, purging and completion reports, then drives whole
 * service passes against a real libtorrent session, a loopback HTTP server that plays the hub and,
 * in the last test, an aria2 seeder. Tests put resources into the process-wide node state, run
 * passes by hand on the test thread, and read the outcome from that state, the session, the hub's
 * log and the disk. A pass does not wait for adds, file deletions or hub answers, so checks on
 * those poll. The fixture swaps the global states for fresh ones and puts them back after the
 * worker threads are joined, so its tests cannot overlap within one process.
 */
#include <gtest/gtest.h>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/app_state.h"
#include "core/node_state.h"
#include "core/runtime_layout.h"
#include "core/save_state.h"
#include "node/add_task.h"
#include "node/analytics.h"
#include "node/resource_api.h"
#include "node/torrent_fixture.h"
#include "node/torrent_service.h"
#include "platform/http_client.h"
#include "support/save_text.h"
#include "support/temp_dir.h"

namespace velk::node {
namespace {

using namespace torrent_fixture;
using testing_support::TempDir;

// ---------------------------------------------------------------------------------------------
// Progress text, purge, folder names: plain functions.

TEST(ProgressText, FormatsPercentOfPresentBytesWithTwoDecimals) {
  // The largest 64-bit value catches integer arithmetic that multiplies the progress by 100 before
  // dividing: that product does not fit in 64 bits, and the text would no longer be 100.00%.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // A zero total gives N/A even with bytes present, since there is nothing to divide by. The text
  // is rounded, not cut: 99994 of 100000 is 99.994 and gives 99.99%, while 99996 gives 100.00%.
  // The text "100.00%" therefore does not prove that a download is complete.
  const struct {
    std::uint64_t progress;
    std::uint64_t total;
    const char* expected;
  } cases[] = {
      {0, 0, "N/A"},           {7, 0, "N/A"},           {0, 100, "0.00%"},        {4217, 10000, "42.17%"},
      {1, 3, "33.33%"},        {2, 3, "66.67%"},        {1, 8, "12.50%"},         {99994, 100000, "99.99%"},
      {99996, 100000, "100.00%"}, {99999, 100000, "100.00%"}, {1, 1, "100.00%"}, {kMax, kMax, "100.00%"},
      {1, kMax, "0.00%"},      {1ULL << 40, 1ULL << 41, "50.00%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_text(c.progress, c.total), c.expected) << c.progress << " of " << c.total;
  }
}

TEST(PurgeDeletedResources, DropsFlaggedResourcesAndGivesTheIdsOfTheirTorrentsInListOrder) {
  NodeState node;
  // The id serves as the name too, so a resource can be recognised by one string, and that string
  // is also its key in torrent_handles.
  auto resource = [](std::string varnholt_id, std::uint64_t torrent_id, bool flagged) {
    Resource r = pinned("ns", varnholt_id, varnholt_id, "magnet:?xt=urn:btih:0");
    r.torrent_id = torrent_id;
    r.should_delete = flagged;
    return r;
  };
  // The list mixes four cases: two flagged resources under one id, flagged without a handle,
  // flagged with a handle, and two unflagged ones that must survive around them.
  node.resources = {resource("shared", 11, true),   resource("kept-1", 22, false), resource("shared", 0, true),
                    resource("no-handle", 44, true), resource("kept-2", 33, false), resource("last", 55, true)};
  // Default-constructed handles are enough here, because the test looks only at which keys remain.
  // "no-handle" is left out on purpose.
  for (const char* with_handle : {"shared", "kept-1", "kept-2", "last"}) node.torrent_handles[with_handle] = {};

  // Traced through the list: the first "shared" gives 11 and takes the map entry away, the second
  // gives nothing, 44 is dropped because "no-handle" has no entry, and 55 follows from "last". All
  // four flagged resources leave the list all the same.
  const std::vector<std::uint64_t> ids = purge_deleted_resources(node);

  // The second "shared" resource finds the entry gone: one deletion for both.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{11, 55}));
  // The two survivors must keep their relative order, since other tests and code address resources
  // by position.
  ASSERT_EQ(node.resources.size(), 2u);
  EXPECT_EQ(node.resources[0].varnholt_id, "kept-1");
  EXPECT_EQ(node.resources[1].varnholt_id, "kept-2");
  std::set<std::string> left;
  for (const auto& entry : node.torrent_handles) left.insert(entry.first);
  EXPECT_EQ(left, (std::set<std::string>{"kept-1", "kept-2"}));
}

TEST(PurgeDeletedResources, WithNothingFlaggedChangesNothing) {
  NodeState node;
  node.resources = {pinned("a", "b", "v1", "x"), pinned("c", "d", "v2", "y")};
  node.torrent_handles["v1"] = {};
  // A full copy taken beforehand lets the comparison below catch a change to any compared field,
  // not just to the length of the list.
  const std::vector<Resource> before = node.resources;
  EXPECT_TRUE(purge_deleted_resources(node).empty());
  EXPECT_EQ(node.resources, before);
  EXPECT_EQ(node.torrent_handles.size(), 1u);
}

// A completion report's outcome, waited for.
Status report_now(const std::string& hub_base_url, std::string_view varnholt_id) {
  // The context is private to this call and runs on the calling thread, which turns the
  // asynchronous report into a blocking one. The work guard keeps run_for from returning at once
  // when no handler is queued yet.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::optional<Status> outcome;
  // Resetting the guard is what lets run_for return as soon as the outcome is in; without it each
  // call would last the full 40 s.
  report_download_complete(HubClient{.base_url = hub_base_url}, varnholt_id, io.get_executor(), [&](Status reported) {
    outcome = std::move(reported);
    guard.reset();
  });
  io.run_for(40s);
  // An outcome that did not arrive gets its own message, so a hang cannot pass for the "Hub
  // unreachable" that the tests compare against.
  if (!outcome) return fail("no outcome within 40 s");
  return *outcome;
}

TEST(CompletionReport, SuccessOnlyFor2xxAndHubUnreachableOtherwise) {
  LoopbackHttpServer hub;
  // The slash in this id matters for the path check further down: it has to arrive as a real
  // slash, not as an escaped one.
  EXPECT_TRUE(report_now(hub.url(), "VELKR-1/x"));
  hub.set_report_status(http::status::no_content);
  EXPECT_TRUE(report_now(hub.url(), "VELKR-2"));
  hub.set_report_status(http::status::not_found);
  Status refused = report_now(hub.url(), "VELKR-3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Hub unreachable");
  hub.set_report_status(http::status::internal_server_error);
  EXPECT_FALSE(report_now(hub.url(), "VELKR-4"));
  // The id goes into the path unchanged.
  const std::string path = "/api/download_complete/";
  // Refused reports are in the log as well, which shows that the failures above came from the
  // hub's status and not from requests that were never sent.
  EXPECT_EQ(hub.reports(),
            (std::vector<std::string>{path + "VELKR-1/x", path + "VELKR-2", path + "VELKR-3", path + "VELKR-4"}));
  // No listener is expected on port 1, so the connection itself fails. The error text must be the
  // same as for a refusal by a reachable hub.
  Status closed = report_now("http://127.0.0.1:1", "VELKR-5");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Hub unreachable");
  EXPECT_FALSE(report_now("not a url", "VELKR-6"));
  // Not escaped: an id that makes no URL is a failed report.
  hub.set_report_status(http::status::ok);
  EXPECT_FALSE(report_now(hub.url(), "VELKR 7"));
  // Only the status counts: a body over the client's limit for bodies it keeps does not turn a
  // success into a failure.
  hub.set_report_status(http::status::ok, std::string(platform::HttpRequestOptions{}.max_body + 1, 'x'));
  // The body is one byte over the default max_body, the smallest size that would trip the limit.
  EXPECT_TRUE(report_now(hub.url(), "VELKR-8"));
}

// ---------------------------------------------------------------------------------------------
// The service: passes over the process-wide states with a real session on loopback.

class TorrentServiceTest : public ::testing::Test {
 protected:
  // The global states are swapped before the service starts, because the start reads the runtime
  // path and publishes its session in the node state. A fatal failure here skips the test body but
  // not TearDown, which is why TearDown checks whether context_ is set.
  void SetUp() override {
    saved_runtime_path_ =
        app_state().with([&](AppState& app) { return std::exchange(app.runtime_path, runtime_.path()); });
    saved_node_ = node_state().with([](NodeState& node) { return std::exchange(node, NodeState{}); });
    ServiceOptions options;
    // The DHT file goes under state_, apart from the runtime directory, so a test can tell that
    // the configured path is used and not one derived from the runtime path.
    options.session = loopback_session_options("", state_.text() + "/dht.dat");
    options.hub.base_url = hub_.url();
    auto started = start_torrent_service(runtime_threads_.get_executor(), options);
    ASSERT_TRUE(started) << started.error();
    context_.emplace(std::move(*started));
  }

  void TearDown() override {
    // Calls still waiting on the test's hub end before the runtime they report to goes.
    hub_.release_stalled();
    // The wait is bounded, so a call that does not end delays the teardown by about 10 s instead
    // of hanging the whole run.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (platform::http_calls_in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (context_) context_->pump->stop_listening();
    // stop() abandons handlers that have not begun, and join() waits for those still running.
    // After the join no pool thread can touch the global states, so the saved ones can go back.
    runtime_threads_.stop();
    runtime_threads_.join();
    node_state().with([this](NodeState& node) { node = std::move(saved_node_); });
    app_state().with([this](AppState& app) { app.runtime_path = saved_runtime_path_; });
  }

  // The list and its revision change under one lock. A reader can then not see the new resource
  // together with the old revision and conclude that nothing has changed.
  void pin(Resource resource) {
    node_state().with([&](NodeState& node) {
      node.resources.push_back(std::move(resource));
      ++node.resources_revision;
    });
  }

  // Runs passes, 100 ms apart as in the service, until the condition holds on the states.
  template <class Condition>
  bool passes_until(Condition done, std::chrono::milliseconds limit = 30s) {
    // Sleeps before each pass, so the condition is first tested after one pass and not on the
    // state as it was on entry. The condition runs inside the state's lock and should use the node
    // it is given. The limit is checked between passes, so a slow pass can overrun it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      run_service_pass(*context_);
      if (node_state().with([&](const NodeState& node) { return done(node); })) return true;
    }
    return false;
  }

  // Runs a fixed number of passes with no condition, for tests that must give an unwanted effect,
  // such as a repeated report, time to show itself.
  void passes(int count) {
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_for(100ms);
      run_service_pass(*context_);
    }
  }

  // Repeats the service's folder rule, namespace and name joined by a hyphen: "ns" and "model.bin"
  // give resources/ns-model.bin. If that rule changes, this must change with it, or local_torrent
  // puts its files where the engine does not look.
  [[nodiscard]] std::string folder_of(const std::string& namespace_, const std::string& name) const {
    return runtime_.text() + "/resources/" + namespace_ + "-" + name;
  }

  // Returns a copy of the handle, usable after the lock is released and after the map entry is
  // gone. It is empty until an add has stored the handle, so callers that dereference the result
  // first wait for that or for Seeding.
  [[nodiscard]] std::optional<lt::torrent_handle> handle_of(const std::string& varnholt_id) const {
    return node_state().with([&](const NodeState& node) -> std::optional<lt::torrent_handle> {
      const auto found = node.torrent_handles.find(varnholt_id);
      if (found == node.torrent_handles.end()) return std::nullopt;
      return found->second;
    });
  }

  // A torrent (made by mktorrent) served by the test's HTTP server whose single file is already
  // in the resource's folder, as after an earlier run: the engine checks it and seeds.
  std::string local_torrent(const std::string& namespace_, const std::string& name, std::size_t size) {
    // The same bytes are written twice: once as the source the torrent is made from, once in the
    // resource's folder under the same file name. If they differed, the engine's check would fail
    // and the resource would not reach Seeding without a peer.
    const std::string content = random_bytes(size, size);
    const std::string source = state_.text() + "/source/" + name;
    write_bytes(source, content);
    const std::string torrent =
        make_torrent_file(source, state_.text() + "/" + name + ".torrent", state_.text() + "/mk.log");
    write_bytes(folder_of(namespace_, name) + "/" + name, content);
    hub_.serve("/files/" + name + ".torrent", torrent);
    // Holds the hashes of the latest torrent only; a second call in the same test overwrites them.
    local_hashes_ = info_hashes_of(torrent);
    return hub_.url() + "/files/" + name + ".torrent";
  }

  // Declaration order matters: members are destroyed in reverse, so the service context goes
  // before the thread pool it runs on, then the hub, and last the directories that hold their
  // files.
  TempDir runtime_;
  TempDir state_;
  LoopbackHttpServer hub_;
  asio::thread_pool runtime_threads_{2};
  std::optional<ServiceContext> context_;
  lt::info_hash_t local_hashes_;

 private:
  // Filled by SetUp and handed back by TearDown, so that tests outside this fixture find the
  // global states as they left them.
  std::string saved_runtime_path_;
  NodeState saved_node_;
};

TEST_F(TorrentServiceTest, StartPublishesTheSessionOverTheRuntimeResourcesFolder) {
  EXPECT_EQ(node_state().with([](const NodeState& node) { return node.torrent_session; }), context_->session);
  EXPECT_EQ(context_->download_folder, runtime_.text() + "/resources");
  EXPECT_TRUE(fs::is_directory(runtime_.text() + "/resources"));
}

TEST_F(TorrentServiceTest, StartWithoutARuntimeDirectoryFails) {
  // SetUp has already started a service with a valid path; this clears the path for a second
  // start. TearDown restores the saved path in either case.
  app_state().with([](AppState& app) { app.runtime_path.clear(); });
  auto started = start_torrent_service(runtime_threads_.get_executor(), {});
  ASSERT_FALSE(started);
}

TEST_F(TorrentServiceTest, AnEmptyListLeavesEverythingAsItWas) {
  passes(3);
  EXPECT_TRUE(resources_now().empty());
  EXPECT_TRUE(context_->session->get_torrents().empty());
  EXPECT_TRUE(hub_.reports().empty());
}

TEST_F(TorrentServiceTest, TorrentFileOverHttpWithFilesOnDiskSeedsAndAResourcePinnedTwiceIsReportedTwice) {
  const std::string link = local_torrent("meta", "tiny.gguf", 700000);
  pin(pinned("meta", "tiny.gguf", "VELKR-twice", link));
  pin(pinned("meta", "tiny.gguf", "VELKR-twice", link));

  // A single pass must move both entries out of Pending, although only one torrent will come of
  // them.
  passes(1);
  for (const Resource& resource : resources_now()) EXPECT_EQ(resource.status, ResourceStatus::Downloading);

  ASSERT_TRUE(passes_until([](const NodeState& node) {
    return std::all_of(node.resources.begin(), node.resources.end(),
                       [](const Resource& r) { return r.status == ResourceStatus::Seeding; });
  })) << resources_now()[0].download_progress;
  // Extra passes after Seeding, so that a report sent again on a later pass would appear in the
  // hub's log below.
  passes(5);

  const std::vector<Resource> resources = resources_now();
  ASSERT_EQ(resources.size(), 2u);
  for (const Resource& resource : resources) EXPECT_EQ(resource.download_progress, "100.00%");
  EXPECT_EQ(resources[0].torrent_id, torrent_id_of(local_hashes_));
  EXPECT_EQ(resources[1].torrent_id, 0u) << "only the first resource with the id takes the torrent";
  EXPECT_EQ(context_->session->get_torrents().size(), 1u);
  // Each resource is reported once, and never again in later passes.
  EXPECT_EQ(hub_.reports(), (std::vector<std::string>{"/api/download_complete/VELKR-twice",
                                                      "/api/download_complete/VELKR-twice"}));

  // One delete request for both: one engine deletion, the file and the folder are gone.
  node_state().with([](NodeState& node) {
    for (Resource& resource : node.resources) resource.should_delete = true;
    ++node.resources_revision;
  });
  // One pass is enough for the list and the handle map, which change within it; the session and
  // the disk are polled afterwards.
  passes(1);
  EXPECT_TRUE(resources_now().empty());
  EXPECT_FALSE(handle_of("VELKR-twice"));
  // The engine deletes the files after the pass, which does not wait for it.
  EXPECT_TRUE(eventually([&] {
    return context_->session->get_torrents().empty() && !fs::exists(folder_of("meta", "tiny.gguf"));
  }));
}

// The saver reads the list again only when its revision has moved: every path that changes the
// list must move it, or the file keeps the old list. After each change a pass writes the file,
// and the file is the text of the states themselves.
TEST_F(TorrentServiceTest, EveryChangeToTheListReachesTheSaveFile) {
  const std::string link = local_torrent("saved", "kept.bin", 200000);
  const std::string id = "VELKR-s";
  // Builds a step that calls a route handler directly, without a server. The handler is captured
  // by value because the parameter is gone once this function returns; id outlives the steps and
  // is captured by reference.
  const auto through_route = [&](web::HttpReply (*handler)(const web::HttpRequest&, const web::PathParams&)) {
    return [&id, handler] {
      web::PathParams params;
      params.add("varnholt_id", id);
      EXPECT_EQ(handler(web::HttpRequest{}, params).body_text(), "OK");
    };
  };
  // Copies the handle out before taking the lock for the store, so the lock is not taken again
  // inside itself. A handle must already be stored under the id, or the dereference is invalid.
  const auto store_torrent = [&](std::uint64_t torrent_id) {
    const lt::torrent_handle handle = *handle_of(id);
    node_state().with([&](NodeState& node) { EXPECT_TRUE(store_added_torrent(node, id, handle, torrent_id)); });
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps form one history and cannot be reordered: each starts from the state the one before
  // it left, for example the resume needs the pause and the purge needs the delete request.
  const std::vector<Step> steps = {
      {"pinned", [&] { pin(pinned("saved", "kept.bin", id, link)); }},
      {"marked Downloading by a pass, its torrent added",
       [&] {
         // The pass only begins the add. Waiting for the handle keeps its arrival inside this
         // step; otherwise it could land between the write and the comparison of a later step.
         passes(1);
         ASSERT_TRUE(eventually([&] { return handle_of(id).has_value(); }));
       }},
      {"another torrent stored by the add task", [&] { store_torrent(4242); }},
      {"its own torrent stored again", [&] { store_torrent(torrent_id_of(local_hashes_)); }},
      {"its progress and Seeding by the passes",
       [&] { ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources[0].status == ResourceStatus::Seeding; })); }},
      {"set back to Downloading without bytes",
       [] {
         // Prepares the next step: starting from 0 bytes in Downloading, the analytics have a
         // visible change to make, up to the full 200000.
         node_state().with([](NodeState& node) {
           node.resources[0].status = ResourceStatus::Downloading;
           node.resources[0].downloaded_bytes = 0;
           ++node.resources_revision;
         });
       }},
      {"its bytes raised by the analytics",
       [] {
         analytics_tick(1000);
         EXPECT_EQ(resources_now()[0].downloaded_bytes, 200000u);
       }},
      {"pause asked through the route", through_route(node_pause_resource)},
      {"the pause carried out by a pass", [&] { passes(1); }},
      {"resume asked through the route", through_route(node_unpause_resource)},
      {"the resume carried out by a pass", [&] { passes(1); }},
      {"deletion asked through the route", through_route(node_delete_resource)},
      {"purged by a pass",
       [&] {
         passes(1);
         EXPECT_TRUE(resources_now().empty());
       }},
      {"restored at a start",
       [&] {
         // The purge left the list empty, so restoring one resource is again a change that the
         // file has to show.
         Resource saved = pinned("saved", "kept.bin", id, link);
         saved.status = ResourceStatus::Seeding;
         node_state().with([&](NodeState& node) { restore_saved_resources({saved}, node); });
       }},
  };
  const std::string save_file = runtime_layout::save_file(runtime_.text());
  // A first pass before the loop writes out the starting state, so that the first step is measured
  // against an up-to-date file.
  Saver saver;
  (void)saver.pass();
  for (const Step& step : steps) {
    // Three checks follow each step: the saver wrote, the text differs from before, and it matches
    // the states. The middle one catches a step that changes nothing and would prove nothing.
    const std::string before = read_bytes(save_file);
    step.change();
    const SavePassTimes times = saver.pass();
    EXPECT_TRUE(times.written) << step.what;
    const std::string written = read_bytes(save_file);
    EXPECT_NE(written, before) << step.what;
    ASSERT_EQ(written, testing_support::save_text_of_the_states()) << step.what;
  }
}

TEST_F(TorrentServiceTest, PauseAndResumeFlagsInOnePassPauseNowAndResumeInTheNext) {
  pin(pinned("ns", "paused.bin", "VELKR-p", local_torrent("ns", "paused.bin", 200000)));
  ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources[0].status == ResourceStatus::Seeding; }));
  const lt::torrent_handle handle = *handle_of("VELKR-p");

  // Both requests are set under one lock, so the next pass is certain to see them together.
  node_state().with([](NodeState& node) {
    node.resources[0].status = ResourceStatus::Seeding;
    node.resources[0].should_pause = true;
    node.resources[0].should_unpause = true;
    ++node.resources_revision;
  });
  passes(1);
  Resource resource = resources_now()[0];
  EXPECT_FALSE(resource.should_pause);
  EXPECT_TRUE(resource.should_unpause) << "one request per pass";
  // The flag is read from the engine through the handle, which shows that the pause reached the
  // torrent and was not just cleared in the list.
  EXPECT_TRUE(handle.status().flags & lt::torrent_flags::paused);

  passes(1);
  resource = resources_now()[0];
  EXPECT_FALSE(resource.should_pause);
  EXPECT_FALSE(resource.should_unpause);
  EXPECT_FALSE(handle.status().flags & lt::torrent_flags::paused);
  EXPECT_EQ(resource.status, ResourceStatus::Seeding);
  EXPECT_EQ(hub_.reports().size(), 1u) << "resuming sends no second report";
}

TEST_F(TorrentServiceTest, RequestsForResourcesWithoutATorrentAreClearedWithoutEngineCalls) {
  // Each of the three has a request but no torrent, and a status or delete flag that keeps a pass
  // from adding one. The passes must drop the requests without looking up a handle that does not
  // exist.
  Resource paused_early = pinned("ns", "early", "VELKR-e", unseeded_magnet('0'));
  paused_early.status = ResourceStatus::Paused;
  paused_early.should_pause = true;
  Resource deleted_early = pinned("ns", "gone", "VELKR-g", unseeded_magnet('1'));
  deleted_early.should_delete = true;
  Resource resumed = pinned("ns", "resumed", "VELKR-r", unseeded_magnet('2'));
  resumed.status = ResourceStatus::Downloading;
  resumed.should_unpause = true;
  pin(paused_early);
  pin(deleted_early);
  pin(resumed);

  passes(3);
  const std::vector<Resource> resources = resources_now();
  // The deleted resource sat in the middle, so the resumed one has moved from index 2 to index 1.
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0].status, ResourceStatus::Paused);
  EXPECT_FALSE(resources[0].should_pause);
  EXPECT_EQ(resources[1].status, ResourceStatus::Downloading);
  EXPECT_FALSE(resources[1].should_unpause);
  EXPECT_EQ(resources[1].download_progress, "0.00%");
  // None was Pending, so none was added.
  EXPECT_TRUE(context_->session->get_torrents().empty());
}

TEST_F(TorrentServiceTest, UnusableFolderNamesAndLinksLeaveTheResourceDownloadingWithoutATorrent) {
  // Three different refusals: a slash that would split the folder name, a colon in the name, and a
  // link scheme that is not accepted. The first two have valid magnets, so only their names can be
  // the cause.
  pin(pinned("bad/ns", "model", "VELKR-slash", unseeded_magnet('0')));
  pin(pinned("ns", "C:model", "VELKR-colon", unseeded_magnet('1')));
  pin(pinned("ns", "ftp", "VELKR-ftp", "ftp://127.0.0.1/model.torrent"));
  passes(10);
  for (const Resource& resource : resources_now()) {
    EXPECT_EQ(resource.status, ResourceStatus::Downloading) << resource.varnholt_id;
    EXPECT_EQ(resource.download_progress, "0.00%");
    EXPECT_EQ(resource.torrent_id, 0u);
  }
  EXPECT_TRUE(node_state().with([](const NodeState& node) { return node.torrent_handles.empty(); }));
  EXPECT_TRUE(context_->session->get_torrents().empty());
  EXPECT_TRUE(fs::is_empty(runtime_.text() + "/resources")) << "no folder is made for a refused resource";
}

TEST_F(TorrentServiceTest, AStartWithManyPinnedHandsThemToTheEngineAsItAnswers) {
  // Four times as many magnets as add tasks may be under way: the first pass starts no more than
  // that (the engine cannot answer thousands within one walk), and the rest follow.
  const std::size_t count = 4 * kAddTasksUnderWay;
  // Pins the whole batch under one lock with one revision step, instead of calling pin for each.
  node_state().with([&](NodeState& node) {
    for (std::size_t i = 0; i < count; ++i) {
      // Forty hex digits and the terminating zero. Counting from i + 1 gives every magnet its own
      // hash and avoids the all-zero one: i = 0 gives 39 zeros and a 1.
      char hash[41];
      std::snprintf(hash, sizeof hash, "%040zx", i + 1);
      node.resources.push_back(pinned("many", "m" + std::to_string(i), "VELKR-" + std::to_string(i),
                                      std::string("magnet:?xt=urn:btih:") + hash + "&x.pe=127.0.0.1:1"));
    }
    ++node.resources_revision;
  });
  // Takes the state's lock itself, so it is for use outside passes_until; the condition below
  // counts on the node it receives instead.
  const auto counted = [](ResourceStatus status) {
    return node_state().with([status](const NodeState& node) {
      return static_cast<std::size_t>(std::ranges::count(node.resources, status, &Resource::status));
    });
  };
  passes(1);
  // At least, not exactly: a task that ends during the walk frees its place, and the same pass may
  // start another add.
  EXPECT_GE(counted(ResourceStatus::Downloading), kAddTasksUnderWay);
  EXPECT_GT(counted(ResourceStatus::Pending), 0u) << "every add was started at once";

  ASSERT_TRUE(passes_until(
      [&](const NodeState& node) {
        return std::ranges::count(node.resources, ResourceStatus::Downloading, &Resource::status) ==
               static_cast<std::ptrdiff_t>(count);
      },
      120s))
      << counted(ResourceStatus::Pending) << " still pending";
  EXPECT_TRUE(eventually([&] { return context_->session->get_torrents().size() == count; }, 60s));
  EXPECT_TRUE(eventually([] { return add_tasks_under_way() == 0; })) << "a task never gave its place back";
}

TEST_F(TorrentServiceTest, AMagnetWithoutMetadataGetsNoHandleAndIsDeletedWithoutAnEngineCall) {
  // Port 1 on loopback: a peer that never answers, so the metadata never comes.
  pin(pinned("ns", "unseeded", "VELKR-m", unseeded_magnet('3') + "&x.pe=127.0.0.1:1"));
  // Several passes, to show that waiting for metadata is a stable state: the torrent is in the
  // session, yet no handle is published and the progress text stays at zero.
  passes(5);
  EXPECT_EQ(context_->session->get_torrents().size(), 1u) << "the engine holds the torrent while it seeks metadata";
  EXPECT_FALSE(handle_of("VELKR-m"));
  EXPECT_EQ(resources_now()[0].status, ResourceStatus::Downloading);
  EXPECT_EQ(resources_now()[0].download_progress, "0.00%");

  node_state().with([](NodeState& node) {
    node.resources[0].should_delete = true;
    ++node.resources_revision;
  });
  passes(2);
  EXPECT_TRUE(resources_now().empty());
  // The task still waits; its torrent stays in the session until the program ends.
  EXPECT_EQ(context_->session->get_torrents().size(), 1u);
}

TEST_F(TorrentServiceTest, TorrentLinksThatNeverAnswerHoldUpNoOtherResource) {
  hub_.stall("/files/silent/");
  // The silent links are pinned ahead of the good one, so a pass that fetched links one after
  // another would be stuck before reaching it.
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    pin(pinned("ns", "silent-" + n, "VELKR-s" + n, hub_.url() + "/files/silent/" + n + ".torrent"));
  }
  pin(pinned("ns", "ready.bin", "VELKR-ready", local_torrent("ns", "ready.bin", 200000)));
  // Alone it seeds within a second or two; the silent links would hold it for their 30 s.
  ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources.back().status == ResourceStatus::Seeding; },
                           15s));
  for (const Resource& resource : resources_now()) {
    if (resource.varnholt_id == "VELKR-ready") continue;
    EXPECT_EQ(resource.status, ResourceStatus::Downloading);
    EXPECT_FALSE(handle_of(resource.varnholt_id));
  }
}

TEST_F(TorrentServiceTest, AFolderHoldingAnotherTorrentIsRefusedWithALineNamingBothResources) {
  const std::string link = local_torrent("ns", "model.bin", 200000);
  // The first resource must be seeding before the others are pinned, so that it is settled which
  // of them owns the folder.
  pin(pinned("ns", "model.bin", "VELKR-first", link));
  ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources[0].status == ResourceStatus::Seeding; }));
  const std::string file = folder_of("ns", "model.bin") + "/model.bin";
  const std::string content = read_bytes(file);

  // Same namespace and name, another torrent: refused. The same id pinned again shares the first.
  testing::internal::CaptureStdout();
  // Shares the folder ns-model.bin with the first but has another hash, so adding it would let two
  // torrents write to the same place.
  pin(pinned("ns", "model.bin", "VELKR-second", unseeded_magnet('4') + "&x.pe=127.0.0.1:1"));
  pin(pinned("ns", "model.bin", "VELKR-first", link));
  passes(10);
  const std::string output = testing::internal::GetCapturedStdout();

  // Since [^\n]* cannot cross a line end, the refused id, the folder name and the owner's id must
  // stand on one error line in that order.
  const std::regex refused(R"(\[ERROR\] [^\n]*VELKR-second[^\n]*"ns-model\.bin"[^\n]*VELKR-first[^\n]*\n)");
  EXPECT_TRUE(std::regex_search(output, refused)) << output;
  EXPECT_EQ(context_->session->get_torrents().size(), 1u) << "nothing was added for the second torrent";
  const std::vector<Resource> resources = resources_now();
  ASSERT_EQ(resources.size(), 3u);
  EXPECT_EQ(resources[1].status, ResourceStatus::Downloading);
  EXPECT_EQ(resources[1].download_progress, "0.00%");
  EXPECT_FALSE(handle_of("VELKR-second"));
  EXPECT_EQ(resources[2].status, ResourceStatus::Seeding) << "pinned twice, the torrent is shared";
  EXPECT_EQ(read_bytes(file), content);

  // Once the first is deleted with its files, the folder is free for another torrent.
  node_state().with([](NodeState& node) {
    // Flags both entries of VELKR-first, at index 0 and 2, and leaves VELKR-second unflagged in
    // the list.
    for (Resource& resource : node.resources) resource.should_delete = resource.varnholt_id == "VELKR-first";
    ++node.resources_revision;
  });
  passes(1);
  // The folder is free only once the engine has finished the deletion, so the next pin must not
  // come before this.
  EXPECT_TRUE(eventually([&] { return context_->session->get_torrents().empty(); }));
  pin(pinned("ns", "model.bin", "VELKR-third", unseeded_magnet('5') + "&x.pe=127.0.0.1:1"));
  passes(5);
  EXPECT_EQ(context_->session->get_torrents().size(), 1u);
}

TEST_F(TorrentServiceTest, AHubThatNeverAnswersAReportHoldsUpNoPass) {
  hub_.stall("/api/download_complete/");
  pin(pinned("ns", "first.bin", "VELKR-1", local_torrent("ns", "first.bin", 100000)));
  ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources[0].status == ResourceStatus::Seeding; }));
  // By now the first resource's report is hanging at the hub. This one has to go through its add,
  // check and switch to Seeding in the meantime.
  pin(pinned("ns", "second.bin", "VELKR-2", local_torrent("ns", "second.bin", 120000)));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources[1].status == ResourceStatus::Seeding; },
                           15s));
  node_state().with([](NodeState& node) {
    node.resources[0].should_pause = true;
    ++node.resources_revision;
  });
  passes(1);
  EXPECT_FALSE(resources_now()[0].should_pause);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "a pass waited for the hub";
}

TEST_F(TorrentServiceTest, AFailedReportIsNotRepeatedAndTheResourceStaysSeeding) {
  hub_.set_report_status(http::status::not_found);
  pin(pinned("ns", "unreported.bin", "VELKR-404", local_torrent("ns", "unreported.bin", 100000)));
  ASSERT_TRUE(passes_until([](const NodeState& node) { return node.resources[0].status == ResourceStatus::Seeding; }));
  // Later passes must not take the 404 as a reason to try again; the single entry in the log shows
  // that the report is sent once, whatever its outcome.
  passes(5);
  EXPECT_EQ(resources_now()[0].status, ResourceStatus::Seeding);
  EXPECT_EQ(hub_.reports().size(), 1u);
}

TEST_F(TorrentServiceTest, DhtStateIsWrittenWhenItsPeriodHasPassed) {
  // With a period of zero the save is due on the very next pass.
  context_->dht_save_period = 0ms;
  passes(1);
  EXPECT_TRUE(fs::is_regular_file(state_.text() + "/dht.dat"));
  EXPECT_FALSE(fs::exists(runtime_.text() + "/dht.dat"));
}

// ---------------------------------------------------------------------------------------------
// A real download: aria2 (an independent BitTorrent client) seeds on loopback, the service
// fetches the torrent through a magnet link that names the seeder.

class LoopbackSeeder {
 public:
  static constexpr std::size_t kSize = 16u * 1024 * 1024;

  // Each step needs the one before: the content must be on disk before the torrent is made from
  // it, and both must exist before aria2c starts. A constructor cannot use gtest's fatal
  // assertions, so a seeder that does not listen in time is reported by throwing, which fails the
  // test.
  LoopbackSeeder() {
    content_ = random_bytes(kSize, 42);
    write_bytes(dir_.text() + "/seed/weights.gguf", content_);
    torrent_ = make_torrent_file(dir_.text() + "/seed/weights.gguf", dir_.text() + "/weights.torrent",
                                 dir_.text() + "/mktorrent.log");
    port_ = free_loopback_port();
    // DHT, local discovery and peer exchange are off, so the service can find this seeder only
    // through the address in the magnet. A seed ratio of 0.0 keeps aria2c seeding however much it
    // has sent, and the unverified option skips its hash check of the files.
    aria2_.emplace(std::vector<std::string>{"aria2c", "--dir=" + dir_.text() + "/seed", "--seed-ratio=0.0",
                                            "--interface=127.0.0.1", "--enable-dht=false", "--enable-dht6=false",
                                            "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                                            "--listen-port=" + std::to_string(port_), "--bt-seed-unverified=true",
                                            "--disable-ipv6=true", "--summary-interval=0", "--console-log-level=warn",
                                            dir_.text() + "/weights.torrent"},
                   dir_.text() + "/aria2.log");
    if (!wait_for_listener(port_, 10s)) {
      throw std::runtime_error("aria2c did not start; see " + dir_.text() + "/aria2.log");
    }
  }

  // The link carries the v1 hash and the seeder's address but no metadata, so the service has to
  // fetch the file list from the peer before it can download.
  [[nodiscard]] std::string magnet() const {
    return "magnet:?xt=urn:btih:" + hex_of(info_hashes_of(torrent_).v1) + "&dn=weights.gguf&x.pe=127.0.0.1:" +
           std::to_string(port_);
  }
  [[nodiscard]] const std::string& content() const { return content_; }
  [[nodiscard]] lt::info_hash_t hashes() const { return info_hashes_of(torrent_); }

 private:
  // Declared first and therefore destroyed last, after the child process that reads the seed and
  // writes its log here.
  TempDir dir_;
  std::string content_;
  std::string torrent_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> aria2_;
};

TEST_F(TorrentServiceTest, DownloadsFromALoopbackSeederThenPausesResumesAndDeletesWithFiles) {
  LoopbackSeeder seeder;
  pin(pinned("velk", "weights.gguf", "VELKR-dl", seeder.magnet()));

  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> handle_after;
  std::set<std::string> texts_seen;
  // Accepts N/A or a percentage with two decimals and no leading zero: 7.05% matches, 07.05% does
  // not.
  const std::regex progress_form(R"(N/A|(100|[1-9]?[0-9])\.[0-9]{2}%)");
  // The condition also collects data: it runs once after each pass, so it sees the progress text
  // of every pass and notes when the handle first appears.
  ASSERT_TRUE(passes_until(
      [&](const NodeState& node) {
        const Resource& resource = node.resources[0];
        texts_seen.insert(resource.download_progress);
        if (!handle_after && node.torrent_handles.contains("VELKR-dl")) {
          handle_after = std::chrono::steady_clock::now() - started;
        }
        return resource.status == ResourceStatus::Seeding;
      },
      60s))
      << resources_now()[0].download_progress;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[ measure  ] " << LoopbackSeeder::kSize / (1024 * 1024) << " MiB from aria2c over loopback in "
            << seconds << " s (" << LoopbackSeeder::kSize / seconds / 1e6 << " MB/s), handle stored after "
            << std::chrono::duration<double>(handle_after.value_or(0s)).count() << " s\n";

  for (const std::string& text : texts_seen) EXPECT_TRUE(std::regex_match(text, progress_form)) << text;
  Resource resource = resources_now()[0];
  EXPECT_EQ(resource.download_progress, "100.00%");
  EXPECT_EQ(resource.torrent_id, torrent_id_of(seeder.hashes()));
  const std::string file = folder_of("velk", "weights.gguf") + "/weights.gguf";
  // The engine may still be flushing the last piece it verified.
  const auto flushed_by = std::chrono::steady_clock::now() + 5s;
  while (read_bytes(file) != seeder.content() && std::chrono::steady_clock::now() < flushed_by) {
    std::this_thread::sleep_for(50ms);
  }
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 16 MiB strings on a
  // mismatch.
  EXPECT_TRUE(read_bytes(file) == seeder.content()) << "the downloaded file differs from the seeded one";
  passes(3);
  EXPECT_EQ(hub_.reports(), std::vector<std::string>{"/api/download_complete/VELKR-dl"});

  const lt::torrent_handle handle = *handle_of("VELKR-dl");
  // Status and request are set together here; the pass then carries the pause out in the engine.
  node_state().with([](NodeState& node) {
    node.resources[0].status = ResourceStatus::Paused;
    node.resources[0].should_pause = true;
    ++node.resources_revision;
  });
  passes(1);
  EXPECT_TRUE(handle.status().flags & lt::torrent_flags::paused);
  EXPECT_EQ(resources_now()[0].download_progress, "100.00%") << "a paused resource keeps its text";

  node_state().with([](NodeState& node) {
    node.resources[0].status = ResourceStatus::Seeding;
    node.resources[0].should_unpause = true;
    ++node.resources_revision;
  });
  passes(1);
  EXPECT_FALSE(handle.status().flags & lt::torrent_flags::paused);

  node_state().with([](NodeState& node) {
    node.resources[0].should_delete = true;
    ++node.resources_revision;
  });
  passes(1);
  EXPECT_TRUE(resources_now().empty());
  EXPECT_FALSE(handle_of("VELKR-dl"));
  EXPECT_TRUE(eventually([&] { return context_->session->get_torrents().empty() && !fs::exists(file); }));
  // Still one report after the pause, the resume and the deletion: returning to Seeding does not
  // count as a new completion.
  EXPECT_EQ(hub_.reports().size(), 1u);
}

}  // namespace
}  // namespace velk::node

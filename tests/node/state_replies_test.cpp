// The state replies copy what they need under the NodeState lock and write it after: the bytes
// must be those the record writers give for the list itself.
#include <utility>  // before Asio, which g++ 12 otherwise trips over

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "chat/chat_api.h"
#include "core/app_state.h"
#include "core/json_write.h"
#include "core/node_state.h"
#include "core/records.h"
#include "node/add_task.h"
#include "node/analytics.h"
#include "node/resource_api.h"
#include "node/torrent_alerts.h"
#include "node/torrent_service.h"
#include "platform/http_client.h"

namespace velk::node {
namespace {

// Resources with every kind of value the writers treat specially: escapes, NUL and non-ASCII
// bytes, empty texts, no tags and many, every enumeration value, every flag, extreme numbers.
std::vector<Resource> varied_resources(std::size_t count) {
  // The seed is fixed, so a build makes the same list on each run and a failure can be repeated.
  // The fields draw from this one generator in turn: adding, removing or moving a draw changes the
  // values that come after it.
  std::mt19937_64 rng(20261217);
  // The entry with a NUL is built with its length, 8, because construction from the bare literal
  // would stop at the NUL and leave "nul".
  const std::vector<std::string> texts = {
      "",      "plain",           "q\"uote",         "back\\slash",        std::string("nul\0byte", 8),
      "tab\t", "ünïcødé ✓",       "ctl\x01\x1f\x7f", "a-longer-name-that-leaves-small-string-storage-behind"};
  // A number from 0 to 999 follows the picked text, so even the empty entry gives digits. A text
  // made here therefore never equals a plain word such as "acme", which the lookup test relies on.
  const auto text = [&] { return texts[rng() % texts.size()] + std::to_string(rng() % 1000); };
  std::vector<Resource> resources(count);
  for (std::size_t i = 0; i < count; ++i) {
    Resource& r = resources[i];
    r.status = static_cast<ResourceStatus>(rng() % 4);
    r.category = static_cast<ResourceCategory>(rng() % 4);
    r.download_progress = i % 3 == 0 ? "100.00%" : text();
    // Each index divisible by 7 gets the largest 64-bit value, 18446744073709551615, which a
    // writer going through a signed or floating type would garble.
    r.downloaded_bytes = i % 7 == 0 ? std::numeric_limits<std::uint64_t>::max() : rng();
    r.uploaded_bytes = rng() % 100000;
    r.namespace_ = text();
    r.name = text();
    r.varnholt_id = "vid-" + std::to_string(i);
    r.torrent = "magnet:?xt=urn:btih:" + std::to_string(rng()) + "&dn=" + text();
    r.torrent_id = rng();
    r.size = rng() % (1ull << 40);
    // Each fifth record gets the most negative time. For the others the shift clears the top bit,
    // so the cast to a signed type cannot turn negative.
    r.time_published = i % 5 == 0 ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(rng() >> 1);
    // The count runs down from a draw of 0 to 5, and odd steps give the fixed tag. A draw of 5
    // gives "gguf", text, "gguf", text, "gguf", so tags repeat within a record; a draw of 0 leaves
    // the list empty.
    for (std::uint64_t t = rng() % 6; t > 0; --t) r.tags.push_back(t % 2 ? "gguf" : text());
    // One draw feeds the eight flags from its low eight bits, so they occur in mixed combinations
    // rather than all set or all clear.
    const std::uint64_t flags = rng();
    r.is_model = flags & 1;
    r.is_code = flags & 2;
    r.is_dataset = flags & 4;
    r.is_paper = flags & 8;
    r.is_text_generation = flags & 16;
    r.should_delete = flags & 32;
    r.should_pause = flags & 64;
    r.should_unpause = flags & 128;
  }
  return resources;
}

// A GET through the route table, as the server dispatches it.
web::HttpReply get_route(const std::vector<web::Route>& routes, std::string_view path) {
  const auto match = web::match_route(routes, "GET", path);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A missing route is
  // recorded as a failure, and the 404 below keeps the caller from going through an empty match.
  EXPECT_TRUE(match) << path;
  if (!match) return web::HttpReply::empty(404);
  web::HttpRequest request;
  request.method = "GET";
  request.path = std::string(path);
  // The handler runs on the test's own thread with no socket between, so its reply is complete
  // when this returns. The request carries only a method and a path.
  return match->route->handler(request, match->params);
}

// Runs the routes against the process-wide NodeState. Only the resource list is set aside for a
// test and put back after it; the rest of the state stays as it was.
class StateReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    // The exchange takes the old list out and leaves an empty one in a single hold of the lock.
    // The revision goes up in the same hold, because what is derived from the list and kept is
    // checked against that number.
    saved_ = node_state().with([](NodeState& node) {
      ++node.resources_revision;
      return std::exchange(node.resources, {});
    });
    routes_ = app::route_table();
  }
  void TearDown() override {
    // The revision is raised again rather than set back to its old value, so that a number seen
    // during the test does not come to stand for the restored list.
    node_state().with([this](NodeState& node) {
      node.resources = std::move(saved_);
      ++node.resources_revision;
    });
  }

  // Replaces the whole list instead of adding to it. The argument is taken by value, so a test can
  // pass its vector and still compare against it afterwards.
  static void pin(std::vector<Resource> resources) {
    node_state().with([&](NodeState& node) {
      node.resources = std::move(resources);
      ++node.resources_revision;
    });
  }

  web::HttpReply get(std::string_view path) { return get_route(routes_, path); }

 private:
  std::vector<Resource> saved_;
  std::vector<web::Route> routes_;
};

// The expected text is written out by hand here, so a change in the key order, the names or the
// escaping shows up even if the record writer and the route change together.
TEST_F(StateReplies, PinnedResourcesKeepTheirExactText) {
  EXPECT_EQ(get("/api/get_pinned_resources").body_text(), "[]");

  Resource first;
  first.status = ResourceStatus::Seeding;
  first.category = ResourceCategory::Dataset;
  first.download_progress = "42.50%";
  first.downloaded_bytes = 123;
  first.uploaded_bytes = 18446744073709551615u;
  first.namespace_ = "acme";
  first.name = "corpus \"q\"";
  first.varnholt_id = "vid-1";
  first.torrent = "magnet:?xt=urn:btih:00";
  first.torrent_id = 7;
  first.size = 1024;
  first.time_published = -5;
  first.tags = {"gguf", "ünï"};
  first.is_dataset = true;
  first.should_pause = true;
  // The second record is left as constructed, which fixes the defaults too: Pending, Model,
  // "0.00%", zeros, empty texts and no flag set.
  pin({first, Resource{}});
  const web::HttpReply reply = get("/api/get_pinned_resources");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.headers.empty()) << "a text reply carries no Content-Type";
  EXPECT_EQ(reply.body_text(),
            R"([{"status":"Seeding","category":"Dataset","download_progress":"42.50%","downloaded_bytes":123,)"
            R"("uploaded_bytes":18446744073709551615,"namespace":"acme","name":"corpus \"q\"","varnholt_id":"vid-1",)"
            R"("torrent":"magnet:?xt=urn:btih:00","torrent_id":7,"size":1024,"time_published":-5,"tags":["gguf","ünï"],)"
            R"("is_model":false,"is_code":false,"is_dataset":true,"is_paper":false,"is_text_generation":false,)"
            R"("should_delete":false,"should_pause":true,"should_unpause":false},)"
            R"({"status":"Pending","category":"Model","download_progress":"0.00%","downloaded_bytes":0,)"
            R"("uploaded_bytes":0,"namespace":"","name":"","varnholt_id":"","torrent":"","torrent_id":0,"size":0,)"
            R"("time_published":0,"tags":[],"is_model":false,"is_code":false,"is_dataset":false,"is_paper":false,)"
            R"("is_text_generation":false,"should_delete":false,"should_pause":false,"should_unpause":false}])");
}

TEST_F(StateReplies, ManyResourcesGiveTheWritersBytes) {
  const std::vector<Resource> resources = varied_resources(10000);
  std::string expected;
  append_json(expected, resources);
  pin(resources);
  const web::HttpReply reply = get("/api/get_pinned_resources");
  EXPECT_EQ(reply.status, 200u);
  // A differing length ends the test here. The next check compares inside EXPECT_TRUE, since
  // EXPECT_EQ would print two texts of several megabytes on a mismatch.
  ASSERT_EQ(reply.body_text().size(), expected.size());
  EXPECT_TRUE(reply.body_text() == expected) << "the reply differs from the list's own JSON text";
  // The comparison above uses the project's own writer on both sides, so a mistake they share
  // would pass it. A separate parser confirms that the text is valid JSON, including its control
  // characters and UTF-8.
  EXPECT_TRUE(nlohmann::json::accept(reply.body_text()));

  std::vector<Resource> offered;
  for (const Resource& r : resources) {
    if (chat::is_offered_model(r)) offered.push_back(r);
  }
  // With no offered model in the list, the filtered checks below would compare empty with empty
  // and prove nothing.
  ASSERT_FALSE(offered.empty());
  // With the room made beforehand, and with none so that every buffer grows while copying.
  for (const std::size_t room : {resources.size(), std::size_t{0}}) {
    ResourceListCopy all = ResourceListCopy::with_room_for(room);
    all.take(resources);
    // Turning the copy back into records shows that no field was lost or shifted between
    // neighbours; the text check after it covers the copy's own writing path.
    EXPECT_EQ(all.resources(), resources) << room;
    std::string text;
    all.append_json(text);
    EXPECT_TRUE(text == expected) << room;
    ResourceListCopy models = ResourceListCopy::with_room_for(room);
    // The room is that of the whole list although the filter takes fewer records, so the size must
    // count what was taken and not what was reserved.
    models.take(resources, chat::is_offered_model);
    EXPECT_EQ(models.size(), offered.size());
    EXPECT_EQ(models.resources(), offered);
  }
}

TEST_F(StateReplies, LookupsWriteTheFirstMatchOrAnswer500) {
  std::vector<Resource> resources = varied_resources(50);
  // Records 10 and 30 share the id, namespace and name but differ in their random fields, so the
  // text of the reply tells which one was found. Record 20 shares only the namespace, so a lookup
  // that ignored the name would return record 10 for it.
  resources[10].varnholt_id = "twice";
  resources[10].namespace_ = "acme";
  resources[10].name = "model";
  resources[30].varnholt_id = "twice";
  resources[30].namespace_ = "acme";
  resources[30].name = "model";
  resources[20].namespace_ = "acme";
  resources[20].name = "other";
  pin(resources);
  const auto text_of = [](const Resource& r) {
    std::string text;
    resource_to_json(text, r);
    return text;
  };
  EXPECT_EQ(get("/api/get_resource/twice").body, text_of(resources[10]));
  EXPECT_EQ(get("/api/get_resource/vid-3").body, text_of(resources[3]));
  EXPECT_EQ(get("/api/get_resource_by_name/acme/model").body, text_of(resources[10]));
  EXPECT_EQ(get("/api/get_resource_by_name/acme/other").body, text_of(resources[20]));
  // These differ from a pinned record by letter case, by the name, and by one missing letter of
  // the namespace, so a lookup that folds case or matches prefixes fails here.
  for (const char* path : {"/api/get_resource/TWICE", "/api/get_resource_by_name/acme/nothing",
                           "/api/get_resource_by_name/acm/model"}) {
    const web::HttpReply reply = get(path);
    EXPECT_EQ(reply.status, 500u) << path;
    EXPECT_TRUE(reply.body.empty()) << path;
  }
}

TEST_F(StateReplies, ChatStateOffersTheSameModels) {
  const std::vector<Resource> resources = varied_resources(2000);
  std::vector<Resource> offered;
  for (const Resource& r : resources) {
    if (chat::is_offered_model(r)) offered.push_back(r);
  }
  pin(resources);
  // The chat part is read from the live AppState, which this fixture does not replace, so the
  // expected text is built from whatever it holds at the time.
  const ChatState chat = app_state().with([](const AppState& app) { return app.chat; });
  std::string expected;
  // The writer gets a list filtered by hand, while the route has to filter the pinned list itself;
  // equal bytes mean the same models in the same order.
  chat::append_chat_state_reply(expected, offered, chat);
  EXPECT_EQ(get("/api/get_chat_state").body, expected);
}

// The pinned-resources text and the service's walks of the list against what changes it: the whole
// NodeState is put back after each test, and the figures of the default handle (which stands for
// one torrent here) are forgotten.
class ResourceChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    // Passes and ticks also change the handles and the statistics, so the whole state is swapped
    // for a fresh one, not just the list.
    saved_ = node_state().with([](NodeState& node) { return std::exchange(node, NodeState{}); });
    routes_ = app::route_table();
    lt::settings_pack settings;
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide. With the discovery services turned off below, the session looks for no peers by
    // itself.
    settings.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    settings.set_bool(lt::settings_pack::enable_dht, false);
    settings.set_bool(lt::settings_pack::enable_lsd, false);
    settings.set_bool(lt::settings_pack::enable_upnp, false);
    settings.set_bool(lt::settings_pack::enable_natpmp, false);
    context_.session = std::make_shared<lt::session>(lt::session_params(settings));
    context_.runtime = threads_.get_executor();
    // Nothing listens there: a completion report fails at once.
    context_.hub.base_url = "http://127.0.0.1:9";
  }
  void TearDown() override {
    // The order matters: calls in flight get up to 10 seconds to end, the pool is joined, and only
    // then are the figures dropped and the old state put back. Work finishing later would
    // otherwise write into the restored state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (platform::http_calls_in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    threads_.join();
    torrent_figures().forget(lt::torrent_handle{});
    node_state().with([this](NodeState& node) { node = std::move(saved_); });
  }

  web::HttpReply get(std::string_view path) { return get_route(routes_, path); }

  // Writes the list afresh under the lock, as the reference that a kept reply text is held
  // against.
  static std::string list_text() {
    std::string text;
    node_state().with([&](const NodeState& node) { append_json(text, node.resources); });
    return text;
  }

  // Declared before the context that holds its executor: members are destroyed in reverse order,
  // so the pool outlives the context.
  boost::asio::thread_pool threads_{1};
  ServiceContext context_;

 private:
  NodeState saved_;
  std::vector<web::Route> routes_;
};

Resource record(std::string varnholt_id, ResourceStatus status, std::string progress) {
  Resource r;
  // The id is copied here and moved into the name two lines below. With these swapped, the id
  // would be taken from a string already moved from.
  r.varnholt_id = varnholt_id;
  r.namespace_ = "ns";
  r.name = std::move(varnholt_id);
  r.status = status;
  r.download_progress = std::move(progress);
  return r;
}

TorrentFigures figures(std::uint64_t done, std::uint64_t wanted, std::uint64_t uploaded) {
  // `done` serves as both the verified and the wanted bytes. With `wanted` at 0 the torrent counts
  // as having no metadata yet, so figures(0, 0, 0) stands for one that has just been added.
  return TorrentFigures{.verified = done, .uploaded = uploaded, .wanted_done = done, .wanted = wanted,
                        .has_metadata = wanted > 0};
}

TEST_F(ResourceChanges, ThePinnedListReplyFollowsEveryChangeAndIsKeptWhileNothingChanges) {
  node_state().with([](NodeState& node) {
    node.resources = {record("down", ResourceStatus::Downloading, "0.00%"),
                      record("seed", ResourceStatus::Seeding, "100.00%"),
                      record("idle", ResourceStatus::Downloading, "0.00%")};
    node.torrent_handles.emplace("down", lt::torrent_handle{});
    ++node.resources_revision;
  });
  torrent_figures().update(lt::torrent_handle{}, figures(0, 0, 0));
  // Settles the starting state, so that the first change below is measured against a list the
  // service has already seen.
  run_service_pass(context_);

  struct Change {
    std::string name;
    std::function<void()> make;
  };
  // The steps build on each other and must keep this order: a request only sets something for the
  // pass after it to take, and the byte counters rise only because peers took bytes one step
  // earlier.
  const std::vector<Change> changes{
      {"the engine reports progress",
       [&] {
         torrent_figures().update(lt::torrent_handle{}, figures(50, 200, 0));
         run_service_pass(context_);
       }},
      {"the download completes",
       [&] {
         torrent_figures().update(lt::torrent_handle{}, figures(200, 200, 0));
         run_service_pass(context_);
       }},
      {"a pause request", [&] { get("/api/node_pause_resource/seed"); }},
      {"the pass takes the pause request", [&] { run_service_pass(context_); }},
      {"a resume request", [&] { get("/api/node_unpause_resource/seed"); }},
      {"the pass takes the resume request", [&] { run_service_pass(context_); }},
      {"the engine's torrent is stored for a record",
       [&] {
         node_state().with([](NodeState& node) { store_added_torrent(node, "seed", lt::torrent_handle{}, 99); });
       }},
      {"peers took bytes", [&] { torrent_figures().update(lt::torrent_handle{}, figures(200, 200, 4096)); }},
      {"the analytics raise the byte counters", [&] { analytics_tick(1); }},
      {"a delete request", [&] { get("/api/node_delete_resource/idle"); }},
      {"the pass drops the deleted record", [&] { run_service_pass(context_); }},
  };
  // Changes to the figures alone show in the list only once the pass or the analytics read them.
  const std::vector<std::string> figures_only = {"peers took bytes"};

  auto shown = get("/api/get_pinned_resources").shared_body;
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, list_text());
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // A copy of the text and not of the pointer, so the comparison below stays valid even if the
    // old buffer were reused.
    const std::string before = *shown;
    change.make();
    shown = get("/api/get_pinned_resources").shared_body;
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, list_text());
    if (std::ranges::find(figures_only, change.name) == figures_only.end()) {
      EXPECT_NE(*shown, before);
    }
    // Unchanged, the next replies send the very same text.
    EXPECT_EQ(get("/api/get_pinned_resources").shared_body, shown);
  }

  const auto last = node_state().with([](const NodeState& node) { return node.resources; });
  // "idle" is gone, which leaves "down" at 0 and "seed" at 1. Both now hold the default handle and
  // read the same figures, hence 4096 uploaded bytes for each.
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].status, ResourceStatus::Seeding);
  EXPECT_EQ(last[0].download_progress, "100.00%");
  EXPECT_EQ(last[0].uploaded_bytes, 4096u);
  EXPECT_EQ(last[1].torrent_id, 99u);
  EXPECT_EQ(last[1].uploaded_bytes, 4096u);
  EXPECT_FALSE(last[1].should_pause);
  EXPECT_FALSE(last[1].should_unpause);

  // Passes and ticks with nothing new leave the kept text as it is.
  run_service_pass(context_);
  analytics_tick(2);
  EXPECT_EQ(get("/api/get_pinned_resources").shared_body, shown);
}

TEST_F(ResourceChanges, APassWithNothingNewVisitsNoRecord) {
  std::vector<Resource> many;
  for (int i = 0; i < 1000; ++i) many.push_back(record("r" + std::to_string(i), ResourceStatus::Seeding, "100.00%"));
  many.push_back(record("down", ResourceStatus::Downloading, "0.00%"));
  node_state().with([&](NodeState& node) {
    node.resources = std::move(many);
    node.torrent_handles.emplace("down", lt::torrent_handle{});
    ++node.resources_revision;
  });
  const auto visited = [&] { return context_.resources_visited; };

  // A pass that changed the list walks it once more (the change may leave work for it); then the
  // passes walk nothing until something changes again.
  struct Step {
    std::string name;
    std::function<void()> before_pass;
    int walks;
  };
  // `walks` counts full walks over five passes. For "progress", the first pass walks and changes
  // the text, the second walks once more and finds nothing, and the other three skip: 2 walks of
  // 1001 records, or 2002 visits.
  const std::vector<Step> steps{
      {"the first pass", [] {}, 1},
      {"nothing new", [] {}, 0},
      {"the engine's first report, which changes no text", [] { torrent_figures().update(lt::torrent_handle{}, figures(0, 100, 0)); }, 1},
      {"a report that changes no figure", [] { torrent_figures().update(lt::torrent_handle{}, figures(0, 100, 0)); },
       0},
      {"progress", [] { torrent_figures().update(lt::torrent_handle{}, figures(10, 100, 0)); }, 2},
      {"a pause request", [&] { get("/api/node_pause_resource/r7"); }, 2},
      {"a request for a record that is not pinned", [&] { get("/api/node_pause_resource/none"); }, 0},
      {"a state reply", [&] { get("/api/get_pinned_resources"); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before_pass();
    const std::uint64_t before = visited();
    for (int i = 0; i < 5; ++i) run_service_pass(context_);
    EXPECT_EQ(visited() - before, static_cast<std::uint64_t>(step.walks) * 1001);
  }
  const auto list = node_state().with([](const NodeState& node) { return node.resources; });
  // 10 of 100 wanted bytes. Record r7 sits at index 7 because the records were added in order, and
  // its request flag is cleared once the status is Paused.
  EXPECT_EQ(list.back().download_progress, "10.00%");
  EXPECT_FALSE(list[7].should_pause);
  EXPECT_EQ(list[7].status, ResourceStatus::Paused);
}

TEST_F(ResourceChanges, ADownloadWhoseSavedTextIsCompleteSeedsOnTheEnginesFirstReport) {
  node_state().with([](NodeState& node) {
    node.resources = {record("restored", ResourceStatus::Downloading, "100.00%")};
    node.torrent_handles.emplace("restored", lt::torrent_handle{});
    ++node.resources_revision;
  });
  run_service_pass(context_);
  const auto before = get("/api/get_pinned_resources").shared_body;
  // 300 of 300 gives the text the record already has, so a pass that acted only on a changed
  // progress text would leave it Downloading.
  torrent_figures().update(lt::torrent_handle{}, figures(300, 300, 0));
  run_service_pass(context_);
  const auto list = node_state().with([](const NodeState& node) { return node.resources; });
  EXPECT_EQ(list[0].status, ResourceStatus::Seeding);
  EXPECT_EQ(list[0].download_progress, "100.00%");
  const auto after = get("/api/get_pinned_resources").shared_body;
  EXPECT_NE(*after, *before);
  EXPECT_EQ(*after, list_text());
}

TEST_F(ResourceChanges, AnAnalyticsTickWithNothingNewRepeatsTheHeldBytesWithoutAWalk) {
  node_state().with([](NodeState& node) {
    node.resources = {record("t", ResourceStatus::Downloading, "0.00%")};
    node.torrent_handles.emplace("t", lt::torrent_handle{});
    ++node.resources_revision;
  });
  torrent_figures().update(lt::torrent_handle{}, figures(300, 1000, 40));
  // Starts empty and is handed to each tick, which is how one tick knows what the one before it
  // saw.
  std::optional<AnalyticsSeen> seen;
  analytics_tick(1, seen);
  analytics_tick(2, seen);
  // Against the rules, a change that leaves the revision alone: only a walk would see it.
  node_state().with([](NodeState& node) { node.resources[0].downloaded_bytes = 0; });
  analytics_tick(3, seen);
  torrent_figures().update(lt::torrent_handle{}, figures(500, 1000, 40));
  analytics_tick(4, seen);
  analytics_tick(5, seen);

  const NodeStats stats = node_state().with([](const NodeState& node) { return node.node_stats; });
  // Storage repeats the held bytes at each tick, while the bandwidths hold only the growth since
  // the last count. Tick 4 shows 500 and not 200 because the record's counter was set to 0 before
  // tick 3, and 500 - 0 is counted.
  EXPECT_EQ(stats.storage_used, (std::vector<StatSample>{{1, 300}, {2, 300}, {3, 300}, {4, 500}, {5, 500}}));
  EXPECT_EQ(stats.download_bandwidth, (std::vector<StatSample>{{1, 300}, {2, 0}, {3, 0}, {4, 500}, {5, 0}}))
      << "a walk at tick 3 would have counted the 300 bytes again there";
  EXPECT_EQ(stats.upload_bandwidth, (std::vector<StatSample>{{1, 40}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}));
}

TEST_F(ResourceChanges, AnIdleServiceRunsItsPassOnARequestAndAPollingOneKeepsItsPeriod) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  node_state().with([](NodeState& node) {
    node.resources = {record("x", ResourceStatus::Seeding, "100.00%")};
    ++node.resources_revision;
  });
  // The wait for the next pass runs on a thread of its own; it gives `seen()` as the wait ends.
  // One that nothing ends would last the hour the DHT state is due in: after a minute the test
  // fails and wakes it.
  const auto next_pass = [&](std::function<bool()> seen = [] { return true; }) {
    // The future of std::async blocks in its destructor until the thread ends, so a wait that
    // nothing wakes would hang the test on leaving the scope. `ended` therefore wakes the service
    // before it reports failure.
    return std::async(std::launch::async, [this, seen = std::move(seen)] {
      wait_for_next_pass(context_);
      return std::pair{seen(), Clock::now()};
    });
  };
  const auto ended = [](std::future<std::pair<bool, Clock::time_point>>& pass) {
    if (pass.wait_for(60s) == std::future_status::ready) return true;
    wake_torrent_service();
    return false;
  };
  context_.dht_state_file = "dht.dat";
  context_.dht_save_period = 1h;
  context_.dht_saved_at = Clock::now();
  // Whatever earlier requests left pending is taken first.
  wake_torrent_service();
  auto pending = next_pass();
  EXPECT_TRUE(ended(pending)) << "a pending wake did not end the wait";

  context_.keep_period = false;
  // Atomic because the waiting thread reads it while the test's thread sets it.
  std::atomic<bool> requested = false;
  auto on_request = next_pass([&] { return requested.load(); });
  // The pass is meant to be waiting by then; if it is not yet, the request is taken as pending.
  std::this_thread::sleep_for(100ms);
  // Set before the request is sent, so a wait ended by the request sees true and one that ended
  // too early sees false.
  requested = true;
  get("/api/node_pause_resource/x");
  ASSERT_TRUE(ended(on_request)) << "the request did not wake the idle service";
  EXPECT_TRUE(on_request.get().first) << "the idle service woke before the request";

  // An idle service sleeps until the DHT state is due to be saved.
  context_.dht_save_period = 1s;
  context_.dht_saved_at = Clock::now();
  const auto due = context_.dht_saved_at + context_.dht_save_period;
  get("/api/node_pause_resource/not-pinned");
  // If the request for the unpinned record had left a wake pending, this wait would end at once
  // and the time taken would lie before `due`.
  auto until_due = next_pass();
  ASSERT_TRUE(ended(until_due)) << "the DHT state's turn did not end the wait";
  EXPECT_GE(until_due.get().second, due) << "a request that changed nothing woke the service";

  // Without torrents to poll, a pass that changed the list keeps the period for the one after it.
  run_service_pass(context_);  // takes the pause request
  get("/api/node_unpause_resource/x");
  run_service_pass(context_);
  EXPECT_TRUE(context_.keep_period);
  // This pass finds nothing to change and no torrent to poll, so it lets the period go and the
  // service may sleep again.
  run_service_pass(context_);
  EXPECT_FALSE(context_.keep_period);

  // A pending wake does not cut the period short. A lower bound only: a slow machine lengthens
  // the sleep, never shortens it.
  context_.keep_period = true;
  wake_torrent_service();
  // Taken before the waiting thread starts, so the measured time includes its start-up and can
  // only come out longer than the sleep itself.
  const auto polling_since = Clock::now();
  auto polled = next_pass();
  ASSERT_TRUE(ended(polled));
  EXPECT_GE(polled.get().second - polling_since, 90ms) << "torrents to poll keep the pass period";
}

}  // namespace
}  // namespace velk::node

/*
 * Checks analytics_tick, which appends one timed sample to the storage, download and upload series
 * in NodeState and raises the byte counters of the pinned resources. The first tests set NodeState
 * by hand and need no engine. The later ones run a real libtorrent session on loopback: it reports
 * state updates, an AlertPump carries them into torrent_figures(), and the tick reads them from
 * there. A test therefore pins its resources, waits until the reported figures are current, ticks,
 * and compares copies of the state. The state is process-wide, so the base fixture saves and
 * restores it around each test.
 */
#include <utility>  // before Asio, which g++ 12 otherwise trips over

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/node_state.h"
#include "core/records.h"
#include "node/analytics.h"
#include "node/torrent_alerts.h"

namespace velk::node {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

constexpr int kPieceSize = 16 * 1024;
constexpr int kPieces = 20;
// A whole number of pieces, 16384 * 20 = 327680 bytes, so there is no short last piece and n
// intact pieces are exactly n * 16384 bytes.
constexpr std::uint64_t kTorrentSize = std::uint64_t{kPieceSize} * kPieces;

// The whole NodeState comes back after each test: other tests of this binary expect the
// process-wide state as start-up leaves it.
class NodeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to come before the clearing, or TearDown would put back emptied fields. Only
    // the three fields these tests fill are cleared; the others keep their values.
    saved_ = node_state().with([](const NodeState& node) { return node; });
    node_state().with([](NodeState& node) {
      node.resources.clear();
      node.torrent_handles.clear();
      node.node_stats = {};
    });
  }
  void TearDown() override {
    node_state().with([this](NodeState& node) { node = saved_; });
  }

  // Returns a copy, so expectations work on a snapshot that a later tick does not change. A test
  // that wants newer samples has to call it again.
  static NodeStats stats() {
    return node_state().with([](const NodeState& node) { return node.node_stats; });
  }
  static std::vector<Resource> resources() {
    return node_state().with([](const NodeState& node) { return node.resources; });
  }

 private:
  // Holds copies of the torrent handles too, not just of the plain figures.
  NodeState saved_;
};

// The two byte counts are the counters as saved earlier. Left at 0 they describe a resource for
// which nothing has been counted yet.
Resource resource(std::string varnholt_id, ResourceStatus status, std::uint64_t downloaded = 0,
                  std::uint64_t uploaded = 0) {
  Resource r;
  r.varnholt_id = std::move(varnholt_id);
  // Reads the member because the parameter was moved from on the line before.
  r.name = r.varnholt_id;
  r.status = status;
  r.downloaded_bytes = downloaded;
  r.uploaded_bytes = uploaded;
  return r;
}

// A bare braced list cannot be an operand of EXPECT_EQ. This turns it into a vector, and its
// parentheses keep the commas from splitting the macro's arguments.
std::vector<StatSample> samples(std::initializer_list<StatSample> list) { return list; }

using AnalyticsWithoutTorrents = NodeStateTest;

// A tick with nothing to measure still writes a 0, so the series have no gaps in time. The two
// node counts stay empty because the hub heartbeat fills them, not this tick.
TEST_F(AnalyticsWithoutTorrents, EveryTickAppendsZeroToEachSeriesWhenNothingIsPinned) {
  analytics_tick(1000);
  analytics_tick(2001);
  analytics_tick(3002);
  const NodeStats after = stats();
  const auto expected = samples({{1000, 0}, {2001, 0}, {3002, 0}});
  EXPECT_EQ(after.storage_used, expected);
  EXPECT_EQ(after.download_bandwidth, expected);
  EXPECT_EQ(after.upload_bandwidth, expected);
  EXPECT_TRUE(after.total_nodes.empty());
  EXPECT_TRUE(after.online_nodes.empty());
}

// Covers two ways to lack a handle: no entry in the map at all, and an entry whose handle is
// invalid. In both, the saved counters must not leak into the samples: 500 + 900 saved bytes still
// give a download sample of 0.
TEST_F(AnalyticsWithoutTorrents, ResourcesWithoutAUsableHandleContributeNothingAndKeepTheirCounters) {
  node_state().with([](NodeState& node) {
    node.resources = {resource("never-added", ResourceStatus::Downloading, 500, 700),
                      resource("gone", ResourceStatus::Seeding, 900, 1100)};
    // A default handle stands for a torrent that left the session: asking it for statistics throws.
    node.torrent_handles.emplace("gone", lt::torrent_handle{});
  });
  // Taken before the tick so that the whole records can be compared afterwards, not just their
  // counters.
  const auto before = resources();
  analytics_tick(42);
  const NodeStats after = stats();
  EXPECT_EQ(after.storage_used, samples({{42, 0}}));
  EXPECT_EQ(after.download_bandwidth, samples({{42, 0}}));
  EXPECT_EQ(after.upload_bandwidth, samples({{42, 0}}));
  EXPECT_EQ(resources(), before);
}

TEST_F(AnalyticsWithoutTorrents, EachSeriesKeepsTheNewest120SamplesInTimeOrder) {
  struct Case {
    std::size_t before;
    // With n samples before the tick there are n + 1 after it, and the oldest go until 120 are
    // left. For n = 150 that is 151 samples, 31 dropped, so time 32 comes first; for n = 119
    // nothing is dropped and time 1 stays.
    std::uint64_t first_time_after;
  };
  // Times 1..n before the tick; the tick adds time n + 1.
  for (const Case c : {Case{119, 1}, Case{120, 2}, Case{150, 32}}) {
    SCOPED_TRACE("samples before the tick: " + std::to_string(c.before));
    node_state().with([&](NodeState& node) {
      std::vector<StatSample> series;
      // The value is ten times the time, so the check of the front sample also shows that a time
      // and its value are dropped together.
      for (std::uint64_t t = 1; t <= c.before; ++t) series.push_back({t, t * 10});
      node.node_stats.storage_used = series;
      node.node_stats.download_bandwidth = series;
      node.node_stats.upload_bandwidth = series;
    });
    const std::uint64_t now = c.before + 1;
    analytics_tick(now);
    const NodeStats after = stats();
    for (const auto* series : {&after.storage_used, &after.download_bandwidth, &after.upload_bandwidth}) {
      // Fatal on a wrong size, because front() and back() on an empty series would be undefined.
      ASSERT_EQ(series->size(), std::min<std::size_t>(c.before + 1, kTransferSamplesKept));
      EXPECT_EQ(series->front(), (StatSample{c.first_time_after, c.first_time_after * 10}));
      EXPECT_EQ(series->back(), (StatSample{now, 0}));
      for (std::size_t i = 1; i < series->size(); ++i) EXPECT_EQ((*series)[i].time_ms, (*series)[i - 1].time_ms + 1);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Against the real engine: a session seeding a small torrent made from a local file.


lt::settings_pack loopback_settings() {
  lt::settings_pack pack;
  // Port 0 lets the system pick a free port, so two sessions can run side by side. A peer learns
  // the real one from listen_port().
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  // With discovery and port mapping off, the sessions find no peers by themselves; a connection
  // comes about only through connect_peer.
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
  // All clients here share one loopback address, and without this setting the engine would refuse
  // a further connection from an address it is already connected to.
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // State updates (status) feed the figures the analytics read.
  pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::status)));
  return pack;
}

// Writes `content` as the single file of a new torrent and gives the torrent's description.
std::shared_ptr<const lt::torrent_info> make_torrent(const fs::path& dir, const std::string& content) {
  {
    // The inner block closes the stream, so the bytes are on file before add_files reads the size
    // and set_piece_hashes reads the content.
    std::ofstream out(dir / "payload.bin", std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  lt::file_storage files;
  lt::add_files(files, (dir / "payload.bin").string());
  lt::create_torrent maker(files, kPieceSize, lt::create_torrent::v1_only);
  // Takes the parent directory, since the file storage holds paths relative to it. The hashes must
  // be in place before generate() is called below.
  lt::set_piece_hashes(maker, dir.string());
  std::vector<char> encoded;
  lt::bencode(std::back_inserter(encoded), maker.generate());
  return std::make_shared<const lt::torrent_info>(encoded, lt::from_span);
}

std::string pattern_bytes() {
  std::string content(kTorrentSize, '\0');
  // Gives values from 0 to 250 without randomness, so a run can be repeated. The i / 977 term
  // shifts the pattern, which would otherwise repeat after 251 bytes: i = 977 gives (6839 + 1) %
  // 251 = 63.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 977) % 251);
  return content;
}

// Polls about every 20 ms and returns false on timeout instead of failing, so callers wrap it in
// an assertion with their own message.
bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

// True once the engine has finished checking the files: seeding if all pieces are there,
// downloading if some are missing. The checking states before that give false.
bool checked(const lt::torrent_handle& handle) {
  const auto state = handle.status({}).state;
  return state == lt::torrent_status::seeding || state == lt::torrent_status::downloading;
}

// A torrent of 20 pieces whose file on disk holds only the first `good_pieces` intact, added to
// its own session and checked, as after a restart with files that are partly there.
class AnalyticsWithATorrent : public NodeStateTest {
 protected:
  void add_torrent(int good_pieces) {
    std::string content = pattern_bytes();
    info_ = make_torrent(seed_dir_.path(), content);
    // The hashes were made from the intact content above. XOR with a nonzero value changes each
    // byte from here on, so those pieces fail their hash while the file keeps its size. With 8
    // good pieces the damage starts at byte 131072.
    for (std::size_t i = std::size_t{kPieceSize} * good_pieces; i < content.size(); ++i) content[i] ^= 0x5a;
    std::ofstream(seed_dir_.path() / "payload.bin", std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));

    lt::add_torrent_params params;
    // The parameters want a pointer to a mutable description and info_ points to a const one, so a
    // copy is handed over.
    params.ti = std::make_shared<lt::torrent_info>(*info_);
    params.save_path = seed_dir_.path().string();
    handle_ = seeder_->add_torrent(params);
    const std::int64_t intact = std::int64_t{kPieceSize} * good_pieces;
    // Waits for the state and the byte count together, so a test starts from figures that already
    // show the intact pieces.
    ASSERT_TRUE(wait_for([&] { return checked(handle_) && handle_.status({}).total_done == intact; }))
        << "the engine never found the " << good_pieces << " intact pieces";
  }

  // Replaces the whole resource list. The emplace does nothing when "t" is already present, so a
  // test may pin repeatedly and keep the same handle.
  void pin(std::vector<Resource> list) {
    node_state().with([&](NodeState& node) {
      node.resources = std::move(list);
      node.torrent_handles.emplace("t", handle_);
    });
  }

  void TearDown() override {
    NodeStateTest::TearDown();  // drops the handles before the session goes
    pump_->stop_listening();
  }

  // The analytics read what the engine last reported: ask for a report, as the service's passes
  // do, and wait until its figures are the engine's figures now.
  void tick(std::uint64_t t) {
    // The target is read once, before the loop, so the torrent must be at rest while this runs.
    // The request is repeated inside the loop because a report arrives asynchronously, after the
    // call returns.
    const TorrentFigures now = figures_from(handle_.status({}));
    ASSERT_TRUE(wait_for([&] {
      seeder_->post_torrent_updates({});
      return torrent_figures().find(handle_) == now;
    })) << "the engine's state updates never carried its current figures";
    analytics_tick(t);
  }

  // Order matters: the pump is started with the session and the thread pool, so both are declared
  // before it. Destruction runs in reverse, and the directory goes last.
  TempDir seed_dir_;
  std::shared_ptr<lt::session> seeder_ = std::make_shared<lt::session>(lt::session_params(loopback_settings()));
  boost::asio::thread_pool pump_thread_{1};
  std::shared_ptr<AlertPump> pump_ = AlertPump::start(pump_thread_.get_executor(), seeder_);
  std::shared_ptr<const lt::torrent_info> info_;
  lt::torrent_handle handle_;
};

struct TickCase {
  std::string name;
  std::vector<Resource> before;
  // Expected values of the one sample per series, summed over all records of the case.
  std::uint64_t storage, down, up;
  // Entry i belongs to record i of before, so the lengths must match.
  std::vector<std::uint64_t> downloaded_after;
  std::vector<std::uint64_t> uploaded_after;
};

// A counter rises to the engine's figure but does not fall, and the rise is what a downloading
// record adds to the bandwidth. With 2 of 8 held pieces already saved, 6 * 16384 = 98304 bytes
// count. Storage takes the full 8 pieces whatever was saved.
TEST_F(AnalyticsWithATorrent, CountersAreHighWaterMarksOverTheVerifiedBytes) {
  constexpr std::uint64_t kHeld = 8 * kPieceSize;  // 40 % of the torrent
  add_torrent(8);
  using S = ResourceStatus;
  // When two records share the torrent, the gains add up: 8 pieces for the fresh one and 7 for the
  // one with a piece saved, 15 * 16384 = 245760 bytes.
  const std::vector<TickCase> cases{
      {"a fresh download counts every verified byte",
       {resource("t", S::Downloading)}, kHeld, kHeld, 0, {kHeld}, {0}},
      {"saved counters above the engine's figures (files being checked after a restart) add nothing",
       {resource("t", S::Downloading, kTorrentSize, 5000)}, kHeld, 0, 0, {kTorrentSize}, {5000}},
      {"only progress beyond the saved counter counts",
       {resource("t", S::Downloading, 2 * kPieceSize)}, kHeld, 6 * kPieceSize, 0, {kHeld}, {0}},
      {"progress while not downloading is held but not counted as download",
       {resource("t", S::Seeding), resource("t", S::Paused, 100), resource("t", S::Pending)},
       3 * kHeld, 0, 0, {0, 100, 0}, {0, 0, 0}},
      {"two records of one torrent each count it",
       {resource("t", S::Downloading), resource("t", S::Downloading, kPieceSize)},
       2 * kHeld, 2 * kHeld - kPieceSize, 0, {kHeld, kHeld}, {0, 0}},
      {"a record without a handle is skipped beside one with",
       {resource("other", S::Downloading, 3), resource("t", S::Downloading)},
       kHeld, kHeld, 0, {3, kHeld}, {0, 0}},
  };
  std::uint64_t now = 1'700'000'000'000;
  for (const TickCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the series so that each case expects exactly one sample.
    node_state().with([](NodeState& node) { node.node_stats = {}; });
    pin(c.before);
    tick(++now);
    const NodeStats after = stats();
    EXPECT_EQ(after.storage_used, samples({{now, c.storage}}));
    EXPECT_EQ(after.download_bandwidth, samples({{now, c.down}}));
    EXPECT_EQ(after.upload_bandwidth, samples({{now, c.up}}));
    const auto list = resources();
    ASSERT_EQ(list.size(), c.downloaded_after.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].downloaded_bytes, c.downloaded_after[i]) << "record " << i;
      EXPECT_EQ(list[i].uploaded_bytes, c.uploaded_after[i]) << "record " << i;
    }
  }
}

// While paused, the 8 pieces count as storage but the download counter stays at 0. The first tick
// after the switch therefore counts all 131072 bytes, and the next finds counter and figure equal.
TEST_F(AnalyticsWithATorrent, AResourceThatResumesDownloadingCountsItsGainAtOnceAndThenNothingTwice) {
  add_torrent(8);
  pin({resource("t", ResourceStatus::Paused)});
  tick(1);
  // Changes only the status, so the counter left by the first tick stays in force.
  node_state().with([](NodeState& node) { node.resources[0].status = ResourceStatus::Downloading; });
  tick(2);
  tick(3);
  EXPECT_EQ(stats().download_bandwidth, samples({{1, 0}, {2, 8 * kPieceSize}, {3, 0}}));
  EXPECT_EQ(stats().storage_used, samples({{1, 8 * kPieceSize}, {2, 8 * kPieceSize}, {3, 8 * kPieceSize}}));
}

// A second, real client on loopback that downloads the whole torrent from the seeding session.
void download_from(const lt::session& seeder, const lt::torrent_info& info) {
  // Declared before the session, so the session is destroyed first and its files are not removed
  // underneath it.
  TempDir dir;
  lt::session leecher{lt::session_params(loopback_settings())};
  lt::add_torrent_params params;
  params.ti = std::make_shared<lt::torrent_info>(info);
  params.save_path = dir.path().string();
  const lt::torrent_handle leech = leecher.add_torrent(params);
  // The peer must be named by hand, as discovery is off in both sessions.
  leech.connect_peer({lt::make_address_v4("127.0.0.1"), seeder.listen_port()});
  ASSERT_TRUE(wait_for([&] { return leech.status({}).state == lt::torrent_status::seeding; }))
      << "the download from the seeding session never completed";
}

TEST_F(AnalyticsWithATorrent, BytesSentToPeersCountInEveryStatusOnlyBeyondTheSavedFigureAndAcrossAPause) {
  // All 20 pieces are good, so nothing is damaged and the session can serve the whole torrent.
  add_torrent(kPieces);
  ASSERT_EQ(handle_.status({}).state, lt::torrent_status::seeding);
  // The engine folds sent bytes into its per-torrent figures about once a second.
  const auto uploaded_at_least = [&](std::uint64_t bytes) {
    return wait_for([&] { return handle_.status({}).all_time_upload >= static_cast<std::int64_t>(bytes); });
  };

  ASSERT_NO_FATAL_FAILURE(download_from(*seeder_, *info_));
  ASSERT_TRUE(uploaded_at_least(kTorrentSize));
  // Read back instead of assumed, since the wait above proves only a lower bound.
  const auto sent = static_cast<std::uint64_t>(handle_.status({}).all_time_upload);

  // The first record was saved before a restart with more than this run has sent so far.
  pin({resource("t", ResourceStatus::Seeding, kTorrentSize, sent + 1000), resource("t", ResourceStatus::Seeding)});
  // The engine's figure is 1000 below the first record's counter, so that record adds nothing; the
  // second starts at 0 and adds all of it. At time 11 neither has a gain.
  tick(10);
  tick(11);
  EXPECT_EQ(stats().upload_bandwidth, samples({{10, sent}, {11, 0}}));
  EXPECT_EQ(stats().download_bandwidth, samples({{10, 0}, {11, 0}}));
  auto list = resources();
  EXPECT_EQ(list[0].uploaded_bytes, sent + 1000);
  EXPECT_EQ(list[1].uploaded_bytes, sent);
  EXPECT_EQ(list[1].downloaded_bytes, 0u);

  // After a pause and a resume the torrent's figure goes on from where it was, so a second
  // peer's download counts in full (a per-resume figure would start again below the counters).
  handle_.pause();
  // Pausing is asynchronous. Without this wait the resume could come before the pause took effect.
  ASSERT_TRUE(wait_for([&] { return bool(handle_.status({}).flags & lt::torrent_flags::paused); }));
  handle_.resume();
  ASSERT_NO_FATAL_FAILURE(download_from(*seeder_, *info_));
  ASSERT_TRUE(uploaded_at_least(sent + kTorrentSize));
  const auto sent_again = static_cast<std::uint64_t>(handle_.status({}).all_time_upload) - sent;
  tick(12);
  // The first record is 1000 ahead and gains that much less. If both downloads sent 327680 bytes,
  // it gains 655360 - 328680 = 326680, the second gains 327680, and the sample is 654360.
  EXPECT_EQ(stats().upload_bandwidth.back(), (StatSample{12, (sent_again - 1000) + sent_again}));
  list = resources();
  // Both counters now equal the engine's total, so the earlier lead of the first record has been
  // used up.
  EXPECT_EQ(list[0].uploaded_bytes, sent + sent_again);
  EXPECT_EQ(list[1].uploaded_bytes, sent + sent_again);
}

}  // namespace
}  // namespace velk::node

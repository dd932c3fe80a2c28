/*
 * Takes torrents from a pinned resource to add parameters, into a real libtorrent session and,
 * through store_added_torrent, into NodeState. The store tests use a hand-built node, with a
 * session just where they need distinct handles. The DHT test passes state from one session to the
 * next through a file; it and the incoming-peer test watch loopback sockets to see what the
 * session really sends. Files live in a TempDir, and the one test that changes the environment
 * puts it back.
 */
#include <utility>  // before Asio, which g++ 12 otherwise trips over

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_status.hpp>

#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/node_state.h"
#include "node/add_task.h"
#include "node/torrent_fixture.h"
#include "node/torrent_session.h"
#include "support/temp_dir.h"

namespace velk::node {
namespace {

using namespace torrent_fixture;
using testing_support::TempDir;

TEST(TorrentSession, SecondAddOfTheSameContentIsAlreadyManagedAndTorrentsRunUnmanaged) {
  TempDir dir;
  PumpedSession pumped(dir.text() + "/resources");
  auto params = add_params_now(pinned("ns", "name", "v", unseeded_magnet('0')), dir.text() + "/resources");
  ASSERT_TRUE(params);
  auto first = pumped.add(*params);
  ASSERT_TRUE(first) << first.error();
  const lt::torrent_status status = first->status();
  // An auto-managed torrent can be paused and resumed by libtorrent's own queue. With both flags
  // clear it starts at once and keeps running until someone pauses it.
  EXPECT_FALSE(status.flags & lt::torrent_flags::paused);
  EXPECT_FALSE(status.flags & lt::torrent_flags::auto_managed);
  auto second = pumped.add(*params);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kAlreadyManaged);
  EXPECT_EQ(pumped.session().get_torrents().size(), 1u);
}

TEST(TorrentSession, StoredTorrentGoesToTheFirstResourceWithTheIdAndReplacesAnEarlierHandle) {
  TempDir dir;
  PumpedSession pumped(dir.text() + "/resources");
  std::vector<lt::torrent_handle> handles;
  for (const char first : {'0', '1'}) {
    auto params = add_params_now(pinned("ns", std::string(1, first), "v", unseeded_magnet(first)), dir.text());
    ASSERT_TRUE(params);
    auto handle = pumped.add(*params);
    ASSERT_TRUE(handle);
    handles.push_back(*handle);
  }
  NodeState node;
  node.resources = {pinned("a", "a", "other", ""), pinned("b", "b", "same", ""), pinned("c", "c", "same", "")};

  EXPECT_TRUE(store_added_torrent(node, "same", handles[0], 7));
  EXPECT_EQ(node.resources[0].torrent_id, 0u);
  EXPECT_EQ(node.resources[1].torrent_id, 7u);
  EXPECT_EQ(node.resources[2].torrent_id, 0u);
  ASSERT_EQ(node.torrent_handles.size(), 1u);
  EXPECT_EQ(node.torrent_handles.at("same"), handles[0]);

  EXPECT_TRUE(store_added_torrent(node, "same", handles[1], 8));
  EXPECT_EQ(node.resources[1].torrent_id, 8u);
  EXPECT_EQ(node.torrent_handles.at("same"), handles[1]);

  // The resource was deleted meanwhile: nothing is stored.
  EXPECT_FALSE(store_added_torrent(node, "SAME", handles[0], 9));
  // Ids are compared with regard to case, so "SAME" finds none of the three records, and the
  // refused store leaves the map and record 1 as the store of 8 left them.
  EXPECT_EQ(node.torrent_handles.size(), 1u);
  EXPECT_EQ(node.resources[1].torrent_id, 8u);
}

// A store finds its record without walking the list, from positions it keeps: changes the node
// makes to the list between two stores must not leave it storing on the wrong record.
TEST(TorrentSession, StoreAfterTheListChangedGoesToTheFirstResourceWithTheIdAsItIsNow) {
  struct Case {
    const char* change;
    std::function<void(std::vector<Resource>&)> apply;
    const char* id;
    int expected;  // the record that takes the torrent, -1 for none
  };
  // The list starts as a, b, c. Removing a moves c from position 2 to 1, so a position remembered
  // from before would lie past the end; putting a second c in front makes 0 the right answer
  // although the old record still exists at 3.
  const std::vector<Case> cases = {
      {"a record before it removed", [](auto& list) { list.erase(list.begin()); }, "c", 1},
      {"an earlier record takes its id", [](auto& list) { list[0].varnholt_id = "c"; }, "c", 0},
      {"a record with its id put first", [](auto& list) { list.insert(list.begin(), pinned("d", "d", "c", "")); },
       "c", 0},
      {"a record appended", [](auto& list) { list.push_back(pinned("d", "d", "d", "")); }, "d", 3},
      {"its record removed", [](auto& list) { list.pop_back(); }, "c", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    NodeState node;
    node.resources = {pinned("a", "a", "a", ""), pinned("b", "b", "b", ""), pinned("c", "c", "c", "")};
    // This store comes before the change so that positions are already kept when the list is
    // altered; without it each case would test no more than a first lookup. Torrent id 1 differs
    // from the 2 stored later.
    ASSERT_TRUE(store_added_torrent(node, "b", lt::torrent_handle{}, 1));
    c.apply(node.resources);
    ++node.resources_revision;
    const std::uint64_t revision = node.resources_revision;

    EXPECT_EQ(store_added_torrent(node, c.id, lt::torrent_handle{}, 2), c.expected >= 0);
    for (std::size_t i = 0; i < node.resources.size(); ++i) {
      // Comparing two truth values checks both ways: the expected record has 2 and no other does.
      // For -1 no index matches, so none may have it.
      EXPECT_EQ(node.resources[i].torrent_id == 2, static_cast<int>(i) == c.expected) << "record " << i;
    }
    EXPECT_EQ(node.resources_revision, revision + (c.expected >= 0 ? 1 : 0));
  }
}

TEST(TorrentSession, IdIsTheFirstEightBytesOfTheInfoHash) {
  lt::info_hash_t hashes;
  hashes.v1 = lt::sha1_hash("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14");
  // The first byte is the most significant: 01 02 up to 08 gives 0x0102030405060708, and the bytes
  // from 09 on play no part.
  EXPECT_EQ(torrent_id_of(hashes), 0x0102030405060708ULL);
  lt::info_hash_t v2_only;
  // With no v1 hash set, the id comes from the v2 hash. The constructor copies 32 bytes from the
  // pointer, so the zeros are written out in full.
  v2_only.v2 = lt::sha256_hash("\xff\xee\xdd\xcc\xbb\xaa\x99\x88\x77\x66\x55\x44\x33\x22\x11\x00"
                               "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00");
  EXPECT_EQ(torrent_id_of(v2_only), 0xffeeddccbbaa9988ULL);
}

TEST(TorrentSession, DhtStateIsSavedAndTheSavedNodesAreAskedFirstAtTheNextStart) {
  TempDir dir;
  const std::string state_file = dir.text() + "/state/velk/dht.dat";
  {
    auto session = make_torrent_session(loopback_session_options(dir.text() + "/resources", state_file));
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(fs::is_directory(dir.text() + "/resources"));
    ASSERT_TRUE(save_dht_state(**session, state_file));
  }
  const std::string saved = read_bytes(state_file);
  lt::error_code error;
  const lt::bdecode_node root = lt::bdecode(saved, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(root.dict_find_dict("dht state").type(), lt::bdecode_node::dict_t) << saved;

  // A kept routing table that names one DHT node: a UDP socket of this test. Bootstrap routers
  // are off, so a query reaching it can only come from the loaded state.
  asio::io_context io;
  asio::ip::udp::socket dht_node(io, {asio::ip::address_v4::loopback(), 0});
  lt::session_params kept;
  kept.dht_state.nodes.push_back(dht_node.local_endpoint());
  const std::vector<char> kept_bytes = lt::write_session_params_buf(kept, lt::session_handle::save_dht_state);
  write_bytes(state_file, std::string_view(kept_bytes.data(), kept_bytes.size()));

  auto session = make_torrent_session(loopback_session_options(dir.text() + "/resources", state_file));
  ASSERT_TRUE(session) << session.error();
  std::array<char, 1500> packet{};
  std::size_t received = 0;
  dht_node.async_receive(asio::buffer(packet), [&](boost::system::error_code, std::size_t size) { received = size; });
  // run_for returns as soon as the one receive completes, so the ten seconds are an upper limit.
  // If nothing arrives, received stays 0 and the empty query fails the check.
  io.run_for(10s);
  // In bencode 1:y1:q is the key y with the value q, which marks a DHT message as a query.
  const std::string query(packet.data(), received);
  EXPECT_NE(query.find("1:y1:q"), std::string::npos) << "no DHT query reached the saved node: " << query;

  write_bytes(state_file, "not bencode at all");
  EXPECT_TRUE(make_torrent_session(loopback_session_options(dir.text() + "/resources", state_file)));
}

TEST(TorrentSession, DhtStateFileFollowsXdgStateHome) {
  const char* old_state = std::getenv("XDG_STATE_HOME");
  // A copy, because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved_state = old_state ? std::optional<std::string>(old_state) : std::nullopt;
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);

  setenv("XDG_STATE_HOME", "/var/tmp/state/", 1);
  EXPECT_EQ(*default_dht_state_file(), "/var/tmp/state/velk/dht.dat");
  setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored, as the XDG rules say
  EXPECT_EQ(*default_dht_state_file(), std::string(home) + "/.local/state/velk/dht.dat");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(*default_dht_state_file(), std::string(home) + "/.local/state/velk/dht.dat");

  // If the variable was unset before, the unsetenv above has already restored that.
  if (saved_state) setenv("XDG_STATE_HOME", saved_state->c_str(), 1);
}

TEST(TorrentSession, IncomingPeerConnectionsAreClosedWithoutAHandshake) {
  TempDir dir;
  PumpedSession pumped(dir.text() + "/resources");
  lt::session* session = &pumped.session();
  auto params = add_params_now(pinned("ns", "name", "v", unseeded_magnet('0')), dir.text() + "/resources");
  ASSERT_TRUE(params);
  // The handshake below names this torrent, so an unknown info hash can't be the reason for the
  // close.
  ASSERT_TRUE(pumped.add(*params));
  const auto settings = session->get_settings();
  EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_upnp));
  EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_natpmp));
  EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_lsd));
  EXPECT_TRUE(settings.get_bool(lt::settings_pack::enable_dht));

  // A peer that dials the session's port with a valid handshake for a torrent it holds.
  const std::uint16_t port = session->listen_port();
  ASSERT_NE(port, 0);
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  if (error) {
    SUCCEED() << "connection refused outright: " << error.message();
    return;
  }
  // 68 bytes in all: the length byte 19, 19 of protocol name, 8 reserved, 20 of info hash and 20
  // of peer id. The literal is split after \x13 because the B that follows is a hex digit and
  // would be taken into the escape.
  std::string handshake = "\x13" "BitTorrent protocol" + std::string(8, '\0');
  handshake += params->info_hashes.v1.to_string();
  handshake += "-XX0000-abcdefghijkl";
  asio::write(socket, asio::buffer(handshake), error);
  std::array<char, 68> reply{};
  // The session may close before the write is done, so the write's error is not checked and is
  // overwritten here. The read ends when 68 bytes have come or the connection ends; no bytes and
  // an error mean it was closed without a reply.
  const std::size_t got = asio::read(socket, asio::buffer(reply), error);
  EXPECT_EQ(got, 0u) << "the session answered an incoming peer";
  EXPECT_TRUE(error) << "the connection stayed open";
}

}  // namespace
}  // namespace velk::node

/*
 * Checks how a pinned resource becomes a torrent add request. The folder-name test works on
 * strings alone, while the request tests pass a link and a base directory to add_params_now and
 * inspect the result or its error text. Magnet links are parsed directly, and HTTP links are
 * fetched from a loopback server, so a torrent must be served before it is requested. Both kinds
 * save under the base directory in the folder built from namespace and name.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "node/add_task.h"
#include "node/torrent_fixture.h"
#include "support/temp_dir.h"

namespace velk::node {
namespace {

using namespace torrent_fixture;
using testing_support::TempDir;

// ---------------------------------------------------------------------------------------------
// The resource's folder name.

TEST(DownloadFolderName, JoinsNamespaceAndNameAndRefusesPathCharacters) {
  // Only the joined name is a single path component, so ".." twice is accepted: "..-.." is an
  // ordinary name, not a step to the parent.
  EXPECT_EQ(*download_folder_name(pinned("meta", "llama-3.gguf", "v", "")), "meta-llama-3.gguf");
  EXPECT_EQ(*download_folder_name(pinned("", "", "v", "")), "-");
  EXPECT_EQ(*download_folder_name(pinned("..", "..", "v", "")), "..-..");
  // Slash, backslash and colon are each tried in both halves, since one in either is enough to
  // make the joined name unusable as a single folder.
  const std::pair<const char*, const char*> refused[] = {
      {"a/b", "name"}, {"ns", "x/y"},  {"a\\b", "name"}, {"ns", "x\\y"}, {"c:", "name"},
      {"ns", "C:x"},   {"/", "/"},     {"ns", "../up"},   {"ns", "name:stream"},
  };
  for (const auto& [namespace_, name] : refused) {
    auto folder = download_folder_name(pinned(namespace_, name, "v", ""));
    ASSERT_FALSE(folder) << namespace_ << " " << name;
    // The line names the resource so the user can find it.
    EXPECT_NE(folder.error().find(std::string("\"") + namespace_ + "\""), std::string::npos) << folder.error();
    EXPECT_NE(folder.error().find(std::string("\"") + name + "\""), std::string::npos) << folder.error();
  }
}

// ---------------------------------------------------------------------------------------------
// Building the add request from a link.

class AddParams : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so files and served paths don't carry over
  // between tests.
  TempDir dir_;
  LoopbackHttpServer server_;
};

TEST_F(AddParams, LinksOfOtherKindsFailWithTheEnginesText) {
  // "magnet-ish" lacks the colon of a magnet scheme, so a bare prefix match on "magnet" would be
  // caught here.
  for (const char* link : {"ftp://example.org/a.torrent", "file:///etc/passwd", "just words", "", "magnet-ish"}) {
    auto params = add_params_now(pinned("ns", "name", "v", link), dir_.text());
    ASSERT_FALSE(params) << link;
    EXPECT_NE(params.error().find("unsupported URL protocol"), std::string::npos) << params.error();
  }
}

TEST_F(AddParams, MagnetLinkGivesItsHashAndPeersAndTheResourceFolder) {
  // Forty hex digits encode the 20 bytes of a v1 info hash.
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  auto params = add_params_now(pinned("ns", "name", "v", "magnet:?xt=urn:btih:" + hash + "&x.pe=127.0.0.1:6881"),
                               dir_.text());
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(hex_of(params->info_hashes.v1), hash);
  // The size is asserted first because indexing an empty peer list below would be undefined.
  ASSERT_EQ(params->peers.size(), 1u);
  EXPECT_EQ(params->peers[0].port(), 6881);
  EXPECT_EQ(params->save_path, dir_.text() + "/ns-name");
  EXPECT_FALSE(add_params_now(pinned("ns", "name", "v", "magnet:?xt=urn:btih:nothex"), dir_.text()));
  EXPECT_FALSE(add_params_now(pinned("ns", "name", "v", "magnet:?dn=no-hash"), dir_.text()));
}

TEST_F(AddParams, HttpLinkIsFetchedAndParsedAndHttpFailuresAreErrors) {
  const std::string content = dir_.text() + "/content/model.gguf";
  write_bytes(content, random_bytes(300000, 1));
  const std::string torrent = make_torrent_file(content, dir_.text() + "/model.torrent", dir_.text() + "/mk.log");
  server_.serve("/files/model.torrent", torrent);
  // Well-formed bencoding, but "info" holds the integer 3 instead of a dictionary, so decoding
  // succeeds and the torrent itself must be rejected.
  server_.serve("/files/garbage.torrent", "d4:infoi3ee");

  auto params = add_params_now(pinned("ns", "name", "v", server_.url() + "/files/model.torrent"), dir_.text());
  ASSERT_TRUE(params) << params.error();
  ASSERT_NE(params->ti, nullptr);
  // Info hashes are digests of the info dictionary, so equality shows the served torrent was the
  // one parsed.
  EXPECT_EQ(params->ti->info_hashes(), info_hashes_of(torrent));
  EXPECT_EQ(params->save_path, dir_.text() + "/ns-name");

  auto missing = add_params_now(pinned("ns", "name", "v", server_.url() + "/files/none.torrent"), dir_.text());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
  EXPECT_FALSE(add_params_now(pinned("ns", "name", "v", server_.url() + "/files/garbage.torrent"), dir_.text()));
  EXPECT_FALSE(add_params_now(pinned("ns", "name", "v", "http://127.0.0.1:1/closed.torrent"), dir_.text()));
}

TEST_F(AddParams, RefusedFolderNameFailsBeforeTheLinkIsUsed) {
  // This body isn't a torrent, so parsing it first would give a different error from the quoted
  // namespace expected below.
  server_.serve("/files/x.torrent", "unused");
  auto params = add_params_now(pinned("a/b", "name", "v", server_.url() + "/files/x.torrent"), dir_.text());
  ASSERT_FALSE(params);
  EXPECT_NE(params.error().find("\"a/b\""), std::string::npos);
}

}  // namespace
}  // namespace velk::node

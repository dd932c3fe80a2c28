/*
 * Runs serve_static_file against a real temporary tree on disk and compares status, headers and
 * body for paths, methods, conditional requests, byte ranges and permissions; the tests after that
 * check media types and HTTP dates as plain functions. The fixture builds a new tree before a test
 * and removes it afterwards, and its get and head wrap a path and headers into a request on root_.
 * body_of and header_of then turn the reply into strings that can be compared. Modification times
 * of the files used in date checks are pinned, so those checks can use fixed texts. The switch set
 * by allow_one_step_open lives outside the fixture, so a test that changes it has to put it back.
 */
#include "web/static_files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "web/media_types.h"

namespace velk::web {
namespace {

namespace fs = std::filesystem;

// Sun, 06 Nov 1994 08:49:37 GMT, with a fraction that Last-Modified cannot show.
constexpr std::int64_t kModified = 784111777;
// Not zero, so the file is slightly newer than the second that kLastModified names. The "same
// second" rows therefore show that dates compare in whole seconds: the file is 0.123456789 s newer
// than If-Modified-Since, yet 304 is expected.
constexpr long kModifiedNanoseconds = 123456789;
constexpr auto kLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr auto kSecondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr auto kSecondAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

// Stands for a header that is not in the reply, so that a missing header and one with an empty
// value compare as different.
constexpr auto kAbsent = "<absent>";

// Truncates in place, so a file that already exists keeps its inode;
// EveryEditShowsOnTheNextRequest depends on that difference from a rename. A failed ASSERT here
// leaves this helper, not the test that called it.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// Gives access and modification time the same value. It has to run after the last write to the
// file, because a write moves the modification time to the present.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Since 251 is prime, the values repeat every 251 bytes and differ within one such period: index 0
// gives 0, 1 gives 7, 36 gives 252 % 251 = 1. A slice that starts one byte off therefore never
// equals the expected slice.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

HttpRequest make_request(std::string method, HttpHeaders headers = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.headers = std::move(headers);
  return request;
}

// What the server would send as the body: the text, or the bytes of the file span.
std::string body_of(const HttpReply& reply) {
  // A reply holds its body either in memory or as a file span. When a span is present, the
  // in-memory body must be empty, or the reply would have two bodies.
  if (!reply.file) return reply.body;
  EXPECT_TRUE(reply.body.empty());
  std::string bytes(reply.file->length, '\0');
  // pread takes its own offset and leaves the descriptor's position alone, so the same reply can
  // be read more than once. A span that runs past the end of the file gives a short read, which
  // the next check reports.
  const ssize_t got = ::pread(reply.file->file.get(), bytes.data(), bytes.size(), static_cast<off_t>(reply.file->offset));
  EXPECT_EQ(got, static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// Returns a copy, because callers pass temporaries such as header_of(get("/b"), "ETag"): the reply
// is gone at the end of that statement and a view into it would dangle.
std::string header_of(const HttpReply& reply, std::string_view name) {
  const auto value = find_header(reply.headers, name);
  return value ? std::string(*value) : kAbsent;
}

// A real tree on disk:
//   <base>/outside/secret.txt               the file no link may reach
//   <base>/static/{b, app.css, big.bin, empty.txt, .hidden, 100%.txt, sp ace ü.txt, fifo}
//   <base>/static/js/main.js, <base>/static/a/ (folder)
//   <base>/static/link-out -> ../outside/secret.txt, link-dir -> ../outside, link-in -> b
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::path(::testing::TempDir()) / "velk_static_XXXXXX").string();
    // mkdtemp replaces the six X in the string itself, which is why the template is a mutable
    // std::string. If this assertion fails, GoogleTest skips the test body but still calls
    // TearDown.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // By its own path, with no link on the way, as the node's folder usually is.
    base_ = fs::canonical(templ);
    // Searchable by everyone, so the unprivileged child of the permission test can walk in.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::group_read |
                               fs::perms::others_exec | fs::perms::others_read);
    root_ = (base_ / "static").string();
    const fs::path root(root_);
    fs::create_directories(root / "js");
    fs::create_directories(root / "a");
    fs::create_directories(base_ / "outside");
    write_file(base_ / "outside" / "secret.txt", "secret");
    write_file(root / "b", "bee");
    write_file(root / "app.css", "body { color: red; }\n");
    write_file(root / "js" / "main.js", "console.log('main');\n");
    write_file(root / "big.bin", big_);
    write_file(root / "empty.txt", "");
    write_file(root / ".hidden", "hidden");
    write_file(root / "100%.txt", "percent");
    // The two escaped bytes are the UTF-8 form of the letter ü, the same bytes that "%C3%BC" in a
    // request path decodes to.
    write_file(root / "sp ace \xC3\xBC.txt", "spaced");
    // Opening a FIFO for reading normally blocks until a writer appears, so the "/fifo" row would
    // hang, not just fail, if the open waited for one.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    // Relative link targets are resolved from the folder that holds the link, so "../outside"
    // leads from <base>/static to <base>/outside.
    fs::create_symlink("../outside/secret.txt", root / "link-out");
    fs::create_symlink("../outside", root / "link-dir");
    fs::create_symlink("b", root / "link-in");
    // Pinned after the writes above, which would otherwise set the time again. The other files
    // keep the time of their creation, so date checks have to use one of these four.
    for (const auto* name : {"b", "app.css", "big.bin", "empty.txt"})
      set_mtime(root / name, kModified, kModifiedNanoseconds);
  }

  void TearDown() override {
    std::error_code ignored;
    // A folder left with no permissions could not be listed or emptied by an ordinary user, so
    // owner access is added back before remove_all. The iterator enters a folder when it advances,
    // after the loop body has already unlocked it. Links are skipped because fs::permissions
    // follows them and would change the target.
    for (const auto& entry : fs::recursive_directory_iterator(base_, ignored)) {
      if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(base_, ignored);
  }

  // Reads root_ at the time of the call, so a test can point later requests at another folder by
  // assigning root_. The rest argument is passed on still escaped, with its leading slash.
  HttpReply get(std::string_view rest, HttpHeaders headers = {}) const {
    return serve_static_file(root_, rest, make_request("GET", std::move(headers)));
  }
  HttpReply head(std::string_view rest, HttpHeaders headers = {}) const {
    return serve_static_file(root_, rest, make_request("HEAD", std::move(headers)));
  }

  fs::path base_;
  std::string root_;
  // The size of 1000 is built into the ByteRanges table and the "/1000" it expects in
  // Content-Range; change them together.
  const std::string big_ = pattern(1000);
};

TEST_F(StaticFiles, PathsAnswerTheirStatus) {
  struct Case {
    const char* rest;
    unsigned status;
    const char* body;  // checked when the status is 200
  };
  // Some rows traced: "%62" is the letter b, so "/%62" names the file "b"; "%25" is a percent
  // sign, so "/100%25.txt" names "100%.txt", while the bare "/100%.txt" is refused because ".t" is
  // not a pair of hex digits. "/a/../b" gives 400 although resolving the dots would lead to an
  // existing file.
  const Case cases[] = {
      {"/b", 200, "bee"},
      {"/js/main.js", 200, "console.log('main');\n"},
      // Paths match exactly: an empty segment names nothing, a trailing one included.
      {"//js///main.js", 404, nullptr},
      {"/js//main.js", 404, nullptr},
      {"/js/main.js/", 404, nullptr},
      {"/b/", 404, nullptr},
      {"//b", 404, nullptr},
      {"/%62", 200, "bee"},
      {"/sp%20ace%20%C3%BC.txt", 200, "spaced"},
      {"/sp%20ace%20%c3%bc.txt", 200, "spaced"},
      {"/100%25.txt", 200, "percent"},
      // The folder itself and every folder below it: no index, no listing.
      {"", 404, nullptr},
      {"/", 404, nullptr},
      {"//", 404, nullptr},
      {"/js", 404, nullptr},
      {"/js/", 404, nullptr},
      {"/a", 404, nullptr},
      {"/missing", 404, nullptr},
      {"/js/missing.js", 404, nullptr},
      {"/b/x", 404, nullptr},  // a file used as a folder
      {"/fifo", 404, nullptr},
      {"b", 404, nullptr},  // not below "/static/" at all
      // Dot names, encoded or not, never reach the disk.
      {"/.hidden", 400, nullptr},
      {"/%2ehidden", 400, nullptr},
      {"/a/../b", 400, nullptr},
      {"/..", 400, nullptr},
      {"/.", 400, nullptr},
      {"/js/./main.js", 400, nullptr},
      {"/%2e%2e/outside/secret.txt", 400, nullptr},
      {"/%2E%2E/outside/secret.txt", 400, nullptr},
      {"/a/%2e%2e/b", 400, nullptr},
      // Escapes that are broken or smuggle a separator or NUL.
      {"/js%2fmain.js", 400, nullptr},
      {"/js%2Fmain.js", 400, nullptr},
      {"/b%00", 400, nullptr},
      {"/100%.txt", 400, nullptr},
      {"/b%4", 400, nullptr},
      {"/b%", 400, nullptr},
      {"/b%zz", 400, nullptr},
      // Links are never followed, wherever they point.
      {"/link-out", 403, nullptr},
      {"/link-dir/secret.txt", 403, nullptr},
      {"/link-in", 403, nullptr},
  };
  // The folder named by its own path (opened in one step from it), named through a link (opened
  // first, then the one step beneath it), and the walk component by component.
  const std::string direct_root = root_;
  // The served folder itself may be reached through a link, while a link beneath it is refused
  // with 403. Running the same table on this root checks both halves of that rule.
  const std::string linked_root = (base_ / "static-link").string();
  fs::create_directory_symlink("static", linked_root);
  struct Mode {
    const std::string& root;
    bool one_step;
  };
  // The answer must not depend on how the file is opened, so the whole table runs in each mode.
  // The checks are EXPECT, not ASSERT: an early return would skip the lines after the loop that
  // restore the switch and root_.
  for (const Mode mode : {Mode{direct_root, true}, Mode{linked_root, true}, Mode{direct_root, false}}) {
    allow_one_step_open(mode.one_step);
    root_ = mode.root;
    for (const auto& c : cases) {
      const auto reply = get(c.rest);
      EXPECT_EQ(reply.status, c.status) << "rest: \"" << c.rest << "\", root: " << mode.root
                                        << ", one step: " << mode.one_step;
      // Branches on the expected status, not the received one, because rows with another status
      // hold a null body that must not be compared.
      if (c.status == 200) {
        EXPECT_EQ(body_of(reply), c.body) << c.rest;
      } else {
        EXPECT_EQ(body_of(reply), "") << c.rest;
        EXPECT_TRUE(reply.headers.empty()) << c.rest;
      }
    }
  }
  // This switch outlives the fixture, so leaving it off would change how later tests in the same
  // process open files.
  allow_one_step_open(true);
  root_ = direct_root;
}

// A folder served by its own path that is then replaced by a link to another folder is served
// through the link, as the folder's path names it now.
TEST_F(StaticFiles, AFolderReplacedByALinkIsServedThroughIt) {
  // Requested before the swap, so that the folder has already been served under its own path when
  // the link takes its place.
  ASSERT_EQ(get("/b").status, 200u);
  fs::rename(root_, base_ / "static-moved");
  fs::create_directory_symlink("static-moved", root_);
  // The new text proves that the next request reads the moved folder through the link. The links
  // inside moved along with it, and "../outside" still resolves because static-moved has the same
  // parent.
  write_file(base_ / "static-moved" / "b", "moved");
  const auto reply = get("/b");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(body_of(reply), "moved");
  EXPECT_EQ(get("/link-in").status, 403u);
  EXPECT_EQ(get("/link-dir/secret.txt").status, 403u);
}

TEST_F(StaticFiles, MissingStaticFolderIs404) {
  const auto reply = serve_static_file((base_ / "nowhere").string(), "/b", make_request("GET"));
  EXPECT_EQ(reply.status, 404u);
}

TEST_F(StaticFiles, OtherMethodsAre405) {
  // Method names are case-sensitive, so "get" and "head" count as other methods.
  for (const auto* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "get", "head"}) {
    // These paths would give 200, 404, 400 and 404 on a GET. Expecting 405 for them all fixes the
    // order: the method is judged before the path.
    for (const auto* rest : {"/b", "/missing", "/.hidden", ""}) {
      const auto reply = serve_static_file(root_, rest, make_request(method));
      EXPECT_EQ(reply.status, 405u) << method << " " << rest;
      EXPECT_EQ(header_of(reply, "Allow"), "GET, HEAD") << method;
      EXPECT_FALSE(body_of(reply).empty()) << method;
      EXPECT_EQ(header_of(reply, "Content-Type"), "text/plain; charset=utf-8") << method;
    }
  }
}

TEST_F(StaticFiles, FileReplyCarriesTypeAndValidators) {
  const auto reply = get("/app.css");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(body_of(reply), "body { color: red; }\n");
  EXPECT_FALSE(reply.head_content_length.has_value());
  // An exact count, so that a header added to plain file replies shows up here and not just a
  // missing one.
  ASSERT_EQ(reply.headers.size(), 4u);
  EXPECT_EQ(header_of(reply, "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(header_of(reply, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header_of(reply, "Last-Modified"), kLastModified);
  const auto etag = header_of(reply, "ETag");
  // Guards the front and back checks below: two quotes and at least one character between them.
  // The search from index 1 then shows that the closing quote is the next one, with none inside
  // the tag.
  ASSERT_GE(etag.size(), 3u);
  EXPECT_EQ(etag.front(), '"') << "a strong tag is quoted and has no W/";
  EXPECT_EQ(etag.back(), '"');
  EXPECT_EQ(etag.find('"', 1), etag.size() - 1);

  EXPECT_EQ(header_of(get("/js/main.js"), "Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(header_of(get("/big.bin"), "Content-Type"), "application/octet-stream");
  EXPECT_NE(header_of(get("/b"), "ETag"), etag);
}

TEST_F(StaticFiles, EmptyFileIsServed) {
  const auto reply = get("/empty.txt");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(body_of(reply), "");
  EXPECT_EQ(header_of(reply, "Content-Type"), "text/plain; charset=utf-8");
  const auto bare = head("/empty.txt");
  EXPECT_EQ(bare.status, 200u);
  // The length is optional, and an unset value does not equal 0, so this tells "length zero" from
  // "no length given".
  EXPECT_EQ(bare.head_content_length, 0u);
}

// Every change a cache must notice changes the tag: content, a touch by a nanosecond, a replacement.
TEST_F(StaticFiles, EveryEditShowsOnTheNextRequest) {
  const fs::path file = fs::path(root_) / "b";
  const auto first = get("/b");
  ASSERT_EQ(first.status, 200u);
  const auto first_tag = header_of(first, "ETag");

  // Size stays at three bytes and the time is put back, so neither gives the edit away; the check
  // is that the new bytes are served.
  write_file(file, "BEE");  // same size
  set_mtime(file, kModified, kModifiedNanoseconds);
  const auto edited = get("/b");
  EXPECT_EQ(body_of(edited), "BEE");

  // One nanosecond stays within the same second: Last-Modified cannot show the change, so the tag
  // has to. The old tag then gets a full 200 and the new one a 304.
  set_mtime(file, kModified, kModifiedNanoseconds + 1);
  const auto touched = get("/b");
  EXPECT_NE(header_of(touched, "ETag"), first_tag);
  EXPECT_EQ(header_of(touched, "Last-Modified"), kLastModified);
  EXPECT_EQ(get("/b", {{"If-None-Match", first_tag}}).status, 200u);
  EXPECT_EQ(get("/b", {{"If-None-Match", header_of(touched, "ETag")}}).status, 304u);

  // Same size and time, but another file (another inode) now stands at the name.
  const auto before_replace = header_of(get("/b"), "ETag");
  // Built under another name and renamed over "b", because writing to "b" directly would keep its
  // inode. Size and time match the touched file, which leaves the inode as the difference the tag
  // must reflect.
  const fs::path replacement = fs::path(root_) / "b.new";
  write_file(replacement, "bEE");
  set_mtime(replacement, kModified, kModifiedNanoseconds + 1);
  fs::rename(replacement, file);
  const auto replaced = get("/b");
  EXPECT_EQ(body_of(replaced), "bEE");
  EXPECT_NE(header_of(replaced, "ETag"), before_replace);
}

TEST_F(StaticFiles, ConditionalRequests) {
  const auto etag = header_of(get("/b"), "ETag");
  // Without a real tag the rows below would be built from the "<absent>" marker and fail in
  // confusing ways. The tag is read from a reply because it depends on the file on disk and cannot
  // be a constant.
  ASSERT_NE(etag, kAbsent);
  struct Case {
    const char* label;
    HttpHeaders headers;
    unsigned status;
  };
  // If-None-Match compares weakly, so "W/" plus the current tag still gives 304; If-Match compares
  // strongly, so the same text gives 412. Tags also take precedence over dates: kLastModified
  // alone gives 304, but next to a tag that does not match the result is 200.
  const Case cases[] = {
      {"no condition", {}, 200},
      {"current tag", {{"If-None-Match", etag}}, 304},
      {"header name in lower case", {{"if-none-match", etag}}, 304},
      {"weak form of the current tag", {{"If-None-Match", "W/" + etag}}, 304},
      {"tag inside a list", {{"If-None-Match", "\"other\", W/\"x\",  " + etag}}, 304},
      {"tag on a second header line", {{"If-None-Match", "\"other\""}, {"If-None-Match", etag}}, 304},
      {"star", {{"If-None-Match", "*"}}, 304},
      {"other tag", {{"If-None-Match", "\"other\""}}, 200},
      {"tag without quotes", {{"If-None-Match", etag.substr(1, etag.size() - 2)}}, 200},
      {"a tag that fails wins over a date",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", kLastModified}},
       200},
      {"same second", {{"If-Modified-Since", kLastModified}}, 304},
      {"later date", {{"If-Modified-Since", kSecondAfter}}, 304},
      {"earlier date", {{"If-Modified-Since", kSecondBefore}}, 200},
      {"RFC 850 date", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304},
      {"asctime date", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304},
      {"date that is not a date", {{"If-Modified-Since", "yesterday"}}, 200},
      {"If-Match current tag", {{"If-Match", etag}}, 200},
      {"If-Match star", {{"If-Match", "*"}}, 200},
      {"If-Match other tag", {{"If-Match", "\"other\""}}, 412},
      {"If-Match compares strongly", {{"If-Match", "W/" + etag}}, 412},
      {"If-Unmodified-Since same second", {{"If-Unmodified-Since", kLastModified}}, 200},
      {"If-Unmodified-Since earlier", {{"If-Unmodified-Since", kSecondBefore}}, 412},
      {"If-Match wins over If-Unmodified-Since", {{"If-Match", etag}, {"If-Unmodified-Since", kSecondBefore}}, 200},
  };
  for (const auto& c : cases) {
    for (const auto* method : {"GET", "HEAD"}) {
      const auto reply = serve_static_file(root_, "/b", make_request(method, c.headers));
      EXPECT_EQ(reply.status, c.status) << c.label << " (" << method << ")";
      // A 304 repeats the validators so a cache can refresh its entry, but it describes no body:
      // neither a type nor a length is set, even for HEAD.
      if (c.status == 304) {
        EXPECT_EQ(body_of(reply), "") << c.label;
        EXPECT_FALSE(reply.head_content_length.has_value()) << c.label;
        EXPECT_EQ(header_of(reply, "ETag"), etag) << c.label;
        EXPECT_EQ(header_of(reply, "Last-Modified"), kLastModified) << c.label;
        EXPECT_EQ(header_of(reply, "Content-Type"), kAbsent) << c.label;
      }
      if (c.status == 412) {
        EXPECT_EQ(body_of(reply), "") << c.label;
      }
    }
  }
}

TEST_F(StaticFiles, ByteRanges) {
  const auto etag = header_of(get("/big.bin"), "ETag");
  struct Case {
    const char* label;
    HttpHeaders headers;
    unsigned status;
    // Left at zero in rows with another status, where neither field is read.
    std::uint64_t first = 0;  // of the body, for 206
    std::uint64_t length = 0;
  };
  // With 1000 bytes the last position is 999. "bytes=-5" means the final five, 995 to 999;
  // "bytes=995-5000" is cut at 999 and gives the same span; "bytes=1000-" starts one past the end
  // and gives 416. A malformed range such as "5-2", several ranges or another unit is ignored and
  // the whole file is sent. The huge numbers do not fit in 64 bits and must act as "past the end",
  // not wrap around.
  const Case cases[] = {
      {"first bytes", {{"Range", "bytes=0-9"}}, 206, 0, 10},
      {"open end", {{"Range", "bytes=990-"}}, 206, 990, 10},
      {"suffix", {{"Range", "bytes=-5"}}, 206, 995, 5},
      {"end past the file", {{"Range", "bytes=995-5000"}}, 206, 995, 5},
      {"suffix longer than the file", {{"Range", "bytes=-5000"}}, 206, 0, 1000},
      {"last byte", {{"Range", "bytes=999-999"}}, 206, 999, 1},
      {"unit in capitals, spaces", {{"Range", " BYTES= 10-19 "}}, 206, 10, 10},
      {"huge numbers", {{"Range", "bytes=0-99999999999999999999999"}}, 206, 0, 1000},
      {"start at the end", {{"Range", "bytes=1000-"}}, 416},
      {"start past the end", {{"Range", "bytes=1000-2000"}}, 416},
      {"huge start", {{"Range", "bytes=99999999999999999999999-"}}, 416},
      {"empty suffix", {{"Range", "bytes=-0"}}, 416},
      {"backwards", {{"Range", "bytes=5-2"}}, 200},
      {"two ranges", {{"Range", "bytes=0-1,5-6"}}, 200},
      {"other unit", {{"Range", "items=0-1"}}, 200},
      {"no dash", {{"Range", "bytes=5"}}, 200},
      {"dash alone", {{"Range", "bytes=-"}}, 200},
      {"letters", {{"Range", "bytes=1-x"}}, 200},
      {"negative start", {{"Range", "bytes=--5"}}, 200},
      {"If-Range with the current tag", {{"Range", "bytes=0-9"}, {"If-Range", etag}}, 206, 0, 10},
      {"If-Range with another tag", {{"Range", "bytes=0-9"}, {"If-Range", "\"other\""}}, 200},
      {"If-Range with a weak tag", {{"Range", "bytes=0-9"}, {"If-Range", "W/" + etag}}, 200},
      {"If-Range with the file's date", {{"Range", "bytes=0-9"}, {"If-Range", kLastModified}}, 206, 0, 10},
      {"If-Range with an older date", {{"Range", "bytes=0-9"}, {"If-Range", kSecondBefore}}, 200},
      {"If-Range keeps a 416 away", {{"Range", "bytes=5000-"}, {"If-Range", "\"other\""}}, 200},
  };
  for (const auto& c : cases) {
    const auto reply = get("/big.bin", c.headers);
    // Stops at a wrong status, since the checks in the switch are chosen by the expected one and
    // would add misleading failures.
    ASSERT_EQ(reply.status, c.status) << c.label;
    EXPECT_EQ(header_of(reply, "Accept-Ranges"), "bytes") << c.label;
    switch (c.status) {
      case 206:
        EXPECT_EQ(body_of(reply), big_.substr(c.first, c.length)) << c.label;
        // The end in Content-Range is inclusive, hence the minus one: first 990 and length 10 give
        // "bytes 990-999/1000".
        EXPECT_EQ(header_of(reply, "Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.first + c.length - 1) + "/1000")
            << c.label;
        EXPECT_EQ(header_of(reply, "ETag"), etag) << c.label;
        break;
      case 416:
        EXPECT_EQ(body_of(reply), "") << c.label;
        EXPECT_EQ(header_of(reply, "Content-Range"), "bytes */1000") << c.label;
        break;
      default:
        EXPECT_EQ(body_of(reply), big_) << c.label;
        EXPECT_EQ(header_of(reply, "Content-Range"), kAbsent) << c.label;
    }
  }
}

TEST_F(StaticFiles, RangesOfAnEmptyFile) {
  // In a file of size 0 even position 0 lies past the end, so an open range from 0 cannot be
  // satisfied.
  EXPECT_EQ(get("/empty.txt", {{"Range", "bytes=0-"}}).status, 416u);
  EXPECT_EQ(header_of(get("/empty.txt", {{"Range", "bytes=0-"}}), "Content-Range"), "bytes */0");
  // No byte range can name part of nothing, so the whole (empty) file goes out.
  const auto suffix = get("/empty.txt", {{"Range", "bytes=-5"}});
  EXPECT_EQ(suffix.status, 200u);
  EXPECT_EQ(body_of(suffix), "");
}

TEST_F(StaticFiles, HeadMirrorsGetWithoutBody) {
  const auto etag = header_of(get("/big.bin"), "ETag");
  // Chosen so that the GET side covers 200, 206, 416, 304, 412, 404 and 400.
  const std::vector<std::pair<std::string, HttpHeaders>> requests = {
      {"/big.bin", {}},
      {"/js/main.js", {}},
      {"/big.bin", {{"Range", "bytes=10-19"}}},
      {"/big.bin", {{"Range", "bytes=5000-"}}},
      {"/big.bin", {{"If-None-Match", etag}}},
      {"/big.bin", {{"If-Match", "\"other\""}}},
      {"/missing", {}},
      {"/.hidden", {}},
      {"/js", {}},
  };
  for (const auto& [rest, headers] : requests) {
    const auto full = get(rest, headers);
    const auto bare = head(rest, headers);
    EXPECT_EQ(bare.status, full.status) << rest;
    EXPECT_EQ(bare.headers, full.headers) << rest;
    EXPECT_EQ(body_of(bare), "") << rest;
    // HEAD reports the length of the body that GET would send, not the file's size: for
    // "bytes=10-19" that is 10, not 1000. Replies without a file body leave it unset.
    if (full.status == 200 || full.status == 206) {
      ASSERT_TRUE(bare.head_content_length.has_value()) << rest;
      EXPECT_EQ(*bare.head_content_length, body_of(full).size()) << rest;
    } else {
      EXPECT_FALSE(bare.head_content_length.has_value()) << rest;
    }
  }
}

// Root reads any file whatever its mode. Then the request runs in a child process that has dropped
// to the unprivileged user "nobody"; where that is impossible the test is skipped.
TEST_F(StaticFiles, UnreadableFilesAre403) {
  const fs::path root(root_);
  write_file(root / "locked.txt", "locked");
  fs::create_directories(root / "locked-dir");
  write_file(root / "locked-dir" / "x.txt", "x");
  // Modes are cleared after x.txt is written, because an ordinary user could no longer create a
  // file in the locked folder.
  fs::permissions(root / "locked.txt", fs::perms::none);
  fs::permissions(root / "locked-dir", fs::perms::none);

  // Returns the HTTP status, or 0 when the request could not be run as an unprivileged user. Zero
  // is not an HTTP status, so the two cannot be confused.
  const auto status_of = [&](std::string_view rest) -> unsigned {
    if (::geteuid() != 0) return get(rest).status;
    int channel[2];
    if (::pipe(channel) != 0) return 0;
    const pid_t child = ::fork();
    // The child has a copy of the whole test process. It leaves through _exit so that it never
    // returns into GoogleTest, runs TearDown or deletes the tree the parent still uses.
    if (child == 0) {
      ::close(channel[0]);
      constexpr uid_t kNobody = 65534;
      unsigned status = 0;
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups. If a step fails, the rest are skipped and status stays 0.
      if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
        status = serve_static_file(root_, rest, make_request("GET")).status;
      }
      const auto written = ::write(channel[1], &status, sizeof status);
      ::_exit(written == sizeof status ? 0 : 1);
    }
    ::close(channel[1]);
    unsigned status = 0;
    // The parent has closed its own write end by now, so a child that dies without writing makes
    // this read return 0 bytes instead of blocking forever.
    const auto got = ::read(channel[0], &status, sizeof status);
    ::close(channel[0]);
    int exit_status = 0;
    ::waitpid(child, &exit_status, 0);
    return got == sizeof status ? status : 0;
  };

  // An ordinary file is tried first, to tell "cannot drop privileges" from a wrong answer; without
  // it, a 0 for the locked files would look like a failure of the server.
  const auto control = status_of("/b");
  if (control == 0) GTEST_SKIP() << "running as root and cannot drop to an unprivileged user; permissions not testable";
  EXPECT_EQ(control, 200u) << "an ordinary file stays readable to the unprivileged user";
  EXPECT_EQ(status_of("/locked.txt"), 403u);
  // x.txt itself has normal permissions; it is the missing search permission on its folder that
  // must give 403, not 404.
  EXPECT_EQ(status_of("/locked-dir/x.txt"), 403u);
}

TEST(MediaTypes, ByExtension) {
  // The text after the last dot decides, in any letter case: "main.js.map" counts as map and
  // "archive.tar.gz" as gz, which has no type of its own. A dot before a slash does not count, so
  // "dir.css/file" has no extension. Unknown, empty and missing extensions fall back to
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"site.css", "text/css; charset=utf-8"},
      {"main.js", "application/javascript; charset=utf-8"},
      {"module.mjs", "application/javascript; charset=utf-8"},
      {"page.html", "text/html; charset=utf-8"},
      {"PAGE.HTM", "text/html; charset=utf-8"},
      {"data.json", "application/json"},
      {"main.js.map", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"Photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"anim.gif", "image/gif"},
      {"pic.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"pic.avif", "image/avif"},
      {"font.ttf", "font/ttf"},
      {"font.otf", "font/otf"},
      {"font.woff", "font/woff"},
      {"font.Woff2", "font/woff2"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"README.md", "text/markdown; charset=utf-8"},
      {"engine.wasm", "application/wasm"},
      {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"long.javascript", "application/octet-stream"},
      {"dir.css/file", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(HttpDate, FormatsKnownDates) {
  // Expected texts from Python's email.utils.formatdate(t, usegmt=True).
  const std::pair<std::int64_t, const char*> cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  // Checks both directions, so a formatter and a parser that share the same mistake cannot hide it
  // from the fixed text.
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(format_http_date(seconds), text);
    EXPECT_EQ(parse_http_date(text), seconds) << text;
  }
}

TEST(HttpDate, ReadsAllThreeFormsAndNothingElse) {
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The two-digit year 94 must be read as 1994 to give the same number of seconds as the other
  // forms.
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(parse_http_date("Thu Feb 29 00:00:00 2024"), 1709164800);
  EXPECT_EQ(parse_http_date(" Sun, 06 Nov 1994 08:49:37 GMT "), 784111777);
  // Nearly every entry spoils one detail of a valid date: a missing or different zone, a one-digit
  // day, a lower-case month, a day February lacks, hour 24, a trailing letter. The asctime form
  // pads a one-digit day with a second space, so the single space fails too.
  for (const auto* bad :
       {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMTx", "Sun Nov 6 08:49:37 1994", "Sunday, 06-Nov-1994 08:49:37 GMT", "784111777"}) {
    EXPECT_FALSE(parse_http_date(bad).has_value()) << bad;
  }
}

TEST(HttpDate, RoundTripsAcrossCenturies) {
  // A fixed seed repeats the same sequence on every run with the same standard library, so a
  // failing value comes up again.
  std::mt19937_64 random(20240229);
  // The upper bound is the last second with a four-digit year; a fifth digit would break the fixed
  // length of 29 characters checked below.
  std::uniform_int_distribution<std::int64_t> seconds(0, 253402300799);  // through 9999-12-31
  for (int i = 0; i < 20000; ++i) {
    const auto t = seconds(random);
    const auto text = format_http_date(t);
    // ASSERT ends the loop at the first bad value instead of reporting up to 20000 of them.
    ASSERT_EQ(text.size(), 29u) << t;
    ASSERT_EQ(parse_http_date(text), t) << text;
  }
}

}  // namespace
}  // namespace velk::web

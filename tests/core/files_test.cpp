/*
 * Exercises the platform layer's reading, replacing, writing and mapping on real files, then the
 * Saver that keeps save.sdb in step with the app and node states. Links, FIFOs, sockets, devices
 * and folders are put where a regular file is expected, and the tests check the error as well as
 * what is left on disk. The fixture supplies a fresh folder and a file of known text that planted
 * links point at, so a write that follows a link shows up there. The saver test works on the
 * states behind app_state() and node_state() and leaves its changes in them.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/app_state.h"
#include "core/json_write.h"
#include "core/node_state.h"
#include "core/save_state.h"
#include "platform/filesystem.h"
#include "support/save_text.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so comparing with "" does not tell a missing
// file from an empty one.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// lstat looks at the path itself and does not follow a link. The mask drops the file type and
// keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class Files : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; the removal below
    // clears what an earlier process with the same id may have left.
    base_ = fs::temp_directory_path() / ("velk-files-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    victim_ = base_ / "seed.txt";
    write(victim_, "secret words");
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
  fs::path victim_;
};

TEST_F(Files, ReadRefusesAFileAboveItsLimitBeforeReadingIt) {
  const fs::path file = base_ / "f";
  // The limit is inclusive: five bytes pass with a limit of 5 and are refused with 4.
  write(file, "12345");
  EXPECT_EQ(*platform::read_file(file, 5), "12345");
  auto refused = platform::read_file(file, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot read " + file.string() + ": the file is larger than 4 bytes");

  // A sparse file of 64 GB: refused at once, nothing allocated for it.
  fs::resize_file(file, std::uintmax_t{64} << 30);
  // No limit is given, so the default applies and has to lie below the file's 2^36 bytes.
  auto huge = platform::read_file(file);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("larger than"), std::string::npos) << huge.error();
}

TEST_F(Files, ReadStopsAFileWithoutSizeAtItsLimit) {
  // /proc files report no size; /proc/self/maps of this test is well above 100 bytes.
  auto refused = platform::read_file("/proc/self/maps", 100);
  // A check of the reported size alone would let this file pass, so the limit has to hold while
  // the bytes come in.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("larger than 100 bytes"), std::string::npos) << refused.error();
  EXPECT_TRUE(platform::read_file("/proc/self/maps"));
}

// Callers act on the kind and quote the cause; the message keeps path and cause together.
TEST_F(Files, ReadFailuresCarryTheirKindAndCause) {
  const fs::path fifo = base_ / "fifo";
  // Opening a FIFO for reading normally waits for a writer, and there is none here: a reader that
  // did not guard against it would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path small = base_ / "small";
  write(small, "12345");
  struct Case {
    std::string name;
    Result<std::string> read;
    ErrorKind kind;
    std::string cause;
  };
  // The reads run while this table is built, so the files must exist before it. A path that runs
  // through a regular file ("small/x") counts as NotFound just like a missing one, although the
  // system gives a different cause.
  const Case cases[] = {
      {"missing", platform::read_file(base_ / "missing"), ErrorKind::NotFound, "No such file or directory"},
      {"under a file", platform::read_file(small / "x"), ErrorKind::NotFound, "Not a directory"},
      {"folder", platform::read_file(base_), ErrorKind::Io, "Is a directory"},
      {"over the limit", platform::read_file(small, 4), ErrorKind::TooLarge, "the file is larger than 4 bytes"},
      {"fifo", platform::read_regular_file(fifo), ErrorKind::Invalid, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.read);
    EXPECT_EQ(c.read.failure().kind(), c.kind);
    EXPECT_EQ(c.read.failure().cause(), c.cause);
    EXPECT_TRUE(c.read.error().starts_with("cannot read " + base_.string())) << c.read.error();
    EXPECT_TRUE(c.read.error().ends_with(": " + c.cause)) << c.read.error();
  }
}

// Whatever stands at the temporary file's name, the text lands in the saved file only.
TEST_F(Files, ReplaceNeverWritesThroughWhatIsAtTheTemporaryName) {
  const fs::path save = base_ / "save.sdb";
  const fs::path temporary = base_ / "save.sdb.tmp";
  // The lambdas capture nothing, so they convert to plain function pointers.
  const struct {
    const char* what;
    void (*make)(const fs::path& temporary, const fs::path& victim);
  } cases[] = {
      {"link to another file", [](const fs::path& t, const fs::path& v) { fs::create_symlink(v, t); }},
      {"hard link to another file", [](const fs::path& t, const fs::path& v) { fs::create_hard_link(v, t); }},
      {"dangling link", [](const fs::path& t, const fs::path& v) { fs::create_symlink(v.string() + ".new", t); }},
      {"stale file", [](const fs::path& t, const fs::path&) { write(t, "half a save"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round starts from "old", since the round before left "new". It also needs the temporary
    // name free, which the last check of a round ensures: creating a link over an existing entry
    // would throw.
    write(save, "old");
    c.make(temporary, victim_);
    ASSERT_TRUE(platform::replace_file_durably(save, "new"));
    EXPECT_EQ(read(save), "new");
    // Renaming a planted link into place would turn the save itself into a link to the other file.
    EXPECT_FALSE(fs::is_symlink(save));
    EXPECT_EQ(read(victim_), "secret words");
    // Opening a dangling link for writing with creation would make the file it points at.
    EXPECT_FALSE(fs::exists(victim_.string() + ".new"));
    // symlink_status does not follow links, so even a dangling link left at the temporary name
    // counts as existing here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  }
}

TEST_F(Files, ReplaceKeepsALinkAndTheModeOfTheFileItReplaces) {
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path real = elsewhere / "real.sdb";
  write(real, "old");
  ::chmod(real.c_str(), 0600);
  const fs::path save = base_ / "save.sdb";
  // A relative link, through a second link.
  fs::create_symlink("elsewhere/real.sdb", base_ / "middle");
  // The chain is save.sdb to middle to elsewhere/real.sdb. A relative target counts from the
  // folder of its link, not from the working directory, so a replacement has to resolve both steps
  // that way.
  fs::create_symlink("middle", save);

  ASSERT_TRUE(platform::replace_file_durably(save, "new"));
  EXPECT_TRUE(fs::is_symlink(save));
  EXPECT_EQ(fs::read_symlink(save), "middle");
  EXPECT_EQ(read(real), "new");
  EXPECT_EQ(mode_of(real), 0600u);
  // Neither the folder of the real file nor that of the link may keep a temporary file.
  EXPECT_FALSE(fs::exists(elsewhere / "real.sdb.tmp"));
  EXPECT_FALSE(fs::exists(base_ / "save.sdb.tmp"));

  ::chmod(real.c_str(), 0640);
  // A second mode shows that the mode is taken over from the old file and is not a fixed 0600.
  ASSERT_TRUE(platform::replace_file_durably(real, "newer"));
  EXPECT_EQ(mode_of(real), 0640u);

  // A new file gets the usual mode less the umask.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(platform::replace_file_durably(base_ / "fresh", "x"));
  ::umask(mask);
  EXPECT_EQ(mode_of(base_ / "fresh"), 0644u);
}

TEST_F(Files, ReplaceOfADirectoryFailsAndLeavesNoTemporaryFile) {
  const fs::path save = base_ / "save.sdb";
  fs::create_directories(save);
  auto replaced = platform::replace_file_durably(save, "new");
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().find(save.string()), std::string::npos) << replaced.error();
  EXPECT_TRUE(fs::is_directory(save));
  EXPECT_FALSE(fs::exists(base_ / "save.sdb.tmp"));
}

// A save.sdb that is, or links to, anything but a regular file fails every pass and stays as it is:
// nothing is written beside it and nothing opens it (opening a FIFO to write would wait for a reader).
TEST_F(Files, ReplaceLeavesWhatIsNoRegularFileAsItIs) {
  // The targets get a folder of their own, so that a stray file beside the link and one beside its
  // target both show in the listings.
  const fs::path targets = base_ / "targets";
  fs::create_directories(targets);
  const auto make_socket = [](const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is left out of the copy, so the path stays
    // terminated.
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    // bind creates the socket's entry in the folder, and closing the descriptor does not remove
    // it, so the entry is there for the test.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    return bound;
  };
  const struct {
    const char* name;
    const char* kind;
    std::function<int(const fs::path&)> make;
  } cases[] = {
      // The numbers of /dev/null: the node is never opened.
      {"null", "a character device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)); }},
      {"loop", "a block device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 0)); }},
      {"fifo", "a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"socket", "a socket", make_socket},
      {"folder", "a directory", [](const fs::path& p) { return ::mkdir(p.c_str(), 0700); }},
  };
  // A directory is listed in no particular order; sorting makes two listings comparable.
  const auto entries = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = targets / c.name;
    // On Linux, making a device node takes a privilege ordinary users lack; without it this
    // assertion ends the test.
    ASSERT_EQ(c.make(target), 0) << std::strerror(errno);
    struct stat before{};
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);
    const fs::path link = base_ / "save.sdb";
    // The link of the previous case has to go first, because create_symlink fails on an existing
    // name.
    fs::remove(link);
    fs::create_symlink(target, link);
    const auto targets_before = entries(targets);
    const auto base_before = entries(base_);

    // Each path is tried twice, to show that a refused attempt leaves nothing behind that changes
    // the next answer. The error names the target even when the call was given the link.
    for (const fs::path& path : {link, link, target, target}) {
      auto replaced = platform::replace_file_durably(path, "new");
      ASSERT_FALSE(replaced) << path;
      EXPECT_EQ(replaced.failure().kind(), ErrorKind::Invalid);
      EXPECT_EQ(replaced.error(), "cannot replace " + target.string() + ": " + c.kind + ", not a regular file");
    }

    struct stat after{};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The same inode means the entry was not swapped for a new one of the same kind; st_rdev does
    // the same for a device's numbers.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(entries(targets), targets_before);
    EXPECT_EQ(entries(base_), base_before);
  }
}

// Written files (the extracted trees) replace a link or a hard link instead of writing into its file.
TEST_F(Files, WriteReplacesLinksWithANewFile) {
  // Unlike replace_file_durably, which keeps a link and writes the file behind it, write_file puts
  // a new file in the link's place.
  const fs::path by_symlink = base_ / "main.css";
  const fs::path by_hard_link = base_ / "app.js";
  fs::create_symlink(victim_, by_symlink);
  fs::create_hard_link(victim_, by_hard_link);
  ASSERT_TRUE(platform::write_file(by_symlink, "body{}"));
  ASSERT_TRUE(platform::write_file(by_hard_link, "let a;"));
  EXPECT_FALSE(fs::is_symlink(by_symlink));
  EXPECT_EQ(read(by_symlink), "body{}");
  EXPECT_EQ(read(by_hard_link), "let a;");
  EXPECT_EQ(read(victim_), "secret words");
  // The count was two while app.js shared the file; one means that app.js now has a file of its
  // own.
  EXPECT_EQ(fs::hard_link_count(victim_), 1u);
}

TEST_F(Files, PrivateFileIsNeverCreatedThroughALink) {
  const fs::path seed = base_ / "new-seed.txt";
  // The link dangles, so following it would create target.txt with the private text in it.
  fs::create_symlink(base_ / "target.txt", seed);
  EXPECT_FALSE(platform::create_private_file(seed, "words"));
  EXPECT_FALSE(fs::exists(base_ / "target.txt"));
}

// The saver writes the states' text, leaves the file alone while nothing changed and it is as the
// saver left it, and writes it again after a change, a removal or an edit of the file.
TEST_F(Files, SaverWritesOnlyWhatChangedOrWhatWasTouched) {
  const fs::path saved = base_ / "save.sdb";
  app_state().with([&](AppState& app) {
    // The saver's target follows from this path: the test expects save.sdb directly below it.
    app.runtime_path = base_.string();
    app.chat.sessions = {ChatSession{"s", {ChatMessage{"user", "hi"}}}};
    ++app.chat_sessions_revision;
  });
  node_state().with([](NodeState& node) {
    node.resources = {Resource{}, Resource{}};
    ++node.resources_revision;
  });
  struct Step {
    const char* what;
    std::function<void()> change;
    bool written;
  };
  // The steps run in order on the same states and file, so each one builds on what the last left.
  // Changes to the resources and sessions raise their revision, as the code that changes them
  // must. Replacing the file with equal bytes still calls for a write: the rename brings in a
  // different file, so comparing the contents would not be enough.
  const std::vector<Step> steps = {
      {"first pass", [] {}, true},
      {"nothing", [] {}, false},
      {"a resource's figure",
       [] {
         node_state().with([](NodeState& n) {
           n.resources[1].uploaded_bytes = 5;
           ++n.resources_revision;
         });
       },
       true},
      {"nothing again", [] {}, false},
      {"the file removed", [&] { fs::remove(saved); }, true},
      {"the file edited", [&] { write(saved, "{}"); }, true},
      {"the file replaced by the same bytes", [&] { write(base_ / "other", read(saved)); fs::rename(base_ / "other", saved); }, true},
      {"a message",
       [] {
         app_state().with([](AppState& a) {
           a.chat.sessions[0].messages.push_back(ChatMessage{"assistant", "ok"});
           ++a.chat_sessions_revision;
         });
       },
       true},
      {"nothing at the end", [] {}, false},
  };
  Saver saver;
  for (const Step& step : steps) {
    step.change();
    const SavePassTimes times = saver.pass();
    EXPECT_EQ(times.written, step.written) << step.what;
    // This holds for passes that write nothing too: the file left alone must still match the
    // states.
    EXPECT_EQ(read(saved), testing_support::save_text_of_the_states()) << step.what;
  }
  // The list's text the saver built is the one the pinned resources reply reuses.
  node_state().with([](NodeState& node) {
    // A failed ASSERT leaves this lambda and not the test, so the checks on the sessions below
    // still run.
    ASSERT_TRUE(node.resources_text.text);
    // Equal revisions mark the text as made from the present list; an older number would mean it
    // is stale.
    EXPECT_EQ(node.resources_text.revision, node.resources_revision);
    std::string resources;
    append_json(resources, node.resources);
    EXPECT_EQ(*node.resources_text.text, resources);
  });
  // The sessions' text the saver built is the one the chat reply reuses.
  app_state().with([](AppState& app) {
    ASSERT_TRUE(app.chat_sessions_text.text);
    EXPECT_EQ(app.chat_sessions_text.revision, app.chat_sessions_revision);
    std::string sessions;
    append_json(sessions, app.chat.sessions);
    EXPECT_EQ(*app.chat_sessions_text.text, sessions);
  });
}

TEST_F(Files, MappedFileGivesTheBytesAndRefusesWhatItCannotMap) {
  const fs::path file = base_ / "f";
  // 5004 bytes reach past a 4096-byte page, and the zero byte near the end shows that the length
  // comes from the file and not from a terminator.
  const std::string bytes = std::string(5000, 'x') + std::string("\0end", 4);
  write(file, bytes);
  {
    auto mapped = platform::MappedFile::open(file, bytes.size());
    ASSERT_TRUE(mapped) << mapped.error();
    // The mapping must survive the move, and the moved-from object must not release it as well
    // when both end at the brace. The block also ends the mapping before the file is rewritten
    // below.
    platform::MappedFile moved = std::move(*mapped);
    EXPECT_EQ(moved.text(), bytes);
  }
  auto refused = platform::MappedFile::open(file, bytes.size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot read " + file.string() + ": the file is larger than " +
                                 std::to_string(bytes.size() - 1) + " bytes");

  // mmap refuses a length of zero, so an empty file needs handling of its own and has to come out
  // as empty text.
  write(file, "");
  auto empty = platform::MappedFile::open(file, 10);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->text(), "");

  const fs::path fifo = base_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing writes to the FIFO, so an open that waited for a writer would hang here.
  for (const fs::path& unusable : {fifo, base_, base_ / "missing"}) {
    auto failed = platform::MappedFile::open(unusable, 10);
    ASSERT_FALSE(failed) << unusable;
    EXPECT_TRUE(failed.error().starts_with("cannot read " + unusable.string() + ": ")) << failed.error();
  }
}

}  // namespace
}  // namespace velk

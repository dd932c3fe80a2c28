/*
 * Extracts embedded file trees into a temporary folder and reads the results back as raw bytes. A
 * small hand-made tree pins down overwriting, unrelated files and stopping on failure; the two
 * trees built into the program are then compared with the source folders they come from. The
 * fixture empties its folder before and after a test, so tests in one process can share its name.
 * The failure test depends on the order of the walk: a folder's own files first, then its
 * subfolders as listed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/embedded.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// The zero byte in the middle shows that the array's size decides how much is written, not a
// terminator.
constexpr std::uint8_t kA[] = {'A', 0, 'B'};
constexpr std::uint8_t kX[] = {'x'};
constexpr std::uint8_t kMainCss[] = {'b', 'o', 'd', 'y', '{', '}'};
constexpr std::uint8_t kAppJs[] = {'l', 'e', 't', ' ', 'a', '=', '1', ';', '\n'};

// A file that cannot be opened reads as an empty string, without a failure of its own.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// root: a.txt, css/{main.css, deep/x.css}, js/{app.js}
constexpr EmbeddedFile kDeepFiles[] = {{"css/deep/x.css", kX}};
// Paths run from the root of the tree ("css/deep", not "deep"), and inner arrays are declared
// before the folders that refer to them.
constexpr EmbeddedDir kCssDirs[] = {{"css/deep", kDeepFiles, {}}};
constexpr EmbeddedFile kCssFiles[] = {{"css/main.css", kMainCss}};
constexpr EmbeddedFile kJsFiles[] = {{"js/app.js", kAppJs}};
constexpr EmbeddedDir kRootDirs[] = {{"css", kCssFiles, kCssDirs}, {"js", kJsFiles, {}}};
constexpr EmbeddedFile kRootFiles[] = {{"a.txt", kA}};
constexpr EmbeddedDir kTree{"", kRootFiles, kRootDirs};

class Extract : public testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("velk-extract-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override {
    // Owner rights are added first because a folder without write permission could not be emptied.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(base_);
  }
  fs::path base_;
};

TEST_F(Extract, WritesEveryFileOverwritesOldOnesAndLeavesOthers) {
  const fs::path target = base_ / "static";
  fs::create_directories(target / "css");
  // Longer than the six bytes of "body{}", so a write that did not truncate would leave a tail.
  std::ofstream(target / "css" / "main.css") << "edited on disk, and longer than the built-in text";
  std::ofstream(target / "css" / "added.css") << "mine";

  ASSERT_TRUE(extract_embedded_dir(kTree, target.string()));

  EXPECT_EQ(read(target / "a.txt"), std::string("A\0B", 3));
  EXPECT_EQ(read(target / "css" / "main.css"), "body{}");
  EXPECT_EQ(read(target / "css" / "deep" / "x.css"), "x");
  EXPECT_EQ(read(target / "js" / "app.js"), "let a=1;\n");
  EXPECT_EQ(read(target / "css" / "added.css"), "mine");
}

TEST_F(Extract, StopsAtTheFirstFailureWithTheFilesBeforeItWritten) {
  const fs::path target = base_ / "static";
  fs::create_directories(target / "css" / "main.css");  // a directory where a file must go
  const Status status = extract_embedded_dir(kTree, target.string());
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("main.css"), std::string::npos) << status.error();
  EXPECT_TRUE(fs::exists(target / "a.txt")) << "the root's own files come first";
  EXPECT_FALSE(fs::exists(target / "css" / "deep")) << "nothing after the failure";
  EXPECT_FALSE(fs::exists(target / "js"));
}

// The static tree is staged by the build (our files, the npm libraries, fonts, rendered images).
TEST_F(Extract, BuiltInTreesMirrorTheirSourceFolders) {
  for (const auto& [tree, source] :
       {std::pair{&embedded_static_tree(), fs::path(VELK_STATIC_TREE_DIR)},
        std::pair{&embedded_templates_tree(), fs::path(VELK_SOURCE_DIR) / "studio/templates"}}) {
    const std::string folder = source.filename().string();
    const fs::path target = base_ / folder;
    ASSERT_TRUE(extract_embedded_dir(*tree, target.string()));
    std::size_t files = 0;
    // A folder git holds no file of yet does not exist in a fresh clone.
    for (const auto& entry : fs::exists(source) ? fs::recursive_directory_iterator(source)
                                                : fs::recursive_directory_iterator()) {
      if (!entry.is_regular_file()) continue;
      ++files;
      const fs::path written = target / fs::relative(entry.path(), source);
      EXPECT_EQ(read(written), read(entry.path())) << written;
    }
    // The loop above finds source files that are absent or differ; the count also finds extra
    // files, and an empty file that was not extracted.
    std::size_t extracted = 0;
    if (fs::exists(target)) {
      for (const auto& entry : fs::recursive_directory_iterator(target)) extracted += entry.is_regular_file();
    }
    EXPECT_EQ(extracted, files) << folder;
  }
}

}  // namespace
}  // namespace velk

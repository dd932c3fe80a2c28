/*
 * Pins down how parse_args turns a word list into a CliArgs or an error text. The tests go through
 * a helper that puts the program name in front, then look at single fields, the whole record or
 * the exact error. The runtime directory cases touch the real file system, because that path is
 * resolved and has to exist.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/command_line.h"

namespace velk::app {
namespace {

namespace fs = std::filesystem;

Result<CliArgs> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "velk");
  return parse_args(words);
}

TEST(ParseArgs, NoArgumentsAtAll) {
  auto args = parse({});
  ASSERT_TRUE(args);
  CliArgs expected;
  expected.no_args = true;
  EXPECT_EQ(*args, expected);
}

TEST(ParseArgs, PositionalWordsFillCommandAndTwoArguments) {
  // The fourth positional word lands in `command` again: "run" is replaced by "c", while "a" and
  // "b" stay.
  auto args = parse({"run", "a", "b", "c"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->command, "c");
  EXPECT_EQ(args->first_arg, "a");
  EXPECT_EQ(args->second_arg, "b");
  EXPECT_TRUE(args->has_command && args->has_first_arg && args->has_second_arg);
  EXPECT_FALSE(args->no_args);

  auto empty_word = parse({""});
  ASSERT_TRUE(empty_word);
  EXPECT_EQ(empty_word->command, "");
}

TEST(ParseArgs, OptionsBetweenPositionalWords) {
  const fs::path dir = fs::temp_directory_path();
  auto args = parse({"run", "a", "-r", dir.string()});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->command, "run");
  EXPECT_EQ(args->first_arg, "a");
  EXPECT_FALSE(args->has_second_arg);
  EXPECT_EQ(args->runtime_dir, fs::canonical(dir).string());
}

TEST(ParseArgs, ConfigFileTakesTheNextWordWhateverItIs) {
  // "-r" is consumed as the file name, so it is not read as a flag.
  auto args = parse({"-c", "-r"});
  ASSERT_TRUE(args);
  EXPECT_TRUE(args->has_config_file);
  EXPECT_EQ(args->config_file, "-r");
  EXPECT_FALSE(args->has_runtime_dir);
}

TEST(ParseArgs, LastInvalidFlagIsKept) {
  // Help needs its exact spelling: "--help=1" and "-H" count as invalid flags, and "-y" overwrites
  // them.
  auto args = parse({"-x", "--help=1", "-H", "-y"});
  ASSERT_TRUE(args);
  EXPECT_TRUE(args->has_invalid_flag);
  EXPECT_EQ(args->invalid_flag, "-y");
  EXPECT_FALSE(args->help);
}

TEST(ParseArgs, RuntimeDirIsMadeCanonical) {
  const fs::path base = fs::temp_directory_path() / ("velk-cli-" + std::to_string(::getpid()));
  fs::create_directories(base / "real" / "sub");
  fs::create_directory_symlink(base / "real", base / "link");
  auto args = parse({"-r", (base / "link" / "sub" / ".." / "." ).string()});
  // Removed before the assertions, so a failing one leaves no directory behind.
  fs::remove_all(base);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->runtime_dir, (fs::canonical(fs::temp_directory_path()) / ("velk-cli-" + std::to_string(::getpid())) / "real").string());
}

TEST(ParseArgs, Errors) {
  struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"-c"}, "No file was passed to -c flag"},
      {{"-r"}, "No path was passed to -r flag"},
      {{"-h", "-c"}, "No file was passed to -c flag"},
      {{"-r", "/no/such/velk/path"}, "canonicalize path failed"},
  };
  for (const auto& c : cases) {
    auto args = parse(c.words);
    ASSERT_FALSE(args) << c.words.front();
    EXPECT_EQ(args.error(), c.error);
  }
}

}  // namespace
}  // namespace velk::app

/*
 * Loads a shared object from a byte vector with WindowModule::load and calls its entry through
 * run(). The module's entry opens no window and returns a failure whose text holds the title and
 * URL it was given, so the failing Status is the proof that the config arrived.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/window.h"

namespace velk::platform {
namespace {

std::vector<std::uint8_t> file_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A real shared object, loaded from bytes in memory as the executable loads its window.
TEST(WindowModule, LoadsFromItsBytesAndRunsTheEntry) {
  const std::vector<std::uint8_t> image = file_bytes(VELK_WINDOW_TEST_MODULE);
  // A file that can't be opened reads as an empty vector, which this stops before load() sees it.
  ASSERT_GT(image.size(), 1000U);
  auto module = WindowModule::load(image);
  ASSERT_TRUE(module) << module.error();
  WindowConfig config;
  config.title = "Velk Studio";
  config.url = "http://localhost:6968/";
  const Status ran = module->run(config);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "stand-in window for Velk Studio at http://localhost:6968/");
}

TEST(WindowModule, BytesThatAreNoModuleAreRefused) {
  const std::vector<std::uint8_t> image = file_bytes(VELK_WINDOW_TEST_MODULE);
  const std::string text = "not a shared object";
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {text.begin(), text.end()},
      {image.begin(), image.begin() + 64},  // an ELF header, nothing after it
  };
  for (const auto& bytes : cases) {
    auto module = WindowModule::load(bytes);
    ASSERT_FALSE(module) << bytes.size();
    // rfind with position 0 tests for a prefix; the rest may differ.
    EXPECT_EQ(module.error().rfind("cannot load the window module: ", 0), 0U) << module.error();
  }
}

}  // namespace
}  // namespace velk::platform

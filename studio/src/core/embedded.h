#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velk {

// A file of a tree built into the executable; `path` is relative to the tree's root.
struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> contents;
};

// A directory of such a tree: its files and its subdirectories, each in the order of their paths.
struct EmbeddedDir {
  std::string_view path;
  std::span<const EmbeddedFile> files;
  std::span<const EmbeddedDir> dirs;
};

// The trees generated at build time from studio/static and studio/templates.
const EmbeddedDir& embedded_static_tree();
const EmbeddedDir& embedded_templates_tree();

// Writes the tree below `base`: a directory's files before its subdirectories, existing files
// overwritten, others left alone. Stops at the first failure.
[[nodiscard]] Status extract_embedded_dir(const EmbeddedDir& dir, const std::string& base);

}  // namespace velk

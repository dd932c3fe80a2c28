/*
 * Writes a tree held in the executable to disk by recursion. Paths are stored from the tree's
 * root, so each level strips its own directory's path before joining the rest to the target it was
 * handed.
 */
#include "core/embedded.h"

#include "platform/filesystem.h"

namespace velk {
namespace {

std::string_view relative_to(std::string_view path, std::string_view dir_path) {
  if (dir_path.empty()) return path;
  // The extra one is the slash: under "css", "css/site.css" loses 4 characters and leaves
  // "site.css". The min keeps the count within the path, as remove_prefix requires.
  path.remove_prefix(std::min(path.size(), dir_path.size() + 1));
  return path;
}

}  // namespace

Status extract_embedded_dir(const EmbeddedDir& dir, const std::string& base) {
  for (const EmbeddedFile& file : dir.files) {
    const std::string target = base + "/" + std::string(relative_to(file.path, dir.path));
    if (Status made = platform::create_parent_directories(target); !made) return made;
    const std::string_view bytes(reinterpret_cast<const char*>(file.contents.data()), file.contents.size());
    if (Status written = platform::write_file(target, bytes); !written) return written;
  }
  for (const EmbeddedDir& sub : dir.dirs) {
    if (Status extracted = extract_embedded_dir(sub, base + "/" + std::string(relative_to(sub.path, dir.path)));
        !extracted) {
      return extracted;
    }
  }
  return {};
}

}  // namespace velk

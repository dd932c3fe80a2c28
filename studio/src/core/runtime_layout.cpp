/*
 * Builds the paths of the folders and files under the runtime folder by joining text, without
 * touching the disk. The fixed names sit in constants, and longer paths are made by passing one
 * result on as the folder of the next join. Only the parts that come from a resource are checked,
 * and a refusal there is passed up in place of a path.
 */
#include "core/runtime_layout.h"

namespace velk::runtime_layout {
namespace {

using namespace std::string_view_literals;

constexpr auto kStaticDir = "static"sv;
constexpr auto kTemplatesDir = "templates"sv;
constexpr auto kResourcesDir = "resources"sv;
constexpr auto kKeysDir = ".keys"sv;
constexpr auto kSeedFile = "seed.txt"sv;
constexpr auto kSaveFile = "save.sdb"sv;
constexpr auto kForbiddenInFolderName = "/\\:"sv;

// Joins with one slash and normalises nothing: "/srv/node" and "static" give "/srv/node/static".
std::string below(std::string_view folder, std::string_view entry) {
  std::string path;
  path.reserve(folder.size() + 1 + entry.size());
  path.append(folder).append("/").append(entry);
  return path;
}

}  // namespace

std::string static_dir(std::string_view runtime) { return below(runtime, kStaticDir); }
std::string templates_dir(std::string_view runtime) { return below(runtime, kTemplatesDir); }
std::string resources_dir(std::string_view runtime) { return below(runtime, kResourcesDir); }
std::string keys_dir(std::string_view runtime) { return below(runtime, kKeysDir); }
std::string seed_file(std::string_view runtime) { return below(keys_dir(runtime), kSeedFile); }
std::string save_file(std::string_view runtime) { return below(runtime, kSaveFile); }

Result<std::string> resource_folder_name(std::string_view namespace_, std::string_view name) {
  if (namespace_.find_first_of(kForbiddenInFolderName) != std::string_view::npos ||
      name.find_first_of(kForbiddenInFolderName) != std::string_view::npos) {
    return fail("a folder name cannot hold \"/\", \"\\\" or \":\"");
  }
  std::string folder;
  folder.reserve(namespace_.size() + 1 + name.size());
  folder.append(namespace_).append("-").append(name);
  return folder;
}

Result<std::string> model_file(std::string_view runtime, std::string_view namespace_, std::string_view name) {
  auto folder = resource_folder_name(namespace_, name);
  if (!folder) return folder;
  // The name has passed the separator check by now, so it can also serve as the file's name:
  // namespace "ab" and name "m1" give resources/ab-m1/m1 below the runtime folder.
  return below(below(resources_dir(runtime), *folder), name);
}

}  // namespace velk::runtime_layout

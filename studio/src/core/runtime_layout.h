#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// Where everything lives under the runtime folder, in one place. Every function takes the runtime
// folder's path as it is set at start-up and gives the path below it.
//
//   <runtime>/static/                      the built-in static tree, written at start-up
//   <runtime>/templates/                   the built-in page templates, written at start-up
//   <runtime>/resources/<namespace>-<name>/  one folder per pinned resource
//   <runtime>/.keys/seed.txt               the node's seed phrase (folder readable by its owner only)
//   <runtime>/save.sdb                     the saved states
namespace velk::runtime_layout {

[[nodiscard]] std::string static_dir(std::string_view runtime);
[[nodiscard]] std::string templates_dir(std::string_view runtime);
[[nodiscard]] std::string resources_dir(std::string_view runtime);
[[nodiscard]] std::string keys_dir(std::string_view runtime);
[[nodiscard]] std::string seed_file(std::string_view runtime);
[[nodiscard]] std::string save_file(std::string_view runtime);

// "<namespace>-<name>", the folder of a resource inside the resources folder. Refused when either
// part holds "/", "\" or ":", which would put it elsewhere or make no folder name at all.
[[nodiscard]] Result<std::string> resource_folder_name(std::string_view namespace_, std::string_view name);

// "<runtime>/resources/<namespace>-<name>/<name>": the file of a model resource, which carries the
// resource's name; refused as the folder is.
[[nodiscard]] Result<std::string> model_file(std::string_view runtime, std::string_view namespace_,
                                             std::string_view name);

}  // namespace velk::runtime_layout

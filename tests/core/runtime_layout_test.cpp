/*
 * Pins the paths that are built from a runtime folder, and the rule for naming a resource's
 * folder. The functions are called with plain strings, and the folders used here need not exist.
 * Fixed entries are the runtime folder plus a constant suffix, while resource folders join two
 * outside values and can therefore be refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/runtime_layout.h"

namespace velk::runtime_layout {
namespace {

TEST(RuntimeLayout, EveryEntryLiesDirectlyUnderTheRuntimeFolderByItsFixedName) {
  const std::string runtime = "/home/u/.velk studio";
  EXPECT_EQ(static_dir(runtime), runtime + "/static");
  EXPECT_EQ(templates_dir(runtime), runtime + "/templates");
  EXPECT_EQ(resources_dir(runtime), runtime + "/resources");
  EXPECT_EQ(keys_dir(runtime), runtime + "/.keys");
  EXPECT_EQ(seed_file(runtime), runtime + "/.keys/seed.txt");
  EXPECT_EQ(save_file(runtime), runtime + "/save.sdb");
  // A relative runtime folder stays relative.
  EXPECT_EQ(save_file("rt"), "rt/save.sdb");
}

struct FolderCase {
  std::string namespace_;
  std::string name;
  std::optional<std::string> folder;  // nothing: refused
};

// Refusal depends on single characters, not on the meaning of the path: "../up" fails for its
// slash, while ".." passes because the join turns it into "..-..". Empty parts are allowed, and
// bytes above 0x7F stay as they are.
TEST(RuntimeLayout, AResourceFolderJoinsNamespaceAndNameAndRefusesPathCharacters) {
  const std::vector<FolderCase> cases{
      {"meta", "llama-3.gguf", "meta-llama-3.gguf"},
      {"acme", "My Model.gguf", "acme-My Model.gguf"},
      {"", "", "-"},
      {"..", "..", "..-.."},  // a name of its own inside the resources folder, not a step up
      {"a-b", "c", "a-b-c"},
      {"ns", "n\xc3\xa4me", "ns-n\xc3\xa4me"},
      {"a/b", "name", std::nullopt},
      {"ns", "x/y", std::nullopt},
      {"ns", "../up", std::nullopt},
      {"/", "/", std::nullopt},
      {"a\\b", "name", std::nullopt},
      {"ns", "x\\y", std::nullopt},
      {"c:", "name", std::nullopt},
      {"ns", "C:x", std::nullopt},
      {"ns", "name:stream", std::nullopt},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE("namespace \"" + c.namespace_ + "\", name \"" + c.name + "\"");
    const auto folder = resource_folder_name(c.namespace_, c.name);
    const auto model = model_file("/rt", c.namespace_, c.name);
    if (c.folder) {
      ASSERT_TRUE(folder) << folder.error();
      EXPECT_EQ(*folder, *c.folder);
      ASSERT_TRUE(model) << model.error();
      // The file keeps its bare name inside the joined folder, for example
      // /rt/resources/meta-llama-3.gguf/llama-3.gguf.
      EXPECT_EQ(*model, "/rt/resources/" + *c.folder + "/" + c.name);
    } else {
      ASSERT_FALSE(folder) << *folder;
      EXPECT_EQ(folder.error(), "a folder name cannot hold \"/\", \"\\\" or \":\"");
      // The model file follows the same rule: it lies in that folder.
      ASSERT_FALSE(model) << *model;
      // Both functions must give the same message, so a caller can show either one.
      EXPECT_EQ(model.error(), folder.error());
    }
  }
}

}  // namespace
}  // namespace velk::runtime_layout

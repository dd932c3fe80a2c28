/*
 * Checks how a JSON description from the hub is turned into a resource record, and which
 * descriptions are refused. The tests start from one valid description, change a part of it, dump
 * it to text and hand that text to resource_from_hub_json. The result is then read as a success or
 * failure, field by field, or as a whole through resource_to_json.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/json_write.h"
#include "core/resource_from_hub.h"

namespace velk {
namespace {

// The base is valid as it stands, so a refusal in a test comes from that test's own change. It
// holds a repeated tag, a negative time and two keys, "downloads" and "readme", that must not
// reach the output.
nlohmann::ordered_json description() {
  return nlohmann::ordered_json::parse(R"({"category":"Dataset","varnholt_id":"v-1","namespace":"acme",
      "name":"corpus","torrent":"magnet:?xt=urn:btih:abc","size":1024,"time_published":-5,
      "tags":["b","a","b"],"downloads":7,"readme":{"nested":true}})");
}

TEST(ResourceFromHub, BuildsAPendingResource) {
  auto read = resource_from_hub_json(description().dump());
  ASSERT_TRUE(read) << read.error();
  std::string text;
  resource_to_json(text, *read);
  // Comparing the whole text pins key order as well as values. Tags keep their order and the
  // duplicate "b", and the negative time passes through.
  EXPECT_EQ(text,
            R"({"status":"Pending","category":"Dataset","download_progress":"0.00%","downloaded_bytes":0,)"
            R"("uploaded_bytes":0,"namespace":"acme","name":"corpus","varnholt_id":"v-1",)"
            R"("torrent":"magnet:?xt=urn:btih:abc","torrent_id":0,"size":1024,"time_published":-5,)"
            R"("tags":["b","a","b"],"is_model":false,"is_code":false,"is_dataset":true,"is_paper":false,)"
            R"("is_text_generation":false,"should_delete":false,"should_pause":false,"should_unpause":false})");
}

TEST(ResourceFromHub, CategoryAndItsFlags) {
  // The match is exact and case-sensitive: "dataset", "Datasets" and the empty text are not errors
  // but fall back to Model.
  struct {
    const char* category;
    ResourceCategory expected;
  } cases[] = {{"Model", ResourceCategory::Model},     {"Code", ResourceCategory::Code},
               {"Paper", ResourceCategory::Paper},     {"Dataset", ResourceCategory::Dataset},
               {"dataset", ResourceCategory::Model},   {"Datasets", ResourceCategory::Model},
               {"", ResourceCategory::Model}};
  for (const auto& c : cases) {
    auto json = description();
    json["category"] = c.category;
    auto read = resource_from_hub_json(json.dump());
    ASSERT_TRUE(read) << c.category;
    EXPECT_EQ(read->category, c.expected) << c.category;
    // The flags add up as 0 or 1, so a sum of 1 means exactly one is set.
    EXPECT_EQ(read->is_model + read->is_code + read->is_dataset + read->is_paper, 1);
    EXPECT_EQ(read->is_model, c.expected == ResourceCategory::Model);
    EXPECT_EQ(read->is_paper, c.expected == ResourceCategory::Paper);
  }
}

TEST(ResourceFromHub, AcceptsOrRefuses) {
  struct Case {
    const char* key;           // nullptr: the text itself is replaced
    const char* value_json;    // nullptr: the key is removed
    bool accepted;
  };
  // Integers must fit a signed 64-bit value: 9223372036854775807 passes and one more is refused.
  // 10.0 and 1e3 are refused although whole, because JSON parses them as floating point. An empty
  // name is accepted, an empty varnholt_id is not.
  const Case cases[] = {
      {"category", "5", false},
      {"category", "null", false},
      {"tags", nullptr, false},
      {"tags", "[]", true},
      {"tags", R"(["a",1])", false},
      {"size", "-1", true},
      {"size", "9223372036854775807", true},
      {"size", "9223372036854775808", false},
      {"size", "10.0", false},
      {"size", "1e3", false},
      {"size", R"("10")", false},
      {"time_published", "-9223372036854775808", true},
      {"time_published", "9223372036854775808", false},
      {"name", R"("")", true},
      {"name", "null", false},
      {"varnholt_id", nullptr, false},
      {"varnholt_id", R"("")", false},
      {"torrent", "[]", false},
  };
  for (const Case& c : cases) {
    auto json = description();
    if (c.value_json == nullptr) {
      json.erase(c.key);
    } else {
      // Parsing keeps the JSON type, so "10" in quotes goes in as a string and -1 as a number.
      json[c.key] = nlohmann::ordered_json::parse(c.value_json);
    }
    EXPECT_EQ(resource_from_hub_json(json.dump()).ok(), c.accepted) << c.key << " = " << (c.value_json ? c.value_json : "(none)");
  }
  auto minus_one = description();
  // The accepted -1 wraps in the unsigned field to 2^64 - 1, which is 18446744073709551615.
  minus_one["size"] = -1;
  EXPECT_EQ(resource_from_hub_json(minus_one.dump())->size, std::numeric_limits<std::uint64_t>::max());

  // The text must be exactly one object: an enclosing array or a second value after it fails,
  // while white space around it is allowed.
  EXPECT_FALSE(resource_from_hub_json("[" + description().dump() + "]"));
  EXPECT_FALSE(resource_from_hub_json(description().dump() + "{}"));
  EXPECT_FALSE(resource_from_hub_json("not json"));
  EXPECT_TRUE(resource_from_hub_json("\n " + description().dump() + " \r\n"));
}

TEST(ResourceFromHub, ADoubledKeyTakesItsLastValue) {
  std::string text = description().dump();
  // The text is edited directly because a JSON object in memory holds a key once. Position 1 is
  // just after the opening brace and size - 1 just before the closing one, giving "first",
  // "corpus", "last" in that order.
  text.insert(1, R"("name":"first",)");
  text.insert(text.size() - 1, R"(,"name":"last")");
  auto read = resource_from_hub_json(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, "last");
}

}  // namespace
}  // namespace velk

// A NodeState is copied here: its torrent handles must be complete.
#include <libtorrent/torrent_handle.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/json_read.h"
#include "core/json_scanner.h"
#include "core/json_write.h"
#include "core/node_state.h"
#include "core/save_state.h"

namespace velk {
namespace {

// Must agree with kSampleResourceJson field by field: a change to one needs the same change in the
// other. The values are chosen to strain writers and readers, with quotation marks in the name, a
// tag outside ASCII and a negative time.
Resource sample_resource() {
  Resource r;
  r.status = ResourceStatus::Seeding;
  r.category = ResourceCategory::Dataset;
  r.download_progress = "42.50%";
  r.downloaded_bytes = 123;
  // 18446744073709551615 fits neither a signed 64-bit integer nor, exactly, a double, so a detour
  // through either would show.
  r.uploaded_bytes = std::numeric_limits<std::uint64_t>::max();
  r.namespace_ = "acme";
  r.name = "corpus \"q\"";
  r.varnholt_id = "vid-1";
  r.torrent = "magnet:?xt=urn:btih:00";
  r.torrent_id = 7;
  r.size = 1024;
  r.time_published = -5;
  r.tags = {"gguf", "ünï"};
  r.is_dataset = true;
  r.should_pause = true;
  return r;
}

// Keys stand in the order the writer uses, without blanks. Tests below cut and splice this text by
// exact pieces such as "size":1024 and insert keys at offset 1, right after the opening brace, so
// its spelling matters to them as well.
constexpr std::string_view kSampleResourceJson =
    R"({"status":"Seeding","category":"Dataset","download_progress":"42.50%","downloaded_bytes":123,)"
    R"("uploaded_bytes":18446744073709551615,"namespace":"acme","name":"corpus \"q\"","varnholt_id":"vid-1",)"
    R"("torrent":"magnet:?xt=urn:btih:00","torrent_id":7,"size":1024,"time_published":-5,"tags":["gguf","ünï"],)"
    R"("is_model":false,"is_code":false,"is_dataset":true,"is_paper":false,"is_text_generation":false,)"
    R"("should_delete":false,"should_pause":true,"should_unpause":false})";

TEST(RecordWriters, ResourceIsCompactInDeclaredOrder) {
  // Text already in the buffer shows that the writer appends and does not clear it.
  std::string out = "prefix:";
  resource_to_json(out, sample_resource());
  EXPECT_EQ(out, "prefix:" + std::string(kSampleResourceJson));
}

TEST(RecordWriters, StringEscapes) {
  std::string out;
  append_json_string(out, "q\" b\\ n\n c\x01 t\t s/ é \x1f");
  EXPECT_EQ(out, R"("q\" b\\ n\n c\u0001 t\t s/ é \u001f")");
  out.clear();
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once.
  append_json_string(out, std::string_view("\0\b\f\r", 4));
  EXPECT_EQ(out, R"("\u0000\b\f\r")");
}

// The writer skips plain text eight bytes at a time: every byte that needs escaping must be
// caught at every offset within and across those words. nlohmann's writer is the reference.
TEST(RecordWriters, StringEscapesAtEveryOffset) {
  // The zero byte is built with a count, as the literal "\0" would make an empty string.
  const std::vector<std::string> specials = {"\"", "\\", "\n", "\x01", "\x1f", std::string(1, '\0'), "\t"};
  // None of these may be escaped. The bytes of "é" and the euro sign lie above 0x7f, where a
  // signed comparison with 0x20 would take them for control characters.
  const std::vector<std::string> plains = {" ", "~", "\x7f", "é", "\xe2\x82\xac"};
  for (std::size_t length = 0; length < 20; ++length) {
    // Each text is plain up to the offset, then a special, plain again, and a special at the end.
    // With "~" and "\n", length 9 and offset 3 give three tildes, a newline, six tildes and a
    // newline. A plain of several bytes is added whole, so it may overshoot: "é" with offset 3
    // puts the special at byte 4. Lengths up to 19 reach past two words of eight bytes.
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& special : specials) {
        for (const std::string& plain : plains) {
          std::string text;
          while (text.size() < at) text += plain;
          text += special;
          while (text.size() < length + special.size()) text += plain;
          text += special;
          std::string out;
          append_json_string(out, text);
          ASSERT_EQ(out, nlohmann::json(text).dump()) << "length " << length << " at " << at;
        }
      }
    }
  }
}

TEST(RecordWriters, EmptyStatsAndChat) {
  std::string out;
  node_stats_to_json(out, NodeStats{});
  EXPECT_EQ(out, R"({"total_nodes":[],"online_nodes":[],"storage_used":[],"download_bandwidth":[],"upload_bandwidth":[]})");
  out.clear();
  NodeStats stats;
  // A sample is written as a pair in an array, time first, and not as an object with keys.
  stats.storage_used = {{1700000000000, 5}, {1700000001000, 0}};
  node_stats_to_json(out, stats);
  EXPECT_EQ(out, R"({"total_nodes":[],"online_nodes":[],"storage_used":[[1700000000000,5],[1700000001000,0]],"download_bandwidth":[],"upload_bandwidth":[]})");
}

TEST(RecordWriters, ChatStateInDeclaredKeyOrderWithEscapes) {
  ChatState chat;
  chat.mount_status = ChatMountStatus::Mounting;
  chat.namespace_ = "ns";
  chat.name = "llama";
  // The second session has no messages, which must give an empty array and not a missing key.
  chat.sessions = {{"first", {{"system", "be \"kind\"\n"}, {"user", "hé\x02"}}}, {"empty", {}}};
  std::string text;
  append_json(text, chat);
  EXPECT_EQ(text,
            R"({"mount_status":"Mounting","namespace":"ns","name":"llama","sessions":[{"name":"first","messages":)"
            R"([{"role":"system","content":"be \"kind\"\n"},{"role":"user","content":"hé\u0002"}]},{"name":"empty","messages":[]}]})");
}

TEST(RecordReaders, ResourceRoundTripsAndReadsInAnyKeyOrder) {
  auto read = resource_from_json(kSampleResourceJson);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, sample_resource());

  // Keys reversed, with an unknown key holding a nested object, and blanks around.
  auto document = nlohmann::ordered_json::parse(kSampleResourceJson);
  // ordered_json keeps the order of insertion. The plain json type sorts its keys, which would
  // undo the reversal.
  nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
  reversed["extra"] = {{"nested", {1, 2, {{"deep", nullptr}}}}};
  std::vector<std::string> keys;
  for (auto& [key, value] : document.items()) keys.push_back(key);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) reversed[*it] = document[*it];
  auto reordered = resource_from_json(" \t\r\n" + reversed.dump() + "\n\r\t ");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(*reordered, sample_resource());
}

TEST(RecordReaders, ArrayForm) {
  auto document = nlohmann::ordered_json::parse(kSampleResourceJson);
  // A record may also come as an array of its values without keys. Their place alone says which
  // field they fill, so they must stand in declared order and their number must be exact.
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (auto& [key, value] : document.items()) values.push_back(value);
  auto read = resource_from_json(values.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, sample_resource());

  values.erase(values.size() - 1);
  EXPECT_FALSE(resource_from_json(values.dump()));
  // The first push puts back the value just erased, since should_unpause is false in the sample;
  // the second makes the array one too long.
  values.push_back(false);
  values.push_back(false);
  EXPECT_FALSE(resource_from_json(values.dump()));
}

// Each case changes one key of the sample resource (or the text around it) and states
// whether the reader must take it.
struct ReaderCase {
  const char* what;
  std::string text;
  // Expected result of the read; the table checks acceptance and not the wording of the error.
  bool accepted;
};

// A key that exists keeps its place, a new one goes to the end. The value has to be valid JSON
// because it is parsed here; cases with malformed pieces splice them into the text instead.
std::string with_key(std::string_view key, std::string_view value_json) {
  auto document = nlohmann::ordered_json::parse(kSampleResourceJson);
  document[std::string(key)] = nlohmann::ordered_json::parse(value_json);
  return document.dump();
}

// The other keys keep their order, so what the reader meets differs in the missing key alone.
std::string without_key(std::string_view key) {
  auto document = nlohmann::ordered_json::parse(kSampleResourceJson);
  document.erase(std::string(key));
  return document.dump();
}

// Several cases fix how a variant is written: "Paused" or {"Paused":null} is taken, while another
// payload, a second key, a number for its position or lower case is refused.
class ResourceReaderCases : public testing::TestWithParam<ReaderCase> {};

TEST_P(ResourceReaderCases, AcceptsOrRefuses) {
  const ReaderCase& c = GetParam();
  auto read = resource_from_json(c.text);
  // The cases are named by their position, such as case0, so the text in c.what tells a reader
  // which one failed.
  EXPECT_EQ(read.ok(), c.accepted) << c.what << ": " << (read ? "accepted" : read.error());
}

// Inserting at offset 1 puts a key right after the opening brace. A field of the record given
// twice is refused even with equal values, while an unknown key may repeat, as may keys inside its
// value. Skipping does not mean ignoring: a skipped value must still be well-formed JSON in valid
// UTF-8. Numbers must be integers within the field's range, so 18446744073709551615 is the last
// size taken and -9223372036854775808 the first time; 5.0 is refused although its value is whole.
// After the closing brace nothing but blanks may follow.
INSTANTIATE_TEST_SUITE_P(
    Table, ResourceReaderCases,
    testing::Values(
        ReaderCase{"doubled key with the same value",
                   std::string(kSampleResourceJson).replace(1, 0, R"("size":1024,)"), false},
        ReaderCase{"unknown key holding a nested object", with_key("extra", R"({"a":1,"b":2})"), true},
        ReaderCase{"doubled key inside an unknown key's value is skipped with it",
                   with_key("extra", R"({"a":1,"a":2,"b":[{"c":1,"c":1}]})"), true},
        ReaderCase{"unknown key given twice", with_key("extra", "1").replace(1, 0, R"("extra":[],)"), true},
        ReaderCase{"unknown key holding malformed JSON", std::string(kSampleResourceJson).replace(1, 0, R"("x":[1,},)"),
                   false},
        ReaderCase{"lone surrogate escape", std::string(kSampleResourceJson).replace(1, 0, R"("x":"\ud800",)"), false},
        ReaderCase{"bytes that are not UTF-8 in an unknown key",
                   std::string(kSampleResourceJson).replace(1, 0, "\"x\":\"\xff\","), false},
        ReaderCase{"raw control character in a text", std::string(kSampleResourceJson).replace(1, 0, "\"x\":\"a\tb\","),
                   false},
        ReaderCase{"minus zero for an unsigned", with_key("size", "-0"), true},
        ReaderCase{"u64 largest", with_key("size", "18446744073709551615"), true},
        ReaderCase{"missing should_unpause", without_key("should_unpause"), false},
        ReaderCase{"size as a string", with_key("size", R"("5")"), false},
        ReaderCase{"size as 5.0", with_key("size", "5.0"), false},
        ReaderCase{"size as 5e0", with_key("size", "5e0"), false},
        ReaderCase{"negative unsigned", with_key("downloaded_bytes", "-1"), false},
        ReaderCase{"u64 one above the largest", with_key("size", "18446744073709551616"), false},
        ReaderCase{"i64 below the smallest", with_key("time_published", "-9223372036854775809"), false},
        ReaderCase{"i64 smallest", with_key("time_published", "-9223372036854775808"), true},
        ReaderCase{"i64 one above the largest", with_key("time_published", "9223372036854775808"), false},
        ReaderCase{"status in lower case", with_key("status", R"("paused")"), false},
        ReaderCase{"status as a one-key object", with_key("status", R"({"Paused":null})"), true},
        ReaderCase{"status object with a non-null value", with_key("status", R"({"Paused":1})"), false},
        ReaderCase{"status object with two keys", with_key("status", R"({"Paused":null,"Seeding":null})"), false},
        ReaderCase{"status as its position", with_key("status", "2"), false},
        ReaderCase{"null text", with_key("name", "null"), false},
        ReaderCase{"flag as 1", with_key("is_model", "1"), false},
        ReaderCase{"tags holding a number", with_key("tags", R"(["a",1])"), false},
        ReaderCase{"key in other case counts as missing",
                   std::string(kSampleResourceJson).replace(std::string(kSampleResourceJson).find("\"size\""), 6, "\"Size\""),
                   false},
        ReaderCase{"trailing text", std::string(kSampleResourceJson) + " x", false},
        ReaderCase{"second value", std::string(kSampleResourceJson) + "{}", false},
        ReaderCase{"byte-order mark", "\xEF\xBB\xBF" + std::string(kSampleResourceJson), false},
        ReaderCase{"empty text", "", false},
        ReaderCase{"blanks only", " \n\t", false},
        ReaderCase{"cut off", std::string(kSampleResourceJson.substr(0, 100)), false},
        ReaderCase{"not an object", "\"text\"", false}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return "case" + std::to_string(info.index); });

// The first sample of total_nodes holds three numbers where a pair is due, so the path ends in
// index 0. The empty settings object would be refused as well, but it comes later in the text and
// the first fault is the one told.
TEST(RecordReaders, FailureSaysWhere) {
  auto read = save_state_from_json(
      R"({"resources":[],"node_id":"x","node_status":"Online","node_stats":{"total_nodes":[[1,2,3]],"online_nodes":[],"storage_used":[],"download_bandwidth":[],"upload_bandwidth":[]},"config":{"network":{"host":"h","port":1}},"chat":{"mount_status":"Unmounted","namespace":"","name":"","sessions":[]},"settings":{}})");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("/node_stats/total_nodes/0"), std::string::npos) << read.error();
}

TEST(RecordReaders, ADoubledFieldNamesItsPlace) {
  // The second resource gets "size":1 in front of its own "size":1024, so the fault lies at index
  // 1, counted from zero.
  std::string resources = "[" + std::string(kSampleResourceJson) + "," +
                          std::string(kSampleResourceJson).replace(1, 0, R"("size":1,)") + "]";
  auto read = save_state_from_json(
      R"({"resources":)" + resources +
      R"(,"node_id":"x","node_status":"Online","node_stats":{"total_nodes":[],"online_nodes":[],"storage_used":[],"download_bandwidth":[],"upload_bandwidth":[]},"config":{"network":{"host":"h","port":1}},"chat":{"mount_status":"Unmounted","namespace":"","name":"","sessions":[]},"settings":{}})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), R"(key "size" given twice at /resources/1)");
}

// A start reads everything but the resources first and the resources after: the two steps give
// what one read gives, and each fault is still found by one of them, told as one read tells it.
TEST(RecordReaders, ResourcesReadApartGiveTheSameState) {
  // Everything after the resources list, starting with the comma, so that a case can put any list,
  // even a broken one, in front of it.
  const std::string tail =
      R"(,"node_id":"x","node_status":"Offline","node_stats":{"total_nodes":[[1,2]],"online_nodes":[],"storage_used":[],"download_bandwidth":[],"upload_bandwidth":[]},"config":{"network":{"host":"h","port":1}},"chat":{"mount_status":"Mounted","namespace":"n","name":"m","sessions":[{"name":"s","messages":[]}]},"settings":{"chat_system_prompt":"p","velk_hub_url":"u","eth_rpc":"e","base_rpc":"b","velk_contract_eth":"1","velk_contract_base":"2","crowdsale_contract_eth":"3","crowdsale_contract_base":"4"}})";
  // The eight characters of "port":1 are replaced with a port of -1, a fault of range in text that
  // is otherwise well formed.
  const std::string bad_tail = std::string(tail).replace(tail.find("\"port\":1"), 8, "\"port\":-1");
  const std::string sample(kSampleResourceJson);
  const std::string negative_size = std::string(sample).replace(sample.find("\"size\":1024"), 11, "\"size\":-1");
  struct {
    // Raw text, not a parsed list, because several cases break its syntax or cut it off. Where the
    // text ends inside the list, the tail is empty.
    std::string resources;
    std::string tail;
    bool fails;
  } cases[] = {
      {"[]", tail, false},
      {"[" + sample + "," + sample + "]", tail, false},
      // Strings holding brackets, quotation marks and backslashes do not end the list.
      {"[" + std::string(sample).replace(sample.find("\"name\":\"") + 8, 0, R"(]}[{\"\\)") + "]", tail, false},
      {"[" + sample + "," + negative_size + "]", tail, true},
      {"[" + sample + "," + std::string(sample).replace(1, 0, R"("size":1,)") + "]", tail, true},
      {"[" + sample + ",{}]", tail, true},
      {"[" + sample + ",]", tail, true},
      {"[" + sample.substr(0, 40) + "\x01" + sample.substr(40) + "]", tail, true},
      {"[" + sample + ",{]", tail, true},
      {"[" + sample + "," + sample, tail, true},  // the list never closes
      {"[" + sample + "," + sample.substr(0, 60), "", true},  // cut off inside a string
      {"[{}," + sample.substr(0, 60), "", true},
      {"[" + sample + "]", bad_tail, true},
      // A fault in the list comes before one after it, whichever kind each is.
      {"[" + sample + "," + negative_size + "]", bad_tail, true},
      {"[" + sample + ",]", bad_tail, true},
      {"[" + sample + ",{}]", tail.substr(0, 40), true},
  };
  for (const auto& each : cases) {
    const std::string text = R"({"resources":)" + each.resources + each.tail;
    auto whole = save_state_from_json(text);
    // Filled by the first step with the part of the text that holds the list, for the second step
    // to read.
    std::string_view resources_text;
    auto rest = save_state_from_json_but_resources(text, resources_text);
    if (each.fails) {
      ASSERT_FALSE(whole) << text;
      // Either step may find the fault, but the message must be the one a single read gives. With
      // a size of -1 in the list and a port of -1 in the tail, a single read tells of the size, so
      // a first step that fails on such a text must not name the port.
      if (!rest) {
        EXPECT_EQ(rest.error(), whole.error()) << text;
        continue;
      }
      // The second step gets the whole text beside the list, and its errors must match those of
      // one read, including any position they state.
      auto resources = saved_resources_from_json(text, resources_text);
      ASSERT_FALSE(resources) << text;
      EXPECT_EQ(resources.error(), whole.error()) << text;
      continue;
    }
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_TRUE(rest->resources.empty());
    // The part includes both brackets: for an empty list it is "[]".
    EXPECT_EQ(resources_text, each.resources);
    auto resources = saved_resources_from_json(text, resources_text);
    ASSERT_TRUE(resources) << resources.error();
    // The first step left the list empty; moving the resources in completes the state for the
    // comparison.
    rest->resources = std::move(*resources);
    EXPECT_EQ(*rest, *whole);
  }
}

// The scanner passes over plain text eight bytes at a time: a quotation mark, a backslash or a
// control character must stop it at every offset, and the text must read back whole.
TEST(RecordReaders, StringsReadBackWithSpecialsAtEveryOffset) {
  const std::vector<std::string> specials = {"\"", "\\", "\n", "\x01", "\x1f", "\t", "\xc3\xa9"};
  for (std::size_t length = 0; length < 20; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& special : specials) {
        // The special goes in at each offset from the front to the very end, in texts of up to 19
        // plain letters, so it meets every place within a word of eight bytes and the shorter rest
        // after it.
        std::string text(length, 'a');
        text.insert(at, special);
        std::string json;
        append_json_string(json, text);
        std::string read;
        JsonScanner scanner(json);
        ASSERT_TRUE(scanner.read_string(read)) << json;
        ASSERT_EQ(read, text);
        // The closing quotation mark has to be consumed too, with nothing left behind it.
        ASSERT_TRUE(scanner.at_end());
        // The same character raw inside the string: a control character or a lone backslash is
        // refused, a quotation mark ends the string early.
        std::string raw = "\"" + text + "\"";
        JsonScanner raw_scanner(raw);
        std::string raw_read;
        // Both conditions are needed. A raw quotation mark lets the read succeed but too early:
        // with length 3 and offset 1 the text is "a"aa", which gives a and leaves aa" unread. A
        // lone backslash at the end escapes the closing mark instead, so that string never ends.
        const bool ok = raw_scanner.read_string(raw_read) && raw_scanner.at_end();
        // Of the specials, "é" alone may stand unescaped in a JSON string.
        const bool plain = special == "\xc3\xa9";
        ASSERT_EQ(ok, plain) << "length " << length << " at " << at << " special " << int(special[0]);
      }
    }
  }
  // Nine letters in front put the bad byte past the first eight, where a quick pass over plain
  // text could miss it.
  std::string invalid = "\"" + std::string(9, 'a') + "\xff" + std::string(9, 'a') + "\"";
  std::string out;
  JsonScanner invalid_scanner(invalid);
  EXPECT_FALSE(invalid_scanner.read_string(out)) << "bytes that are not UTF-8 inside a plain word";
}

TEST(RecordReaders, DecodesEscapes) {
  std::string text(kSampleResourceJson);
  const std::string name = R"("corpus \"q\"")";
  text.replace(text.find(name), name.size(), R"("\u00e9\ud83d\ude00\/\n\t\\\"\u0000")");
  auto read = resource_from_json(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, std::string("\xC3\xA9\xF0\x9F\x98\x80/\n\t\\\"\0", 12));
}

// An unknown key may hold anything JSON allows, nesting deeper than any stack would bear.
TEST(RecordReaders, SkipsAnUnknownValueOfAnyDepth) {
  // A skip that called itself for each level would go 200000 calls deep, so the depth has to be
  // tracked without recursion.
  const std::size_t depth = 200000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // The deep value is spliced in ahead of the other keys, so every field is read after it. The
  // size of 1 shows that the reader picks up at the right place.
  auto read = resource_from_json(with_key("size", "1").replace(1, 0, R"("deep":)" + deep + ","));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size, 1u);
}

// Malformed text is reported in the JSON library's words, with its line and column.
TEST(RecordReaders, MalformedTextKeepsTheLibrarysMessage) {
  // Four kinds of fault: text cut off, a misspelled literal, no text at all, and text after the
  // end.
  for (const std::string& text : {std::string(kSampleResourceJson.substr(0, 100)), std::string(R"({"status":tru})"),
                                 std::string(""), std::string(kSampleResourceJson) + "x"}) {
    auto read = resource_from_json(text);
    ASSERT_FALSE(read) << text;
    std::string expected;
    try {
      [[maybe_unused]] const auto unused = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
      expected = error.what();
    }
    // Makes sure the library did throw; otherwise the comparison below would have nothing to
    // compare with.
    EXPECT_NE(expected, "");
    // The expected words come from the library at run time, so a change of its wording does not
    // break the test.
    EXPECT_EQ(read.error(), expected);
  }
}

TEST(SaveStateText, FromTheStatesEqualsTheTextOfACopy) {
  AppState app;
  NodeState node;
  // One filled resource and one with its defaults, so both kinds have to survive the round trip.
  node.resources = {sample_resource(), Resource{}};
  node.node_id = "VELKNabc";
  node.node_status = NodeStatus::Offline;
  node.node_stats.storage_used = {{1, 2}, {3, 4}};
  app.config.network.port = 1234;
  app.chat.sessions = {ChatSession{"s", {ChatMessage{"user", "hi \"there\""}}}};
  app.settings.eth_rpc = "x";
  std::string direct;
  save_state_to_json(direct, app, node);
  std::string copied;
  // The second route copies the states first and writes the copy. Both routes must give the same
  // bytes, so a field added to one has to be added to the other.
  save_state_to_json(copied, snapshot_save_state(app, node));
  EXPECT_EQ(direct, copied);
  auto read = save_state_from_json(direct);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, snapshot_save_state(app, node));
}

// The saver's copy follows every kind of change and writes the bytes the states themselves give;
// a step that changes nothing is found to change nothing. Every change to the list moves its
// revision, as the code that changes it does.
TEST(SaveCopy, FollowsEachChangeAndWritesTheSameBytes) {
  AppState app;
  NodeState node;
  node.resources = {sample_resource(), Resource{}, sample_resource()};
  app.chat.sessions = {ChatSession{"s", {ChatMessage{"user", "hi"}}}};
  // Stores the sessions' text with the revision it was made from. That number decides whether the
  // text may be reused, so the helper has to run after a change has raised the revision.
  const auto share_sessions_text = [](AppState& a) {
    auto text = std::make_shared<std::string>();
    append_json(*text, a.chat.sessions);
    a.chat_sessions_text = {a.chat_sessions_revision, std::move(text)};
  };
  // The same for the resources; calling it before the revision moves would store a text already
  // out of date.
  const auto share_resources_text = [](NodeState& n) {
    auto text = std::make_shared<std::string>();
    append_json(*text, n.resources);
    n.resources_text = {n.resources_revision, std::move(text)};
  };
  struct Step {
    const char* what;
    std::function<void(AppState&, NodeState&)> change;
    // What take_changes must return for the step.
    bool changed;
  };
  // The states and the copy carry over from step to step, so the order matters: indexes refer to
  // the lists as earlier steps left them. The first look counts as a change because the copy has
  // taken nothing yet. Sharing a text alone changes nothing that is saved and must return false.
  // The node id, node status, samples, settings, port and chat state are changed without raising a
  // revision, so the copy has to find those by looking at the values.
  const std::vector<Step> steps = {
      {"first look", [](AppState&, NodeState&) {}, true},
      {"nothing", [](AppState&, NodeState&) {}, false},
      {"a figure",
       [](AppState&, NodeState& n) {
         n.resources[1].downloaded_bytes = 99;
         ++n.resources_revision;
       },
       true},
      {"a progress text",
       [](AppState&, NodeState& n) {
         n.resources[1].download_progress = "12.34%";
         ++n.resources_revision;
       },
       true},
      {"same length, other bytes",
       [](AppState&, NodeState& n) {
         // One letter differs and the length is equal, so a comparison of sizes would miss it.
         n.resources[2].name = "corpus \"r\"";
         ++n.resources_revision;
       },
       true},
      {"a string longer",
       [](AppState&, NodeState& n) {
         // The entry grows by 300 bytes, so whatever follows it in the text has to move.
         n.resources[2].torrent += std::string(300, 'x');
         ++n.resources_revision;
       },
       true},
      {"a tag more",
       [](AppState&, NodeState& n) {
         n.resources[0].tags.push_back("\n\x01");
         ++n.resources_revision;
       },
       true},
      {"tags moved between two",
       [](AppState&, NodeState& n) {
         n.resources[0].tags = {"gguf\xc3\xbc", "\xb3n\n\x01"};
         ++n.resources_revision;
       },
       true},
      {"a flag",
       [](AppState&, NodeState& n) {
         n.resources[0].should_unpause = true;
         ++n.resources_revision;
       },
       true},
      {"a variant",
       [](AppState&, NodeState& n) {
         n.resources[1].status = ResourceStatus::Paused;
         ++n.resources_revision;
       },
       true},
      {"the reply's text of the same list", [&](AppState&, NodeState& n) { share_resources_text(n); }, false},
      {"a figure, the reply's text shared",
       [&](AppState&, NodeState& n) {
         n.resources[2].uploaded_bytes = 77;
         ++n.resources_revision;
         // Shared after the revision was raised, so the text belongs to the new list and may be
         // used as it is.
         share_resources_text(n);
       },
       true},
      {"a name, an older text of another list kept",
       [](AppState&, NodeState& n) {
         n.resources[2].name = "renamed";
         // The text is stored under the present revision, which then moves on. It is out of date
         // by the time the copy looks, and using it would put "stale" into the output.
         n.resources_text = {n.resources_revision, std::make_shared<const std::string>("[{\"stale\":true}]")};
         ++n.resources_revision;
       },
       true},
      {"a resource added",
       [](AppState&, NodeState& n) {
         n.resources.push_back(sample_resource());
         ++n.resources_revision;
       },
       true},
      {"the first removed",
       [](AppState&, NodeState& n) {
         // Each remaining resource moves down one place, so matching old and new entries by index
         // would pair different ones.
         n.resources.erase(n.resources.begin());
         ++n.resources_revision;
       },
       true},
      {"restored at a start: every resource Pending",
       [](AppState&, NodeState& n) { restore_saved_resources(std::vector<Resource>(n.resources), n); }, true},
      {"nothing again", [](AppState&, NodeState&) {}, false},
      {"the node id", [](AppState&, NodeState& n) { n.node_id = "VELKNx"; }, true},
      {"the node status", [](AppState&, NodeState& n) { n.node_status = NodeStatus::Offline; }, true},
      {"a sample", [](AppState&, NodeState& n) { n.node_stats.upload_bandwidth.push_back({5, 6}); }, true},
      {"the port", [](AppState& a, NodeState&) { a.config.network.port = 7000; }, true},
      {"a setting", [](AppState& a, NodeState&) { a.settings.base_rpc = "http://h\"/"; }, true},
      {"the chat's state", [](AppState& a, NodeState&) { a.chat.mount_status = ChatMountStatus::Mounted; }, true},
      {"the chat's model", [](AppState& a, NodeState&) { a.chat.name = "m"; }, true},
      {"a session, no shared text",
       [](AppState& a, NodeState&) {
         // No text is shared for this revision, so the copy has to build the sessions' text
         // itself.
         a.chat.sessions.push_back(ChatSession{"t", {}});
         ++a.chat_sessions_revision;
       },
       true},
      {"the reply's text of the same sessions", [&](AppState& a, NodeState&) { share_sessions_text(a); }, false},
      {"a message, the reply's text shared",
       [&](AppState& a, NodeState&) {
         a.chat.sessions[1].messages.push_back(ChatMessage{"assistant", "é\t"});
         ++a.chat_sessions_revision;
         share_sessions_text(a);
       },
       true},
      {"every resource gone",
       [](AppState&, NodeState& n) {
         // An empty list has to come out as [], with nothing kept from the earlier entries.
         n.resources.clear();
         ++n.resources_revision;
       },
       true},
      {"nothing at the end", [](AppState&, NodeState&) {}, false},
  };
  SaveCopy copy;
  for (const Step& step : steps) {
    step.change(app, node);
    // Comes before write_text, which has no access to the states and writes what the copy took
    // here.
    EXPECT_EQ(copy.take_changes(app, node), step.changed) << step.what;
    std::string expected;
    save_state_to_json(expected, app, node);
    std::string written;
    copy.write_text(written);
    // Compared after steps without a change too, so a copy that wrongly reports no change is
    // caught by its text.
    ASSERT_EQ(written, expected) << step.what;
    // The revisions say which lists the copy reflects, and must keep up even when a step touched
    // neither.
    EXPECT_EQ(copy.sessions_revision(), app.chat_sessions_revision) << step.what;
    EXPECT_EQ(copy.resources_revision(), node.resources_revision) << step.what;
  }
}

TEST(RecordReaders, ConfigPortRange) {
  struct {
    // Spliced in as text, so the reader meets 6.968e3 exactly as spelled. A port has to be written
    // as an integer from 0 to 65535: 6968.0 is refused although its value is whole.
    const char* port;
    bool accepted;
  } cases[] = {{"0", true}, {"65535", true}, {"65536", false}, {"-1", false}, {"6968.0", false}, {"6.968e3", false}};
  for (const auto& c : cases) {
    auto read = config_from_json(std::string(R"({"network":{"host":"::1","port":)") + c.port + "}}");
    EXPECT_EQ(read.ok(), c.accepted) << c.port;
  }
  // The port comes before the host here, so the order of keys does not matter inside the nested
  // object either.
  auto read = config_from_json(R"({"network":{"port":65535,"host":"localhost"}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->network.port, 65535);
  EXPECT_EQ(read->network.host, "localhost");
}

TEST(RecordReaders, SettingsTakeAnyStringButNeedEveryKeyOnce) {
  std::string text;
  Settings settings;
  settings.chat_system_prompt = "";
  // No address is checked for its form, and the quotation mark, backslash and newline have to
  // survive escaping and reading.
  settings.eth_rpc = "not a url \"\\\n";
  settings_to_json(text, settings);
  auto read = settings_from_json(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, settings);

  auto document = nlohmann::ordered_json::parse(text);
  // The edits add up on one document: an unknown key is taken, then base_rpc as a number is
  // refused, then base_rpc missing altogether. The unknown key stays in throughout, and the first
  // check shows it is not what causes the later refusals.
  document["unknown"] = 5;
  EXPECT_TRUE(settings_from_json(document.dump()));
  document["base_rpc"] = 5;
  EXPECT_FALSE(settings_from_json(document.dump()));
  document.erase("base_rpc");
  EXPECT_FALSE(settings_from_json(document.dump()));
  // A JSON object in the library holds a key once, so the second eth_rpc is added by text: the
  // closing brace is cut off and put back after it.
  EXPECT_FALSE(settings_from_json(text.substr(0, text.size() - 1) + R"(,"eth_rpc":"x"})"));
}

}  // namespace
}  // namespace velk

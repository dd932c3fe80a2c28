// The state replies copy what they need under the NodeState lock and write it after: the bytes
// must be those the record writers give for the list itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "chat/chat_api.h"
#include "core/app_state.h"
#include "core/json_write.h"
#include "core/node_state.h"
#include "core/records.h"
#include "node/resource_api.h"

namespace velk::node {
namespace {

// Resources with every kind of value the writers treat specially: escapes, NUL and non-ASCII
// bytes, empty texts, no tags and many, every enumeration value, every flag, extreme numbers.
std::vector<Resource> varied_resources(std::size_t count) {
  std::mt19937_64 rng(20261217);
  const std::vector<std::string> texts = {
      "",      "plain",           "q\"uote",         "back\\slash",        std::string("nul\0byte", 8),
      "tab\t", "ünïcødé ✓",       "ctl\x01\x1f\x7f", "a-longer-name-that-leaves-small-string-storage-behind"};
  const auto text = [&] { return texts[rng() % texts.size()] + std::to_string(rng() % 1000); };
  std::vector<Resource> resources(count);
  for (std::size_t i = 0; i < count; ++i) {
    Resource& r = resources[i];
    r.status = static_cast<ResourceStatus>(rng() % 4);
    r.category = static_cast<ResourceCategory>(rng() % 4);
    r.download_progress = i % 3 == 0 ? "100.00%" : text();
    r.downloaded_bytes = i % 7 == 0 ? std::numeric_limits<std::uint64_t>::max() : rng();
    r.uploaded_bytes = rng() % 100000;
    r.namespace_ = text();
    r.name = text();
    r.varnholt_id = "vid-" + std::to_string(i);
    r.torrent = "magnet:?xt=urn:btih:" + std::to_string(rng()) + "&dn=" + text();
    r.torrent_id = rng();
    r.size = rng() % (1ull << 40);
    r.time_published = i % 5 == 0 ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(rng() >> 1);
    for (std::uint64_t t = rng() % 6; t > 0; --t) r.tags.push_back(t % 2 ? "gguf" : text());
    const std::uint64_t flags = rng();
    r.is_model = flags & 1;
    r.is_code = flags & 2;
    r.is_dataset = flags & 4;
    r.is_paper = flags & 8;
    r.is_text_generation = flags & 16;
    r.should_delete = flags & 32;
    r.should_pause = flags & 64;
    r.should_unpause = flags & 128;
  }
  return resources;
}

class StateReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = node_state().with([](NodeState& node) { return std::exchange(node.resources, {}); });
    routes_ = app::route_table();
  }
  void TearDown() override {
    node_state().with([this](NodeState& node) { node.resources = std::move(saved_); });
  }

  static void pin(std::vector<Resource> resources) {
    node_state().with([&](NodeState& node) { node.resources = std::move(resources); });
  }

  web::HttpReply get(std::string_view path) {
    const auto match = web::match_route(routes_, "GET", path);
    EXPECT_TRUE(match) << path;
    if (!match) return web::HttpReply::empty(404);
    web::HttpRequest request;
    request.method = "GET";
    request.path = std::string(path);
    return match->route->handler(request, match->params);
  }

 private:
  std::vector<Resource> saved_;
  std::vector<web::Route> routes_;
};

TEST_F(StateReplies, PinnedResourcesKeepTheirExactText) {
  EXPECT_EQ(get("/api/get_pinned_resources").body, "[]");

  Resource first;
  first.status = ResourceStatus::Seeding;
  first.category = ResourceCategory::Dataset;
  first.download_progress = "42.50%";
  first.downloaded_bytes = 123;
  first.uploaded_bytes = 18446744073709551615u;
  first.namespace_ = "acme";
  first.name = "corpus \"q\"";
  first.varnholt_id = "vid-1";
  first.torrent = "magnet:?xt=urn:btih:00";
  first.torrent_id = 7;
  first.size = 1024;
  first.time_published = -5;
  first.tags = {"gguf", "ünï"};
  first.is_dataset = true;
  first.should_pause = true;
  pin({first, Resource{}});
  const web::HttpReply reply = get("/api/get_pinned_resources");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.headers.empty()) << "a text reply carries no Content-Type";
  EXPECT_EQ(reply.body,
            R"([{"status":"Seeding","category":"Dataset","download_progress":"42.50%","downloaded_bytes":123,)"
            R"("uploaded_bytes":18446744073709551615,"namespace":"acme","name":"corpus \"q\"","varnholt_id":"vid-1",)"
            R"("torrent":"magnet:?xt=urn:btih:00","torrent_id":7,"size":1024,"time_published":-5,"tags":["gguf","ünï"],)"
            R"("is_model":false,"is_code":false,"is_dataset":true,"is_paper":false,"is_text_generation":false,)"
            R"("should_delete":false,"should_pause":true,"should_unpause":false},)"
            R"({"status":"Pending","category":"Model","download_progress":"0.00%","downloaded_bytes":0,)"
            R"("uploaded_bytes":0,"namespace":"","name":"","varnholt_id":"","torrent":"","torrent_id":0,"size":0,)"
            R"("time_published":0,"tags":[],"is_model":false,"is_code":false,"is_dataset":false,"is_paper":false,)"
            R"("is_text_generation":false,"should_delete":false,"should_pause":false,"should_unpause":false}])");
}

TEST_F(StateReplies, ManyResourcesGiveTheWritersBytes) {
  const std::vector<Resource> resources = varied_resources(10000);
  std::string expected;
  append_json(expected, resources);
  pin(resources);
  const web::HttpReply reply = get("/api/get_pinned_resources");
  EXPECT_EQ(reply.status, 200u);
  ASSERT_EQ(reply.body.size(), expected.size());
  EXPECT_TRUE(reply.body == expected) << "the reply differs from the list's own JSON text";
  EXPECT_TRUE(nlohmann::json::accept(reply.body));

  std::vector<Resource> offered;
  for (const Resource& r : resources) {
    if (chat::is_offered_model(r)) offered.push_back(r);
  }
  ASSERT_FALSE(offered.empty());
  // With the room made beforehand, and with none so that every buffer grows while copying.
  for (const std::size_t room : {resources.size(), std::size_t{0}}) {
    ResourceListCopy all = ResourceListCopy::with_room_for(room);
    all.take(resources);
    EXPECT_EQ(all.resources(), resources) << room;
    std::string text;
    all.append_json(text);
    EXPECT_TRUE(text == expected) << room;
    ResourceListCopy models = ResourceListCopy::with_room_for(room);
    models.take(resources, chat::is_offered_model);
    EXPECT_EQ(models.size(), offered.size());
    EXPECT_EQ(models.resources(), offered);
  }
}

TEST_F(StateReplies, LookupsWriteTheFirstMatchOrAnswer500) {
  std::vector<Resource> resources = varied_resources(50);
  resources[10].varnholt_id = "twice";
  resources[10].namespace_ = "acme";
  resources[10].name = "model";
  resources[30].varnholt_id = "twice";
  resources[30].namespace_ = "acme";
  resources[30].name = "model";
  resources[20].namespace_ = "acme";
  resources[20].name = "other";
  pin(resources);
  const auto text_of = [](const Resource& r) {
    std::string text;
    resource_to_json(text, r);
    return text;
  };
  EXPECT_EQ(get("/api/get_resource/twice").body, text_of(resources[10]));
  EXPECT_EQ(get("/api/get_resource/vid-3").body, text_of(resources[3]));
  EXPECT_EQ(get("/api/get_resource_by_name/acme/model").body, text_of(resources[10]));
  EXPECT_EQ(get("/api/get_resource_by_name/acme/other").body, text_of(resources[20]));
  for (const char* path : {"/api/get_resource/TWICE", "/api/get_resource_by_name/acme/nothing",
                           "/api/get_resource_by_name/acm/model"}) {
    const web::HttpReply reply = get(path);
    EXPECT_EQ(reply.status, 500u) << path;
    EXPECT_TRUE(reply.body.empty()) << path;
  }
}

TEST_F(StateReplies, ChatStateOffersTheSameModels) {
  const std::vector<Resource> resources = varied_resources(2000);
  std::vector<Resource> offered;
  for (const Resource& r : resources) {
    if (chat::is_offered_model(r)) offered.push_back(r);
  }
  pin(resources);
  const ChatState chat = app_state().with([](const AppState& app) { return app.chat; });
  std::string expected;
  chat::append_chat_state_reply(expected, offered, chat);
  EXPECT_EQ(get("/api/get_chat_state").body, expected);
}

}  // namespace
}  // namespace velk::node

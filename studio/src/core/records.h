/*
 * Defines the plain records for resources, statistics, settings, configuration and chat, with the
 * compile-time tables that give them a JSON form. EnumNames turns an enumerator into its name by
 * index; RecordFields pairs each key with a member pointer, so generic code can walk a record
 * without knowing its type. The tables are kept by hand: a member missing from its table still
 * counts in == but does not appear in the JSON.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace velk {

// The enumerators count from 0 and serve as indexes into EnumNames, so a new one must go in at the
// same place in both.
enum class ResourceStatus { Pending, Downloading, Paused, Seeding };
enum class ResourceCategory { Model, Code, Paper, Dataset };
enum class NodeStatus { Online, Offline };
enum class ChatMountStatus { Mounted, Unmounted, Mounting };

// Variant names in declared order; the JSON form of an enumeration is its name.
template <class E>
struct EnumNames;
template <>
struct EnumNames<ResourceStatus> {
  // The count is written out: it must grow with the enumeration, and a name left out of the list
  // would become an empty string without a compile error.
  static constexpr std::array<std::string_view, 4> names{"Pending", "Downloading", "Paused", "Seeding"};
};
template <>
struct EnumNames<ResourceCategory> {
  static constexpr std::array<std::string_view, 4> names{"Model", "Code", "Paper", "Dataset"};
};
template <>
struct EnumNames<NodeStatus> {
  static constexpr std::array<std::string_view, 2> names{"Online", "Offline"};
};
template <>
struct EnumNames<ChatMountStatus> {
  static constexpr std::array<std::string_view, 3> names{"Mounted", "Unmounted", "Mounting"};
};

// Paused has the value 2 and yields names[2], "Paused". The index is not checked, so `value` must
// be a declared enumerator, not an arbitrary number cast to the type.
template <class E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

struct Resource {
  ResourceStatus status = ResourceStatus::Pending;
  ResourceCategory category = ResourceCategory::Model;
  std::string download_progress = "0.00%";
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  // The underscore is there because `namespace` is a C++ keyword; the JSON key has none.
  std::string namespace_;
  std::string name;
  std::string varnholt_id;
  std::string torrent;
  std::uint64_t torrent_id = 0;
  std::uint64_t size = 0;
  std::int64_t time_published = 0;
  std::vector<std::string> tags;
  // Nothing in the record ties these flags to `category`; code that changes one has to keep the
  // other in step itself.
  bool is_model = false;
  bool is_code = false;
  bool is_dataset = false;
  bool is_paper = false;
  bool is_text_generation = false;
  // These requests are listed in the field table like the rest, so they are part of the resource's
  // JSON.
  bool should_delete = false;
  bool should_pause = false;
  bool should_unpause = false;

  // Compares all members, including the byte counters and the requests, and takes in new members
  // without a change here.
  bool operator==(const Resource&) const = default;
};

// One sample: milliseconds since the Unix epoch, then the value; a two-element JSON array.
struct StatSample {
  std::uint64_t time_ms = 0;
  // The two-element form is written by StatSample's own append_json overload, not by a table, so a
  // further member would need a change there.
  std::uint64_t value = 0;

  bool operator==(const StatSample&) const = default;
};

// Five independent series; nothing here makes them equal in length or gives their samples the same
// times.
struct NodeStats {
  std::vector<StatSample> total_nodes;
  std::vector<StatSample> online_nodes;
  std::vector<StatSample> storage_used;
  std::vector<StatSample> download_bandwidth;
  std::vector<StatSample> upload_bandwidth;

  bool operator==(const NodeStats&) const = default;
};

// The built-in hub; VELK_HUB_URL, read once at start, replaces it.
inline constexpr std::string_view DEFAULT_HUB_URL = "https://hub.velk.network";
inline constexpr std::string_view APP_VERSION = "1.0.2";

// The hub URL in force for this process: VELK_HUB_URL when set and not empty, else DEFAULT_HUB_URL.
[[nodiscard]] const std::string& hub_url();

struct Settings {
  std::string chat_system_prompt = "You are a helpful assistant.";
  // Evaluated for each Settings built without its own value, so the default follows VELK_HUB_URL;
  // the first such object may be what fixes hub_url() for the process.
  std::string velk_hub_url = hub_url();
  std::string eth_rpc = "https://ethereum-rpc.publicnode.com";
  std::string base_rpc = "https://base-rpc.publicnode.com";
  std::string velk_contract_eth = "0x5A4C3f0B7e9D21a86c4F3E0B2D7A9c61E8f4B2D3";
  std::string velk_contract_base = "0x8B2e6d4a1c9F07E3b5a2D8f6C4e1a9B7d3F5c2e8";
  std::string crowdsale_contract_eth = "0x3c7A9E2B5D8f1a4c6e0b9d2f7a5C3E8B1d4f6a9c";
  std::string crowdsale_contract_base = "0xe4B1C8D6a3f9e2B7C5D0A8F3e6b4C1d9A7E2f5b8";

  bool operator==(const Settings&) const = default;
};

struct ConfigNetwork {
  std::string host = "127.0.0.1";
  // Sixteen bits hold exactly the range of port numbers, 0 to 65535.
  std::uint16_t port = 6968;

  bool operator==(const ConfigNetwork&) const = default;
};

struct Config {
  ConfigNetwork network;

  bool operator==(const Config&) const = default;
};

struct ChatMessage {
  std::string role;
  std::string content;

  bool operator==(const ChatMessage&) const = default;
};

struct ChatSession {
  std::string name;
  std::vector<ChatMessage> messages;

  bool operator==(const ChatSession&) const = default;
};

struct ChatState {
  ChatMountStatus mount_status = ChatMountStatus::Unmounted;
  std::string namespace_;
  std::string name;
  std::vector<ChatSession> sessions;

  // Goes down through each session to its messages, so comparing two equal states reads the whole
  // chat history.
  bool operator==(const ChatState&) const = default;
};

// The key order of each record's JSON form: one table that the readers and both writers share.
template <class Record, class Member>
struct Field {
  // A view, not a copy: the key's characters must outlive the table, as string literals do.
  std::string_view key;
  // Reached as record.*(field.member), which gives the member with its real type, so the matching
  // append_json overload is chosen at compile time.
  Member Record::*member;
};
// Deduces both types from the member pointer, so the table entries need not spell them out.
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

// Declared without a body on purpose of the templates: for a type with no specialisation `list`
// does not exist, which takes the record form of append_json out of overload resolution instead of
// failing inside it.
template <class Record>
struct RecordFields;

template <>
struct RecordFields<Resource> {
  // Entries are written in this order, so a fresh Resource starts
  // {"status":"Pending","category":"Model","download_progress":"0.00%". Moving an entry changes
  // the text, while the order of the struct's members has no effect on it.
  static constexpr auto list = std::make_tuple(
      field("status", &Resource::status), field("category", &Resource::category),
      field("download_progress", &Resource::download_progress),
      field("downloaded_bytes", &Resource::downloaded_bytes),
      field("uploaded_bytes", &Resource::uploaded_bytes), field("namespace", &Resource::namespace_),
      field("name", &Resource::name), field("varnholt_id", &Resource::varnholt_id),
      field("torrent", &Resource::torrent), field("torrent_id", &Resource::torrent_id),
      field("size", &Resource::size), field("time_published", &Resource::time_published),
      field("tags", &Resource::tags), field("is_model", &Resource::is_model),
      field("is_code", &Resource::is_code), field("is_dataset", &Resource::is_dataset),
      field("is_paper", &Resource::is_paper), field("is_text_generation", &Resource::is_text_generation),
      field("should_delete", &Resource::should_delete), field("should_pause", &Resource::should_pause),
      field("should_unpause", &Resource::should_unpause));
};

template <>
struct RecordFields<NodeStats> {
  // Each member is a vector of samples, so a series comes out as an array of pairs:
  // {"total_nodes":[[1000,5]], and so on.
  static constexpr auto list = std::make_tuple(
      field("total_nodes", &NodeStats::total_nodes), field("online_nodes", &NodeStats::online_nodes),
      field("storage_used", &NodeStats::storage_used),
      field("download_bandwidth", &NodeStats::download_bandwidth),
      field("upload_bandwidth", &NodeStats::upload_bandwidth));
};

template <>
struct RecordFields<Settings> {
  static constexpr auto list = std::make_tuple(
      field("chat_system_prompt", &Settings::chat_system_prompt),
      field("velk_hub_url", &Settings::velk_hub_url), field("eth_rpc", &Settings::eth_rpc),
      field("base_rpc", &Settings::base_rpc), field("velk_contract_eth", &Settings::velk_contract_eth),
      field("velk_contract_base", &Settings::velk_contract_base),
      field("crowdsale_contract_eth", &Settings::crowdsale_contract_eth),
      field("crowdsale_contract_base", &Settings::crowdsale_contract_base));
};

template <>
struct RecordFields<ConfigNetwork> {
  static constexpr auto list =
      std::make_tuple(field("host", &ConfigNetwork::host), field("port", &ConfigNetwork::port));
};

template <>
struct RecordFields<Config> {
  static constexpr auto list = std::make_tuple(field("network", &Config::network));
};

template <>
struct RecordFields<ChatMessage> {
  static constexpr auto list =
      std::make_tuple(field("role", &ChatMessage::role), field("content", &ChatMessage::content));
};

template <>
struct RecordFields<ChatSession> {
  static constexpr auto list =
      std::make_tuple(field("name", &ChatSession::name), field("messages", &ChatSession::messages));
};

template <>
struct RecordFields<ChatState> {
  // Sessions nest two levels further, through the tables of ChatSession and ChatMessage; the
  // status goes out by name, "Unmounted" for a fresh state.
  static constexpr auto list = std::make_tuple(
      field("mount_status", &ChatState::mount_status), field("namespace", &ChatState::namespace_),
      field("name", &ChatState::name), field("sessions", &ChatState::sessions));
};

}  // namespace velk

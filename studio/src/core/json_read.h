#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records.h"
#include "core/result.h"

namespace velk {

using JsonDocument = nlohmann::json;

enum class DuplicateKeys { Refuse, LastWins };

// One whole JSON text. Blanks, tabs, line feeds and carriage returns may surround the value;
// anything else after it, an empty text and a byte-order mark are refused. With Refuse, a key
// given twice in one object fails the parse.
[[nodiscard]] Result<JsonDocument> parse_json_text(std::string_view text,
                                                   DuplicateKeys duplicates = DuplicateKeys::Refuse);

// Where a value sits in the document, for error messages ("/resources/3/size").
struct JsonPath {
  const JsonPath* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;

  [[nodiscard]] std::string text() const;
};

namespace json_read_detail {

inline Status fail_at(const JsonPath& path, std::string_view what) {
  std::string message(what);
  message.append(" at ");
  const std::string where = path.text();
  message.append(where.empty() ? "/" : where);
  return fail(std::move(message));
}

}  // namespace json_read_detail

Status read_value(const JsonDocument& json, std::string& out, const JsonPath& path);
Status read_value(const JsonDocument& json, bool& out, const JsonPath& path);
Status read_value(const JsonDocument& json, StatSample& out, const JsonPath& path);

template <class Integer>
  requires std::is_integral_v<Integer> && (!std::is_same_v<Integer, bool>)
Status read_value(const JsonDocument& json, Integer& out, const JsonPath& path) {
  using Limits = std::numeric_limits<Integer>;
  if (json.is_number_unsigned()) {
    const auto number = json.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(Limits::max())) {
      return json_read_detail::fail_at(path, "integer out of range");
    }
    out = static_cast<Integer>(number);
    return {};
  }
  if (json.is_number_integer()) {
    const auto number = json.get<std::int64_t>();
    if (number < static_cast<std::int64_t>(Limits::min())) {
      return json_read_detail::fail_at(path, "integer out of range");
    }
    out = static_cast<Integer>(number);
    return {};
  }
  return json_read_detail::fail_at(path, "expected an integer without fraction or exponent");
}

// An enumeration: its variant name, or an object whose single key is the name and value null.
template <class E>
  requires std::is_enum_v<E>
Status read_value(const JsonDocument& json, E& out, const JsonPath& path) {
  const std::string* name = nullptr;
  if (json.is_string()) {
    name = json.get_ptr<const std::string*>();
  } else if (json.is_object() && json.size() == 1 && json.begin().value().is_null()) {
    name = &json.begin().key();
  } else {
    return json_read_detail::fail_at(path, "expected a variant name");
  }
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return json_read_detail::fail_at(path, "unknown variant \"" + *name + "\"");
}

template <class T>
Status read_value(const JsonDocument& json, std::vector<T>& out, const JsonPath& path);

// A record from an object holding each of its keys (other keys skipped), or from an array
// holding its field values in declared order.
template <class Record, class = decltype(RecordFields<Record>::list)>
Status read_value(const JsonDocument& json, Record& out, const JsonPath& path) {
  constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(RecordFields<Record>::list)>;
  const bool as_array = json.is_array();
  if (!json.is_object() && !as_array) return json_read_detail::fail_at(path, "expected an object");
  if (as_array && json.size() != kFieldCount) {
    return json_read_detail::fail_at(
        path, "expected an array of " + std::to_string(kFieldCount) + " values, got " + std::to_string(json.size()));
  }
  Record record{};
  Status status;
  std::size_t position = 0;
  auto read_field = [&](const auto& field) {
    const std::size_t index = position++;
    if (!status) return;
    const JsonPath field_path{&path, field.key, index, as_array};
    const JsonDocument* element = nullptr;
    if (as_array) {
      element = &json[index];
    } else {
      const auto found = json.find(field.key);
      if (found == json.end()) {
        status = json_read_detail::fail_at(path, "missing key \"" + std::string(field.key) + "\"");
        return;
      }
      element = &*found;
    }
    status = read_value(*element, record.*(field.member), field_path);
  };
  std::apply([&](const auto&... fields) { (read_field(fields), ...); }, RecordFields<Record>::list);
  if (!status) return status;
  out = std::move(record);
  return {};
}

template <class T>
Status read_value(const JsonDocument& json, std::vector<T>& out, const JsonPath& path) {
  if (!json.is_array()) return json_read_detail::fail_at(path, "expected an array");
  std::vector<T> list(json.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const JsonPath element_path{&path, {}, i, true};
    if (Status status = read_value(json[i], list[i], element_path); !status) return status;
  }
  out = std::move(list);
  return {};
}

// A whole text holding one record, read by the strict rules.
template <class Record>
[[nodiscard]] Result<Record> record_from_json_text(std::string_view text) {
  auto document = parse_json_text(text);
  if (!document) return fail(document.error());
  Record record{};
  if (Status status = read_value(*document, record, JsonPath{}); !status) return fail(status.error());
  return record;
}

[[nodiscard]] Result<Resource> resource_from_json(std::string_view text);
[[nodiscard]] Result<Config> config_from_json(std::string_view text);
[[nodiscard]] Result<ChatState> chat_state_from_json(std::string_view text);
[[nodiscard]] Result<Settings> settings_from_json(std::string_view text);

}  // namespace velk

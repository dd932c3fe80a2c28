#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records.h"

namespace velk {

// Appends text as a JSON string: quotation mark, backslash and control characters escaped,
// everything else (slash and non-ASCII included) as its bytes.
void append_json_string(std::string& out, std::string_view text);

// Compact JSON text of the records, appended straight into the caller's buffer.
void append_json(std::string& out, const std::string& text);
void append_json(std::string& out, bool flag);
void append_json(std::string& out, const StatSample& sample);

template <class Integer>
  requires std::is_integral_v<Integer> && (!std::is_same_v<Integer, bool>)
void append_json(std::string& out, Integer number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

template <class E>
  requires std::is_enum_v<E>
void append_json(std::string& out, E value) {
  append_json_string(out, enum_name(value));
}

template <class T>
void append_json(std::string& out, const std::vector<T>& list);

template <class Record, class = decltype(RecordFields<Record>::list)>
void append_json(std::string& out, const Record& record) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... fields) {
        ((out.append(first ? "" : ","), first = false, append_json_string(out, fields.key),
          out.push_back(':'), append_json(out, record.*(fields.member))),
         ...);
      },
      RecordFields<Record>::list);
  out.push_back('}');
}

template <class T>
void append_json(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json(out, list[i]);
  }
  out.push_back(']');
}

void resource_to_json(std::string& out, const Resource& resource);
void settings_to_json(std::string& out, const Settings& settings);
void node_stats_to_json(std::string& out, const NodeStats& stats);

// An in-memory JSON value whose object keys keep their insertion order.
using JsonValue = nlohmann::ordered_json;
// Compact text of a value; bytes that are not UTF-8 are replaced rather than failing.
[[nodiscard]] std::string dump_compact(const JsonValue& value);

}  // namespace velk

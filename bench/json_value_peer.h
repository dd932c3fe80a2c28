#pragma once

// The peer of the text writers: records turned into in-memory values (keys in declared order)
// and dumped. Kept here, beside the benchmark that weighs it; the program writes text directly.

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json_write.h"
#include "core/records.h"

namespace velk::bench {

inline JsonValue to_value(const std::string& text) { return text; }
inline JsonValue to_value(bool flag) { return flag; }
inline JsonValue to_value(std::uint64_t number) { return number; }
inline JsonValue to_value(std::int64_t number) { return number; }

template <class E>
  requires std::is_enum_v<E>
JsonValue to_value(E value) {
  return std::string(enum_name(value));
}

template <class T>
JsonValue to_value(const std::vector<T>& list);

template <class Record, class = decltype(RecordFields<Record>::list)>
JsonValue to_value(const Record& record) {
  JsonValue object = JsonValue::object();
  std::apply([&](const auto&... fields) { ((object[std::string(fields.key)] = to_value(record.*(fields.member))), ...); },
             RecordFields<Record>::list);
  return object;
}

template <class T>
JsonValue to_value(const std::vector<T>& list) {
  JsonValue array = JsonValue::array();
  for (const auto& element : list) array.push_back(to_value(element));
  return array;
}

}  // namespace velk::bench

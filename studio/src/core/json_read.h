#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/json_scanner.h"
#include "core/records.h"
#include "platform/process.h"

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

// One read in progress. `malformed` tells a text that is no JSON at all from one that is JSON
// but not the record: the first is reported in the JSON library's own words.
struct Reading {
  explicit Reading(std::string_view text) : scanner(text) {}
  JsonScanner scanner;
  bool malformed = false;
  std::string scratch;
  // When set, a list of resources is passed over by its brackets alone and its text kept here, to
  // be read later on its own (strictly: a fault in it is found then).
  std::string_view* deferred_resources = nullptr;
};

inline Status fail_at(const JsonPath& path, std::string_view what) {
  std::string message(what);
  message.append(" at ");
  const std::string where = path.text();
  message.append(where.empty() ? "/" : where);
  return fail(ErrorKind::Invalid, std::move(message));
}

inline Status malformed(Reading& reading) {
  reading.malformed = true;
  return fail(ErrorKind::Invalid, "malformed JSON text");
}

// The value at `start` is of the wrong kind: still it must be JSON, else that is the fault.
inline Status mismatch(Reading& reading, std::size_t start, const JsonPath& path, std::string_view what) {
  reading.scanner.rewind(start);
  if (!reading.scanner.skip_value()) return malformed(reading);
  return fail_at(path, what);
}

// The number of values in the array at `start`; the cursor is back at `start` after it.
Result<std::size_t> count_elements(Reading& reading, std::size_t start);

// "key" stands in the object or array-element path under `parent`.
inline JsonPath key_path(const JsonPath& parent, std::string_view key) { return JsonPath{&parent, key, 0, false}; }
inline JsonPath index_path(const JsonPath& parent, std::size_t index) { return JsonPath{&parent, {}, index, true}; }

}  // namespace json_read_detail

using json_read_detail::Reading;

Status read_value(Reading& reading, std::string& out, const JsonPath& path);
Status read_value(Reading& reading, bool& out, const JsonPath& path);
Status read_value(Reading& reading, StatSample& out, const JsonPath& path);
// The name of a variant: a string, or an object whose single key is the name and value null.
Status read_variant_name(Reading& reading, std::string& name, const JsonPath& path);

template <class Integer>
  requires std::is_integral_v<Integer> && (!std::is_same_v<Integer, bool>)
Status read_value(Reading& reading, Integer& out, const JsonPath& path) {
  using Limits = std::numeric_limits<Integer>;
  constexpr std::string_view kNotInteger = "expected an integer without fraction or exponent";
  const std::size_t start = reading.scanner.offset();
  const char first = reading.scanner.peek();
  if (first != '-' && (first < '0' || first > '9')) return json_read_detail::mismatch(reading, start, path, kNotInteger);
  JsonNumber number;
  if (!reading.scanner.read_number(number)) return json_read_detail::malformed(reading);
  if (!number.integer) return json_read_detail::fail_at(path, kNotInteger);
  if (number.negative) {
    // -2^63 included: its magnitude does not fit the signed type, its value does.
    const auto value = static_cast<std::int64_t>(std::uint64_t{0} - number.magnitude);
    if (number.magnitude != 0 && value < static_cast<std::int64_t>(Limits::min())) {
      return json_read_detail::fail_at(path, "integer out of range");
    }
    out = static_cast<Integer>(value);
    return {};
  }
  if (number.magnitude > static_cast<std::uint64_t>(Limits::max())) {
    return json_read_detail::fail_at(path, "integer out of range");
  }
  out = static_cast<Integer>(number.magnitude);
  return {};
}

template <class E>
  requires std::is_enum_v<E>
Status read_value(Reading& reading, E& out, const JsonPath& path) {
  std::string name;
  if (Status read = read_variant_name(reading, name, path); !read) return read;
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return json_read_detail::fail_at(path, "unknown variant \"" + name + "\"");
}

template <class T>
Status read_value(Reading& reading, std::vector<T>& out, const JsonPath& path);

// A record from an object holding each of its keys exactly once (other keys skipped with their
// values, whatever those hold), or from an array holding its field values in declared order.
template <class Record, class = decltype(RecordFields<Record>::list)>
Status read_value(Reading& reading, Record& out, const JsonPath& path) {
  constexpr auto& fields = RecordFields<Record>::list;
  constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  JsonScanner& scanner = reading.scanner;
  const std::size_t start = scanner.offset();
  const char first = scanner.peek();

  if (first == '[') {
    auto count = json_read_detail::count_elements(reading, start);
    if (!count) return fail(count.failure());
    if (*count != kFieldCount) {
      return json_read_detail::fail_at(path, "expected an array of " + std::to_string(kFieldCount) + " values, got " +
                                                 std::to_string(*count));
    }
    (void)scanner.take('[');
    Status status;
    std::size_t index = 0;
    auto read_next = [&](const auto& field) {
      if (!status) return;
      if (index > 0 && !scanner.take(',')) {
        status = json_read_detail::malformed(reading);
        return;
      }
      status = read_value(reading, out.*(field.member), json_read_detail::index_path(path, index++));
    };
    std::apply([&](const auto&... each) { (read_next(each), ...); }, fields);
    if (!status) return status;
    if (!scanner.take(']')) return json_read_detail::malformed(reading);
    return {};
  }
  if (first != '{') return json_read_detail::mismatch(reading, start, path, "expected an object");

  (void)scanner.take('{');
  std::array<bool, kFieldCount> seen{};
  // Keys come in declared order when this program wrote them: the one after the last is tried
  // first, the others only when it is not that one.
  std::size_t expected = 0;
  if (!scanner.take('}')) {
    for (;;) {
      std::string_view key;
      if (!scanner.read_key(reading.scratch, key) || !scanner.take(':')) return json_read_detail::malformed(reading);
      Status status;
      bool known = false;
      std::size_t index = 0;
      bool only_expected = true;
      auto read_if_named = [&](const auto& field) {
        const std::size_t this_index = index++;
        if (known || (only_expected && this_index != expected) || field.key != key) return;
        known = true;
        expected = this_index + 1;
        if (seen[this_index]) {
          status = json_read_detail::fail_at(path, "key \"" + std::string(key) + "\" given twice");
          return;
        }
        seen[this_index] = true;
        status = read_value(reading, out.*(field.member), json_read_detail::key_path(path, field.key));
      };
      std::apply([&](const auto&... each) { (read_if_named(each), ...); }, fields);
      if (!known) {
        only_expected = false;
        index = 0;
        std::apply([&](const auto&... each) { (read_if_named(each), ...); }, fields);
      }
      if (!status) return status;
      if (!known && !scanner.skip_value()) return json_read_detail::malformed(reading);
      if (scanner.take(',')) continue;
      if (scanner.take('}')) break;
      return json_read_detail::malformed(reading);
    }
  }
  Status status;
  std::size_t index = 0;
  auto check_present = [&](const auto& field) {
    if (status && !seen[index]) status = json_read_detail::fail_at(path, "missing key \"" + std::string(field.key) + "\"");
    ++index;
  };
  std::apply([&](const auto&... each) { (check_present(each), ...); }, fields);
  return status;
}

// A list of records this large (100,000 resources take 24 MB) is read into huge pages.
inline constexpr std::size_t kHugePagesFrom = std::size_t{4} << 20;

template <class T>
Status read_value(Reading& reading, std::vector<T>& out, const JsonPath& path) {
  JsonScanner& scanner = reading.scanner;
  const std::size_t start = scanner.offset();
  if (scanner.peek() != '[') return json_read_detail::mismatch(reading, start, path, "expected an array");
  if constexpr (std::is_same_v<T, Resource>) {
    if (reading.deferred_resources != nullptr) {
      if (scanner.pass_over_brackets()) {
        *reading.deferred_resources = scanner.text_since(start);
        out.clear();
        return {};
      }
      // Not even whole: read strictly, which finds the first fault where a whole read finds it.
      scanner.rewind(start);
    }
  }
  std::vector<T> list;
  if constexpr (requires { RecordFields<T>::list; }) {
    // Records are large: room for all of them at once spares the copies of growing (each into
    // fresh pages) and the final shrink, for one more pass over the text.
    auto count = json_read_detail::count_elements(reading, start);
    if (!count) return fail(count.error());
    list.reserve(*count);
    if (list.capacity() * sizeof(T) >= kHugePagesFrom) platform::prefer_huge_pages(list.data(), list.capacity() * sizeof(T));
  }
  (void)scanner.take('[');
  if (!scanner.take(']')) {
    for (;;) {
      list.emplace_back();
      if (Status status = read_value(reading, list.back(), json_read_detail::index_path(path, list.size() - 1)); !status) {
        return status;
      }
      if (scanner.take(',')) continue;
      if (scanner.take(']')) break;
      return json_read_detail::malformed(reading);
    }
  }
  // Lists live as long as the process: no room left over from growing.
  list.shrink_to_fit();
  out = std::move(list);
  return {};
}

// The JSON library's account of what is wrong with a text that is no JSON.
[[nodiscard]] std::string malformed_json_message(std::string_view text, std::size_t offset);

// A whole text holding one record, read straight into the record by the strict rules. Blanks,
// tabs, line feeds and carriage returns may surround the value; anything else after it, an empty
// text and a byte-order mark are refused. On failure nothing of the record is given.
// With `deferred_resources`, a list of resources is left unread as described at Reading; `path`
// names where the text stands in `enclosing`, a larger text holding it, whose faults as JSON are
// told as that text's.
template <class Record>
[[nodiscard]] Result<Record> record_from_json_text(std::string_view text, std::string_view* deferred_resources = nullptr,
                                                   const JsonPath& path = JsonPath{},
                                                   std::string_view enclosing = {}) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail(ErrorKind::Invalid, "byte-order mark before the JSON text");
  Reading reading(text);
  reading.deferred_resources = deferred_resources;
  Record record{};
  Status status = read_value(reading, record, path);
  if (status && !reading.scanner.at_end()) status = json_read_detail::malformed(reading);
  if (!status) {
    if (reading.malformed) {
      if (enclosing.empty()) return fail(ErrorKind::Invalid, malformed_json_message(text, reading.scanner.offset()));
      const auto start = static_cast<std::size_t>(text.data() - enclosing.data());
      return fail(ErrorKind::Invalid, malformed_json_message(enclosing, start + reading.scanner.offset()));
    }
    return fail(status.failure());
  }
  return record;
}

[[nodiscard]] Result<Resource> resource_from_json(std::string_view text);
[[nodiscard]] Result<Config> config_from_json(std::string_view text);
[[nodiscard]] Result<Settings> settings_from_json(std::string_view text);

}  // namespace velk

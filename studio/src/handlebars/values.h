#pragma once

// JavaScript's view of text and values, as Handlebars.js sees the JSON context it renders.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk::handlebars {

using Json = nlohmann::ordered_json;

// Byte length of the character at text[pos] if it is white space for a JavaScript regular
// expression (\s), else 0.
[[nodiscard]] std::size_t space_at(std::string_view text, std::size_t pos);
// Byte length of the white-space character that ends just before `end`, or 0.
[[nodiscard]] std::size_t space_before(std::string_view text, std::size_t end);
[[nodiscard]] std::size_t leading_space_end(std::string_view text);
[[nodiscard]] std::size_t trailing_space_start(std::string_view text);
// A character that `.` does not match.
[[nodiscard]] bool is_line_terminator_at(std::string_view text, std::size_t pos);
[[nodiscard]] bool is_word_char(char c);

// Number::toString.
[[nodiscard]] std::string js_number(double value);
[[nodiscard]] double number_of(const Json& value);
// JavaScript's boolean conversion.
[[nodiscard]] bool js_truthy(const Json& value);
// Handlebars' isEmpty: falsy but not 0, or an empty array.
[[nodiscard]] bool js_empty(const Json& value);
// StringToNumber, for the loose comparison of a string with a number.
[[nodiscard]] double js_string_to_number(std::string_view text);
// "0", "1", ... "4294967294": the keys JavaScript treats as array indices.
[[nodiscard]] std::optional<std::uint64_t> array_index(std::string_view key);

// The value handed to a template: undefined, a node of the context or a value made on the fly
// (a length, a character of a string, a literal argument).
class Value {
 public:
  static Value undefined() { return Value(); }
  static Value of(const Json& node) { return Value(&node); }
  static Value made(Json value) { return Value(std::move(value)); }

  [[nodiscard]] bool is_undefined() const { return std::holds_alternative<std::monostate>(value_); }
  [[nodiscard]] bool is_borrowed() const { return std::holds_alternative<const Json*>(value_); }
  [[nodiscard]] bool is_nullish() const { return is_undefined() || json().is_null(); }
  [[nodiscard]] bool truthy() const { return !is_undefined() && js_truthy(json()); }
  [[nodiscard]] bool empty() const { return is_undefined() || js_empty(json()); }
  [[nodiscard]] const Json& json() const {
    if (const auto* node = std::get_if<const Json*>(&value_)) return **node;
    return std::get<Json>(value_);
  }

 private:
  Value() = default;
  explicit Value(const Json* node) : value_(node) {}
  explicit Value(Json value) : value_(std::move(value)) {}
  std::variant<std::monostate, const Json*, Json> value_;
};

// An own property, as Handlebars' lookupProperty allows: object members, and the indices and
// length of arrays and strings.
[[nodiscard]] Value property(const Value& base, const std::string& name);

// Object.keys order: array-index keys ascending, then the others as inserted.
using Member = std::pair<const std::string*, const Json*>;
[[nodiscard]] std::vector<Member> members_in_key_order(const Json& object);

// String(value) appended to `out`; the reason where JavaScript throws.
[[nodiscard]] std::optional<std::string> append_string(const Json& value, std::string& out);
[[nodiscard]] std::optional<std::string> append_string(const Value& value, std::string& out);

// JavaScript's == between two values; the reason where ToPrimitive throws.
[[nodiscard]] std::optional<std::string> loosely_equal(const Json& a, const Json& b, bool& equal);

}  // namespace velk::handlebars

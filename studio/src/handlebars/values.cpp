/*
 * Gives JSON values and text the behaviour they have in JavaScript: truth, property lookup, key
 * order, printing and loose equality. Printing and equality share one recursive string conversion;
 * both return a reason on failure and put their result in an out parameter. Lookup yields a value
 * that either points into the JSON it came from or owns a copy, so a borrowed result holds only
 * while that JSON lives. Text stays in UTF-8 and passes through UTF-16 units only for the length
 * and characters of a string. No state is kept between calls.
 */
#include "handlebars/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velk::handlebars {

using namespace std::string_view_literals;

namespace {

// Bounds the recursion of append_string_at: a scalar inside 256 nested arrays still prints, while
// one level more returns an error instead of using up the stack.
constexpr int kMaxValueNesting = 256;

// The string as UTF-16 code units, as a JavaScript string holds it (valid UTF-8 assumed; a stray
// byte counts as one unit).
std::vector<std::uint32_t> utf16_units(std::string_view text) {
  std::vector<std::uint32_t> units;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length; a continuation byte found here falls through
    // to 1, so the loop still moves on.
    std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the reads of
    // text[i + k] in range.
    if (i + length > text.size()) length = 1;
    std::uint32_t code = length == 1 ? c : length == 2 ? (c & 0x1Fu) : length == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    // JavaScript holds such a character as two units: U+1F600 leaves 0xF600 after the subtraction
    // and becomes 0xD83D, 0xDE00.
    if (code >= 0x10000) {
      units.push_back(0xD800 + ((code - 0x10000) >> 10));
      units.push_back(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      units.push_back(code);
    }
    i += length;
  }
  return units;
}

// Takes a single UTF-16 unit, so three bytes are the longest form needed; a code above 0xFFFF must
// not be passed in.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;  // a lone surrogate has no UTF-8 form
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Arrays are objects in JavaScript too, so both kinds compare by identity.
bool is_object_like(const Json& value) { return value.is_object() || value.is_array(); }

// A member of a value made on the fly is copied: that value dies with its Value.
Value member_of(const Value& base, const Json& member) {
  return base.is_borrowed() ? Value::of(member) : Value::made(member);
}

// `nesting` is 0 for the outermost value. Text appended before a failure stays in `out`, so its
// content counts only when nullopt comes back.
std::optional<std::string> append_string_at(const Json& value, std::string& out, int nesting) {
  if (nesting > kMaxValueNesting) return "value nested too deep to print";
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else if (value.is_number()) {
    out += js_number(number_of(value));
  } else if (value.is_array()) {
    // The comma is written before the null test, so a null keeps its empty place: [1,null,[2,3]]
    // prints as "1,,2,3".
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      if (value[i].is_null()) continue;
      if (auto error = append_string_at(value[i], out, nesting + 1)) return error;
    }
  } else if (value.is_object()) {
    // An own toString member hides the inherited one, and no JSON value can be called as a
    // function, so JavaScript throws here.
    if (value.contains("toString")) return "Cannot convert object to primitive value";
    out += "[object Object]";
  } else if (nesting == 0) {
    out += "null";
  }
  return std::nullopt;
}

// A JavaScript primitive, for the loose comparison (==).
struct Comparand {
  // Tells which field counts: `text` for a string, `number` for the other two, with a boolean held
  // as 0 or 1.
  enum class Kind { Boolean, Number, String } kind = Kind::String;
  double number = 0;
  std::string text;
};

// Null does not get here, as loosely_equal settles it first. An array or object is compared by its
// string form: [5] becomes "5", which then equals the number 5.
std::optional<std::string> to_comparand(const Json& value, Comparand& out) {
  if (value.is_boolean()) {
    out = Comparand{Comparand::Kind::Boolean, value.get<bool>() ? 1.0 : 0.0, {}};
  } else if (value.is_number()) {
    out = Comparand{Comparand::Kind::Number, number_of(value), {}};
  } else if (value.is_string()) {
    out = Comparand{Comparand::Kind::String, 0, value.get<std::string>()};
  } else {
    out = Comparand{Comparand::Kind::String, 0, {}};
    return append_string_at(value, out.text, 0);
  }
  return std::nullopt;
}

bool comparands_equal(const Comparand& x, const Comparand& y) {
  using Kind = Comparand::Kind;
  if (x.kind == y.kind) return x.kind == Kind::String ? x.text == y.text : x.number == y.number;
  // Mixed kinds compare as numbers: booleans as 0 and 1, strings by StringToNumber.
  const auto as_number = [](const Comparand& p) {
    // Text that is no number becomes NaN, which equals nothing: "1" equals true, but "true" does
    // not.
    return p.kind == Kind::String ? js_string_to_number(p.text) : p.number;
  };
  return as_number(x) == as_number(y);
}

}  // namespace

// "0", "1", ... "4294967294": the keys JavaScript treats as array indices.
std::optional<std::uint64_t> array_index(std::string_view key) {
  // Only the canonical spelling is an index: "0" is one, "01" is a plain name. Ten digits at most
  // also means the sum below cannot overflow 64 bits.
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // An array holds at most 4294967295 elements, so the highest index is one less.
  if (value > 4294967294u) return std::nullopt;
  return value;
}

// Text as JavaScript regular expressions see it.

// Byte length of the character at text[pos] if it is white space for a JavaScript regular
// expression (\s), else 0.
std::size_t space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  // Reads past the end as 0, which no test below accepts, so a sequence cut short is not white
  // space.
  const auto byte = [&](std::size_t i) -> unsigned {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u;
  };
  const unsigned c = byte(0);
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') return 1;
  if (c == 0xC2 && byte(1) == 0xA0) return 2;                    // U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2) {
    const unsigned b1 = byte(1), b2 = byte(2);
    // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  if (c == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return 3;  // U+FEFF
  return 0;
}

// Byte length of the white-space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  // The lengths must agree, or a space further back would count: in " a" the try with length 2
  // finds a space of 1 byte, which does not end at `end`.
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (space_at(text, end - length) == length) return length;
  }
  return 0;
}

// Returns the offset of the first character that is not white space, or text.size() when there is
// none.
std::size_t leading_space_end(std::string_view text) {
  std::size_t pos = 0;
  while (const std::size_t n = space_at(text, pos)) pos += n;
  return pos;
}

// Returns 0 for text that is all white space, so its result can lie before that of
// leading_space_end.
std::size_t trailing_space_start(std::string_view text) {
  std::size_t end = text.size();
  while (const std::size_t n = space_before(text, end)) end -= n;
  return end;
}

// A character that `.` does not match.
bool is_line_terminator_at(std::string_view text, std::size_t pos) {
  // `pos` must be below text.size(), since text[pos] is not checked.
  return text[pos] == '\n' || text[pos] == '\r' || text.substr(pos, 3) == "\u2028"sv ||
         text.substr(pos, 3) == "\u2029"sv;
}

// ASCII only, like JavaScript's \w by default: no byte of a multibyte character passes.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Number::toString: the shortest digits that read back as the same double, placed as JavaScript does.
std::string js_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Takes in -0 as well, which JavaScript prints without its sign.
  if (value == 0) return "0";
  std::string out;
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buffer[64];
  // With no precision given, to_chars writes the shortest digits that read back exactly: 1500
  // becomes "1.5e+03".
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits(1, scientific[0]);
  // A single digit has no point, as in "1e+21" where the 'e' is at 1; otherwise the point at 1 is
  // skipped.
  if (e > 1) digits += scientific.substr(2, e - 2);
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!exponent_text.empty() && exponent_text[0] == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  const int k = static_cast<int>(digits.size());
  // n is where the decimal point falls, counted from the first digit. 1500 has digits "15" and n =
  // 4, so two zeros follow; 12.5 has "125" and n = 2; 0.000001 has "1" and n = -5, so five zeros
  // come after "0.".
  const int n = exponent + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // Reached from 1e21 upwards (n = 22) and from 1e-7 downwards (n = -6), printed as "1e+21" and
    // "1e-7".
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

double number_of(const Json& value) {
  // The unsigned test must come first: is_number_integer also holds for unsigned values, and a
  // large one read as signed would turn negative. Above 2^53 the result is rounded to a double, as
  // in JavaScript.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return value.get<double>();
}

// JavaScript's boolean conversion.
bool js_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    const double number = number_of(value);
    return number != 0 && !std::isnan(number);
  }
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // Arrays and objects are truthy even when empty; js_empty treats the empty array apart for that
  // reason.
  return true;
}

// StringToNumber, for the loose comparison of a string with a number.
double js_string_to_number(std::string_view text) {
  const std::size_t begin = leading_space_end(text);
  // For blank text the trailing start is 0 and lies before `begin`; max keeps the length from
  // wrapping around and leaves an empty body, which counts as 0.
  const std::size_t end = std::max(begin, trailing_space_start(text));
  std::string_view body = text.substr(begin, end - begin);
  if (body.empty()) return 0;
  // A bare "0x" is too short for this branch and ends as NaN in the decimal scan, as does a signed
  // "-0x10".
  if (body.size() > 2 && body[0] == '0') {
    int base = 0;
    const char marker = static_cast<char>(body[1] | 0x20);
    if (marker == 'x') base = 16;
    if (marker == 'o') base = 8;
    if (marker == 'b') base = 2;
    if (base != 0) {
      double result = 0;
      for (const char c : body.substr(2)) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0 || digit >= base) return std::nan("");
        result = result * base + digit;
      }
      return result;
    }
  }
  double sign = 1;
  std::string_view unsigned_body = body;
  if (body[0] == '+' || body[0] == '-') {
    sign = body[0] == '-' ? -1 : 1;
    unsigned_body.remove_prefix(1);
  }
  if (unsigned_body == "Infinity") return sign * HUGE_VAL;
  // StrDecimalLiteral: digits [. digits] | . digits, then an optional exponent.
  std::size_t i = 0, int_digits = 0, fraction_digits = 0;
  while (i < unsigned_body.size() && unsigned_body[i] >= '0' && unsigned_body[i] <= '9') ++i, ++int_digits;
  if (i < unsigned_body.size() && unsigned_body[i] == '.') {
    ++i;
    while (i < unsigned_body.size() && unsigned_body[i] >= '0' && unsigned_body[i] <= '9') ++i, ++fraction_digits;
  }
  // "5." and ".5" pass, while a lone "." or sign has no digit and is NaN.
  if (int_digits + fraction_digits == 0) return std::nan("");
  if (i < unsigned_body.size() && (unsigned_body[i] == 'e' || unsigned_body[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < unsigned_body.size() && (unsigned_body[j] == '+' || unsigned_body[j] == '-')) ++j;
    const std::size_t digits_start = j;
    while (j < unsigned_body.size() && unsigned_body[j] >= '0' && unsigned_body[j] <= '9') ++j;
    if (j == digits_start) return std::nan("");
    i = j;
  }
  if (i != unsigned_body.size()) return std::nan("");
  // strtod needs a terminated string, which a view does not promise. The scan above has already
  // turned away forms that strtod takes and JavaScript does not, such as "inf" or "nan".
  const std::string copy(body);
  return std::strtod(copy.c_str(), nullptr);
}

// The value handed to a template: undefined, a node of the context or a value made on the fly

bool js_empty(const Json& value) {
  if (value.is_array()) return value.empty();
  // The number test leaves 0 out of the empty values although it is falsy; null, false, "" and NaN
  // stay in.
  return !js_truthy(value) && !(value.is_number() && number_of(value) == 0);
}

// A failed lookup is undefined rather than an error, also on null, numbers and booleans, so a
// longer path can go on from it.
Value property(const Value& base, const std::string& name) {
  if (base.is_undefined()) return Value::undefined();
  const Json& value = base.json();
  if (value.is_object()) {
    const auto it = value.find(name);
    if (it == value.end()) return Value::undefined();
    return member_of(base, *it);
  }
  if (value.is_array()) {
    if (name == "length") return Value::made(Json(value.size()));
    const auto index = array_index(name);
    if (!index || *index >= value.size()) return Value::undefined();
    return member_of(base, value[*index]);
  }
  if (value.is_string()) {
    // Length and index count units, not bytes or characters: U+1F600 has length 2, and each half
    // alone comes out as U+FFFD.
    const auto units = utf16_units(value.get_ref<const std::string&>());
    if (name == "length") return Value::made(Json(units.size()));
    const auto index = array_index(name);
    if (!index || *index >= units.size()) return Value::undefined();
    std::string character;
    append_utf8(character, units[*index]);
    return Value::made(Json(character));
  }
  return Value::undefined();
}

// The pointers returned lead into `object`, which must outlive them unchanged. Keys "b", "10",
// "2", "a" come out as "2", "10", "b", "a".
std::vector<Member> members_in_key_order(const Json& object) {
  std::vector<std::pair<std::uint64_t, Member>> indexed;
  std::vector<Member> named;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Member member{&it.key(), &it.value()};
    if (const auto index = array_index(it.key())) {
      indexed.emplace_back(*index, member);
    } else {
      named.push_back(member);
    }
  }
  std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Member> ordered;
  ordered.reserve(object.size());
  for (const auto& [index, member] : indexed) ordered.push_back(member);
  ordered.insert(ordered.end(), named.begin(), named.end());
  return ordered;
}

std::optional<std::string> append_string(const Json& value, std::string& out) { return append_string_at(value, out, 0); }

std::optional<std::string> append_string(const Value& value, std::string& out) {
  // Undefined has no JSON form, so it is printed here; a null goes on and prints as "null".
  if (value.is_undefined()) {
    out += "undefined";
    return std::nullopt;
  }
  return append_string_at(value.json(), out, 0);
}

// `equal` is set only when nullopt is returned.
std::optional<std::string> loosely_equal(const Json& a, const Json& b, bool& equal) {
  if (&a == &b) {
    equal = true;
    return std::nullopt;
  }
  // Two distinct objects are never equal, and null equals only null.
  if ((is_object_like(a) && is_object_like(b)) || a.is_null() || b.is_null()) {
    equal = a.is_null() && b.is_null();
    return std::nullopt;
  }
  Comparand x, y;
  if (auto error = to_comparand(a, x)) return error;
  if (auto error = to_comparand(b, y)) return error;
  equal = comparands_equal(x, y);
  return std::nullopt;
}

}  // namespace velk::handlebars

/*
 * Compiles Handlebars templates into a tree once and renders them against JSON. Registration
 * checks the text's encoding, then the lexer makes tokens, a recursive-descent parser builds
 * programs of statements and refuses unsupported syntax with its line, and a whitespace pass trims
 * the tree's text in place. Rendering reads the finished tree with a scope made of a context, its
 * ancestors and a data frame. Nested programs write to one shared output string, while numbers are
 * held back because neighbouring ones may still add up as in JavaScript.
 */
#include "web/handlebars.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The lexer, the grammar actions and the whitespace pass follow Handlebars.js 4.7.8 closely,
// quirks included, because page output is compared byte for byte with it.

namespace velk::web {

using Json = TemplateContext;
using namespace std::string_view_literals;

namespace {

// 64 MiB. The size is compared after a statement has been written, so the buffer can pass the
// bound before rendering fails.
constexpr std::size_t kMaxOutputBytes = 64u << 20;
// One step is counted per program run and one per statement, so an #each with an empty body still
// pays for its items.
constexpr std::uint64_t kMaxRenderSteps = 10'000'000;
// Bounds the recursion of append_string through arrays within arrays.
constexpr int kMaxValueNesting = 256;

// ---------------------------------------------------------------------------------------------
// Text as JavaScript regular expressions see it.

// Byte length of the character at text[pos] if it is white space for a JavaScript regular
// expression (\s), else 0.
std::size_t space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  // Past the end this reads as 0, so a character cut short by the end of the text matches none of
  // the tests below.
  const auto byte = [&](std::size_t i) -> unsigned {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u;
  };
  const unsigned c = byte(0);
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') return 1;
  if (c == 0xC2 && byte(1) == 0xA0) return 2;                    // U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2) {
    const unsigned b1 = byte(1), b2 = byte(2);
    // U+2000 to U+200A, the separators U+2028 and U+2029, and U+202F.
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  if (c == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return 3;  // U+FEFF
  return 0;
}

// Byte length of the white-space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  // Tries one, two, then three bytes, and accepts a length only when the character found there
  // reaches exactly to the end. For U+00A0 (C2 A0) the last byte alone is no space, but the last
  // two are.
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (space_at(text, end - length) == length) return length;
  }
  return 0;
}

// Gives text.size() when the text is nothing but white space; is_next_whitespace relies on that.
std::size_t leading_space_end(std::string_view text) {
  std::size_t pos = 0;
  while (const std::size_t n = space_at(text, pos)) pos += n;
  return pos;
}

// Gives 0 when the text is nothing but white space, which is_prev_whitespace relies on.
std::size_t trailing_space_start(std::string_view text) {
  std::size_t end = text.size();
  while (const std::size_t n = space_before(text, end)) end -= n;
  return end;
}

// A character that `.` does not match.
bool is_line_terminator_at(std::string_view text, std::size_t pos) {
  // pos must lie inside the text. The separators U+2028 and U+2029 take three bytes in UTF-8,
  // hence the comparison of substrings.
  return text[pos] == '\n' || text[pos] == '\r' || text.substr(pos, 3) == "\u2028"sv ||
         text.substr(pos, 3) == "\u2029"sv;
}

// ASCII only, like \w in a JavaScript expression without flags. It decides where "else" and "this"
// end as words.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The lead byte gives the length and the top bits, and continuation bytes add six bits apiece. E2
// 82 AC starts at 2, becomes 130 and then 8364, which is U+20AC.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end is refused
    // rather than read past.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by sequence length: the smallest code that needs that many bytes. C0 80 decodes to
    // 0, below 0x80, and is refused as overlong; so are surrogates and codes above U+10FFFF.
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The string as UTF-16 code units, as a JavaScript string holds it (valid UTF-8 assumed; a stray
// byte counts as one unit).
std::vector<std::uint32_t> utf16_units(std::string_view text) {
  std::vector<std::uint32_t> units;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the text falls back to a single byte, which keeps the loop
    // below inside the text.
    if (i + length > text.size()) length = 1;
    std::uint32_t code = length == 1 ? c : length == 2 ? (c & 0x1Fu) : length == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    if (code >= 0x10000) {
      // Codes above U+FFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600: its upper bits
      // give D83D and its lower ten bits DE00.
      units.push_back(0xD800 + ((code - 0x10000) >> 10));
      units.push_back(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      units.push_back(code);
    }
    i += length;
  }
  return units;
}

// Takes one UTF-16 unit at a time, so three bytes are enough and there is no four-byte form. One
// half of a surrogate pair comes out as U+FFFD.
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

// "0", "1", ... "4294967294": the keys JavaScript treats as array indices.
std::optional<std::uint64_t> array_index(std::string_view key) {
  // At most ten digits, so the sum below cannot overflow 64 bits. A leading zero makes "01" an
  // ordinary name.
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 4294967295 is the first number that JavaScript no longer takes as an array index.
  if (value > 4294967294u) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------------
// JavaScript values.

// Number::toString: the shortest digits that read back as the same double, placed as JavaScript does.
std::string js_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Negative zero arrives here too and prints without a sign, as in JavaScript.
  if (value == 0) return "0";
  std::string out;
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buffer[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  // The digits are gathered without their point: 123.45 is written as 1.2345e+02, which gives
  // "12345" and exponent 2.
  std::string digits(1, scientific[0]);
  if (e > 1) digits += scientific.substr(2, e - 2);
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (!exponent_text.empty() && exponent_text[0] == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // k counts the digits and n is where the decimal point falls, counted from the first digit. For
  // 123.45 k is 5 and n is 3, so the second case below places the point after "123".
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  // Whole numbers below 1e21. For 1e20 k is 1 and n is 21, giving a 1 and twenty zeros; 1e21 has n
  // 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    // Small fractions down to a millionth. 0.000001 has n -5, so five zeros go before the 1; 1e-7
    // has n -6 and prints as "1e-7".
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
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

// The unsigned test comes first because the library counts unsigned numbers as integers as well.
// Integers beyond 2^53 may be rounded, as JavaScript numbers are.
double number_of(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return value.get<double>();
}

bool is_object_like(const Json& value) { return value.is_object() || value.is_array(); }

// JavaScript's boolean conversion.
bool js_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    const double number = number_of(value);
    return number != 0 && !std::isnan(number);
  }
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // Objects and arrays are true even when empty. The exception that #if makes for an empty array
  // is in render_block.
  return true;
}

// StringToNumber, for the loose comparison of a string with a number.
double js_string_to_number(std::string_view text) {
  const std::size_t begin = leading_space_end(text);
  // For text of white space alone the trailing start is 0 while begin is the size; max keeps the
  // length from wrapping.
  const std::size_t end = std::max(begin, trailing_space_start(text));
  std::string_view body = text.substr(begin, end - begin);
  // JavaScript converts an empty or blank string to 0, so it equals 0 and false in a loose
  // comparison.
  if (body.empty()) return 0;
  if (body.size() > 2 && body[0] == '0') {
    int base = 0;
    // Setting bit 0x20 turns an upper-case letter into lower case, so 0X1F is read like 0x1f. A
    // prefix allows no sign: "-0x10" takes the decimal path below and fails at the x.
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
  // Matched with this exact spelling, after an optional sign.
  if (unsigned_body == "Infinity") return sign * HUGE_VAL;
  // StrDecimalLiteral: digits [. digits] | . digits, then an optional exponent.
  std::size_t i = 0, int_digits = 0, fraction_digits = 0;
  while (i < unsigned_body.size() && unsigned_body[i] >= '0' && unsigned_body[i] <= '9') ++i, ++int_digits;
  if (i < unsigned_body.size() && unsigned_body[i] == '.') {
    ++i;
    while (i < unsigned_body.size() && unsigned_body[i] >= '0' && unsigned_body[i] <= '9') ++i, ++fraction_digits;
  }
  // A lone "." or "e5" has no digits and is not a number, while "5." and ".5" both are.
  if (int_digits + fraction_digits == 0) return std::nan("");
  if (i < unsigned_body.size() && (unsigned_body[i] == 'e' || unsigned_body[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < unsigned_body.size() && (unsigned_body[j] == '+' || unsigned_body[j] == '-')) ++j;
    const std::size_t digits_start = j;
    while (j < unsigned_body.size() && unsigned_body[j] >= '0' && unsigned_body[j] <= '9') ++j;
    // An exponent needs at least one digit: "1e" and "1e+" are not numbers.
    if (j == digits_start) return std::nan("");
    i = j;
  }
  // Trailing characters make the whole text not a number; no valid prefix is accepted.
  if (i != unsigned_body.size()) return std::nan("");
  // strtod would also take forms that JavaScript refuses, such as "nan" or a signed hexadecimal,
  // so the grammar is checked first. It needs a terminated string, hence the copy.
  const std::string copy(body);
  return std::strtod(copy.c_str(), nullptr);
}

// The value handed to a template: undefined, a node of the context or a value made on the fly
// (a length, a character of a string, a literal argument).
class Value {
 public:
  static Value undefined() { return Value(); }
  // Keeps a pointer and no copy: the node must outlive the Value. Nodes of the render's context
  // do.
  static Value of(const Json& node) { return Value(&node); }
  static Value made(Json value) { return Value(std::move(value)); }

  [[nodiscard]] bool is_undefined() const { return std::holds_alternative<std::monostate>(value_); }
  [[nodiscard]] bool is_borrowed() const { return std::holds_alternative<const Json*>(value_); }
  // The order matters: json() may be called only once undefined is ruled out.
  [[nodiscard]] bool is_nullish() const { return is_undefined() || json().is_null(); }
  // Must not be called on an undefined value: std::get would throw.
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

// Stands in for a null context where a helper runs, as Handlebars' sealed empty object does.
const Json& null_context() {
  // One object for the whole program, so that call_program can recognise it by its address.
  static const Json kNullContext = Json::object();
  return kNullContext;
}

// ---------------------------------------------------------------------------------------------
// Tokens.

enum class Tok {
  Content,
  Comment,
  Open,
  OpenUnescaped,
  OpenBlock,
  OpenEndBlock,
  // A complete {{else}} or {{^}} tag. OpenInverse and OpenInverseChain below begin {{^name}} and
  // {{else name}}, which carry on with more tokens.
  Inverse,
  OpenInverse,
  OpenInverseChain,
  OpenPartial,
  OpenPartialBlock,
  Close,
  CloseUnescaped,
  OpenSexpr,
  CloseSexpr,
  Equals,
  // A name, "." or "..", or a [segment], whose text keeps its brackets so that the parser can tell
  // [this] from this.
  Id,
  Sep,
  String,
  Number,
  Boolean,
  Undefined,
  Null,
  Data,
  OpenBlockParams,
  CloseBlockParams,
  Eof,
};

// text is the source spelling, flags included, except where backslashes or quotes were taken out
// of content, strings and segments. line is where the token starts.
struct Token {
  Tok type = Tok::Eof;
  std::string text;
  int line = 0;
};

// "open" of Handlebars' stripFlags: the third character of an opening token is "~".
bool strips_open(const Token& token) { return token.text.size() > 2 && token.text[2] == '~'; }
// "close": the third character from the end of a closing token is "~".
bool strips_close(const Token& token) {
  return token.text.size() >= 3 && token.text[token.text.size() - 3] == '~';
}

// Suffix shared by the lexer's and the parser's messages.
std::string at_line(int line) { return " (line " + std::to_string(line) + ")"; }

// A scanner with three states. The lex_ methods start at pos_, push what they recognise, and
// return nothing on success or a message on failure, to which run adds the line. The tokens own
// their text, while the source itself is viewed and must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<std::vector<Token>> run() {
    while (true) {
      std::optional<std::string> error;
      switch (state_) {
        case State::Text:
          if (pos_ == text_.size()) {
            // Ends the token list with Eof, which the parser needs in order to stop. It is pushed
            // in the text state alone; input that ends inside a mustache is reported as unclosed.
            push(Tok::Eof, pos_, "");
            return std::move(tokens_);
          }
          error = lex_text();
          break;
        case State::EscapedText:
          error = lex_escaped_text();
          break;
        case State::Mustache:
          error = lex_mustache();
          break;
      }
      if (error) return fail(*error + at_line(line_));
    }
  }

 private:
  enum class State { Text, EscapedText, Mustache };

  // Counts the line breaks it moves over, so moves must go forward. Setting pos_ directly would
  // leave line_ behind.
  void advance_to(std::size_t pos) {
    line_ += static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                         text_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    pos_ = pos;
  }
  void push(Tok type, std::size_t end, std::string text) {
    // The line is stored before moving on, so a token spanning several lines reports its first.
    tokens_.push_back(Token{type, std::move(text), line_});
    advance_to(end);
  }
  void push_span(Tok type, std::size_t end) { push(type, end, std::string(text_.substr(pos_, end - pos_))); }
  // The token text_[pos_, end), lexing on in the same state.
  std::optional<std::string> emit(Tok type, std::size_t end) {
    push_span(type, end);
    return std::nullopt;
  }
  // The same for a token that ends a mustache: text follows.
  std::optional<std::string> emit_last(Tok type, std::size_t end) {
    push_span(type, end);
    state_ = State::Text;
    return std::nullopt;
  }
  [[nodiscard]] bool starts_with(std::size_t pos, std::string_view prefix) const {
    // The clamp lets callers look beyond the end of the text: substr would throw, and here the
    // answer is simply no.
    return text_.substr(std::min(pos, text_.size())).substr(0, prefix.size()) == prefix;
  }
  [[nodiscard]] std::size_t skip_space(std::size_t pos) const {
    while (const std::size_t n = space_at(text_, pos)) pos += n;
    return pos;
  }

  // Text up to the next "{{"; a backslash before it makes the mustache literal text, two
  // backslashes print one backslash and keep the mustache.
  std::optional<std::string> lex_text() {
    const std::size_t open = text_.find("{{", pos_);
    const std::size_t end = open == std::string_view::npos ? text_.size() : open;
    // Handlebars' lexer rules for text do not match a NUL, so such a template is refused rather
    // than rendered differently.
    if (text_.substr(pos_, end - pos_).find('\0') != std::string_view::npos) return "NUL character in template text";
    std::string content(text_.substr(pos_, end - pos_));
    if (open == std::string_view::npos) {
      push(Tok::Content, end, std::move(content));
      return std::nullopt;
    }
    State next = State::Mustache;
    // Two backslashes must be tested first, since they end with one as well. With a single
    // backslash before {{x}} the braces print as text; with two, one backslash prints and x is
    // still looked up.
    if (content.size() >= 2 && content.ends_with("\\\\")) {
      content.pop_back();
    } else if (content.ends_with('\\')) {
      content.pop_back();
      next = State::EscapedText;
    }
    // No empty token is made, but the position must still move past a backslash that was the whole
    // text.
    if (!content.empty()) {
      push(Tok::Content, end, std::move(content));
    } else {
      advance_to(end);
    }
    state_ = next;
    return std::nullopt;
  }

  // After \{{: text up to the next "{{", "\{{" or "\\{{", at least the two braces.
  std::optional<std::string> lex_escaped_text() {
    // Skips the braces that start the literal text; searching from pos_ would find them again and
    // make no progress.
    const std::size_t from = pos_ + 2;
    std::size_t end = text_.size();
    if (const std::size_t open = text_.find("{{", from); open != std::string_view::npos) {
      end = open;
      // Stops in front of one or two backslashes and leaves them in the input, so lex_text can
      // decide what they mean for the next braces.
      if (open >= from + 1 && text_[open - 1] == '\\') {
        end = open - 1;
        if (open >= from + 2 && text_[open - 2] == '\\') end = open - 2;
      }
    }
    if (text_.substr(pos_, end - pos_).find('\0') != std::string_view::npos) return "NUL character in template text";
    push_span(Tok::Content, end);
    state_ = State::Text;
    return std::nullopt;
  }

  // A quoted string or a [segment]: the closing character is the first one not escaped by a
  // backslash; without one, the last escaped one closes it (the regular expression backtracks).
  [[nodiscard]] std::optional<std::size_t> closing(std::size_t pos, char close) const {
    std::optional<std::size_t> last_escaped;
    // An escaped closing character is stepped over but remembered. In "a\"}} with no further
    // quote, the escaped quote ends the string and the backslash stays part of it.
    for (std::size_t i = pos; i < text_.size();) {
      if (text_[i] == '\\' && i + 1 < text_.size() && text_[i + 1] == close) {
        last_escaped = i + 1;
        i += 2;
      } else if (text_[i] == close) {
        return i;
      } else {
        ++i;
      }
    }
    return last_escaped;
  }

  // What may follow a name. The end of the text does not count, so a name cut off there is an
  // error and not a token.
  [[nodiscard]] bool is_id_lookahead(std::size_t pos) const {
    if (pos >= text_.size()) return false;
    const char c = text_[pos];
    return c == '=' || c == '~' || c == '}' || c == '/' || c == '.' || c == ')' || c == '|' || space_at(text_, pos);
  }
  // Narrower than for names: with "=", "/", "." or "|" after it, a word such as true or a number
  // is read as a name, which lets items.0.name use 0 as a key.
  [[nodiscard]] bool is_literal_lookahead(std::size_t pos) const {
    if (pos >= text_.size()) return false;
    const char c = text_[pos];
    return c == '~' || c == '}' || c == ')' || space_at(text_, pos);
  }
  // Byte length of the identifier character at pos, or 0.
  [[nodiscard]] std::size_t id_char_at(std::size_t pos) const {
    const auto c = static_cast<unsigned char>(text_[pos]);
    if (c >= 0x80) {
      if (space_at(text_, pos)) return 0;
      // The whole multi-byte character belongs to the name, its length taken from the lead byte;
      // the cap below keeps a cut-off one inside the text.
      std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      return std::min(length, text_.size() - pos);
    }
    // ASCII punctuation that ends a name. Characters not listed, such as "-", "$", ":" and "?",
    // may be part of one.
    constexpr std::string_view kExcluded = "!\"#%&'()*+,./;<=>@[\\]^`{|}~";
    if (space_at(text_, pos) || kExcluded.find(static_cast<char>(c)) != std::string_view::npos) return 0;
    return 1;
  }

  // Recognises what follows "{{". Longer forms are tested before their prefixes, "#>" before "#"
  // and "{{!--" before "{{!". Tags that need no further tokens are consumed whole and return the
  // lexer to text.
  std::optional<std::string> lex_open() {
    std::size_t q = pos_ + 2;
    if (starts_with(q, "~")) ++q;
    if (starts_with(q, ">")) return emit(Tok::OpenPartial, q + 1);
    if (starts_with(q, "#>")) return emit(Tok::OpenPartialBlock, q + 2);
    // The "*" of a decorator stays in the token's text, where the parser looks for it to refuse it
    // by name.
    if (starts_with(q, "#")) return emit(Tok::OpenBlock, q + (starts_with(q + 1, "*") ? 2 : 1));
    if (starts_with(q, "/")) return emit(Tok::OpenEndBlock, q + 1);
    if (starts_with(q, "^")) {
      // Looks ahead without moving: {{^}} with optional spaces and "~" is a plain else, and
      // otherwise just the opening part is taken.
      std::size_t r = skip_space(q + 1);
      if (starts_with(r, "~")) ++r;
      if (starts_with(r, "}}")) return emit_last(Tok::Inverse, r + 2);
      return emit(Tok::OpenInverse, q + 1);
    }
    // {{else}} is a complete tag, {{else if a}} opens a link of a chain, and {{elsewhere}} is an
    // ordinary name, because a word character follows "else".
    if (const std::size_t e = skip_space(q); starts_with(e, "else")) {
      std::size_t r = skip_space(e + 4);
      if (starts_with(r, "~")) ++r;
      if (starts_with(r, "}}")) return emit_last(Tok::Inverse, r + 2);
      if (e + 4 == text_.size() || !is_word_char(text_[e + 4])) return emit(Tok::OpenInverseChain, e + 4);
    }
    if (starts_with(q, "{")) return emit(Tok::OpenUnescaped, q + 1);
    if (starts_with(q, "&")) return emit(Tok::Open, q + 1);
    if (starts_with(q, "!--")) {
      // The search starts at the opener's own dashes, so {{!--}} closes itself. Stepping by one
      // lets a run of three dashes before the braces close the comment too.
      for (std::size_t m = text_.find("--", q + 1); m != std::string_view::npos; m = text_.find("--", m + 1)) {
        if (starts_with(m + 2, "}}")) return emit_last(Tok::Comment, m + 4);
        if (starts_with(m + 2, "~}}")) return emit_last(Tok::Comment, m + 5);
      }
      return "unclosed comment {{!--";
    }
    if (starts_with(q, "!")) {
      // Without dashes the first "}}" ends the comment, even one that belongs to a tag inside it.
      const std::size_t close = text_.find("}}", q + 1);
      if (close == std::string_view::npos) return "unclosed comment {{!";
      return emit_last(Tok::Comment, close + 2);
    }
    return emit(Tok::Open, q + (starts_with(q, "*") ? 1 : 0));
  }

  // Reads one token inside a mustache, white space before it skipped. The order of the tests is
  // part of the grammar: closers with three braces before those with two, literals before names,
  // and names before the final error.
  std::optional<std::string> lex_mustache() {
    advance_to(skip_space(pos_));
    if (pos_ == text_.size()) return "unclosed {{";
    const char c = text_[pos_];
    if (c == '(') return emit(Tok::OpenSexpr, pos_ + 1);
    if (c == ')') return emit(Tok::CloseSexpr, pos_ + 1);
    // Raw blocks switch the lexer into a mode of their own; refuse them before it matters.
    if (starts_with(pos_, "{{{{")) return "a raw block {{{{name}}}} is not supported by this template engine";
    // Four closing braces belong to raw blocks, so they are refused along with them.
    if (starts_with(pos_, "}}}}")) return "unexpected '}}}}'";
    if (starts_with(pos_, "{{")) return lex_open();
    if (c == '=') return emit(Tok::Equals, pos_ + 1);
    if (starts_with(pos_, "..")) return emit(Tok::Id, pos_ + 2);
    // "." is a name of its own when it stands before a delimiter, as in "./a" or {{.}}; in "a.b" a
    // letter follows and it is a separator.
    if (c == '.' && is_id_lookahead(pos_ + 1)) return emit(Tok::Id, pos_ + 1);
    if (c == '.' || c == '/') return emit(Tok::Sep, pos_ + 1);
    // Must precede "}}", or the third brace would leak into the text. As a result {{x}}} is
    // refused by the parser, which expects two braces there.
    if (starts_with(pos_, "}}}")) return emit_last(Tok::CloseUnescaped, pos_ + 3);
    if (starts_with(pos_, "}~}}")) return emit_last(Tok::CloseUnescaped, pos_ + 4);
    if (starts_with(pos_, "}}")) return emit_last(Tok::Close, pos_ + 2);
    if (starts_with(pos_, "~}}")) return emit_last(Tok::Close, pos_ + 3);
    if (c == '"' || c == '\'') {
      const auto close = closing(pos_ + 1, c);
      if (!close) return "unclosed string";
      std::string value;
      const std::string_view inside = text_.substr(pos_ + 1, *close - pos_ - 1);
      for (std::size_t i = 0; i < inside.size(); ++i) {
        // Drops a backslash only before the quote that delimits the string; other backslashes
        // remain, so \n stays two characters.
        if (inside[i] == '\\' && i + 1 < inside.size() && inside[i + 1] == c) ++i;
        value += inside[i];
      }
      push(Tok::String, *close + 1, std::move(value));
      return std::nullopt;
    }
    if (c == '@') return emit(Tok::Data, pos_ + 1);
    for (const auto& [word, type] : {std::pair{"true"sv, Tok::Boolean}, std::pair{"false"sv, Tok::Boolean},
                                     std::pair{"undefined"sv, Tok::Undefined}, std::pair{"null"sv, Tok::Null}}) {
      // The lookahead keeps names such as "trueish" or "nullable" from being split.
      if (starts_with(pos_, word) && is_literal_lookahead(pos_ + word.size())) {
        return emit(type, pos_ + word.size());
      }
    }
    // "12" before a space or a brace is a number, while "12abc" falls through and becomes a name.
    if (const auto end = number_end(); end && is_literal_lookahead(*end)) {
      return emit(Tok::Number, *end);
    }
    // Block parameters need "as", white space and then "|". In other places "as" is a name like
    // the rest.
    if (starts_with(pos_, "as") && space_at(text_, pos_ + 2)) {
      const std::size_t r = skip_space(pos_ + 2);
      if (starts_with(r, "|")) return emit(Tok::OpenBlockParams, r + 1);
    }
    if (c == '|') return emit(Tok::CloseBlockParams, pos_ + 1);
    std::size_t id_end = pos_;
    while (id_end < text_.size()) {
      const std::size_t n = id_char_at(id_end);
      if (n == 0) break;
      id_end += n;
    }
    // A name followed by something outside the lookahead set is not shortened to fit; it ends in
    // the error below.
    if (id_end > pos_ && is_id_lookahead(id_end)) return emit(Tok::Id, id_end);
    if (c == '[') {
      const auto close = closing(pos_ + 1, ']');
      if (!close) return "unclosed [";
      // Unlike a string, a segment also unescapes a doubled backslash, and its brackets stay in
      // the token.
      std::string value;
      const std::string_view whole = text_.substr(pos_, *close + 1 - pos_);
      for (std::size_t i = 0; i < whole.size(); ++i) {
        if (whole[i] == '\\' && i + 1 < whole.size() && (whole[i + 1] == '\\' || whole[i + 1] == ']')) ++i;
        value += whole[i];
      }
      push(Tok::Id, *close + 1, std::move(value));
      return std::nullopt;
    }
    return std::string("unexpected character '") + c + "' in {{ }}";
  }

  // The end of -?[0-9]+(.[0-9]+)? at pos_, if any.
  [[nodiscard]] std::optional<std::size_t> number_end() const {
    const auto digits_from = [&](std::size_t p) {
      while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') ++p;
      return p;
    };
    std::size_t p = pos_;
    if (starts_with(p, "-")) ++p;
    const std::size_t int_end = digits_from(p);
    if (int_end == p) return std::nullopt;
    // A point counts only with digits after it: "1.5" is taken whole, while "1." ends after the 1.
    if (starts_with(int_end, ".")) {
      const std::size_t fraction_end = digits_from(int_end + 1);
      if (fraction_end > int_end + 1) return fraction_end;
    }
    return int_end;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // The line of pos_, kept in step by advance_to.
  int line_ = 1;
  State state_ = State::Text;
  std::vector<Token> tokens_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The tree.

namespace handlebars {

// The "~" flags of one tag: open asks for white space before it to go, close for white space after
// it.
struct Strip {
  bool open = false;
  bool close = false;
};

// "../a.b" has depth 1, parts a and b, and its own spelling as original. "this" and "." leave no
// part at all, so a path without parts is the context itself.
struct Path {
  bool data = false;
  int depth = 0;
  std::vector<std::string> parts;
  std::string original;
};

// What a block tests or walks.
struct Operand {
  // A literal is converted during parsing and copied when it is evaluated; a path is looked up
  // anew.
  std::variant<Path, Value> value;
};

// original keeps the text as written, because the whitespace tests must not see earlier trimming;
// value is what gets trimmed and printed. left_stripped records a cut at its end, by the tag after
// it, and right_stripped a cut at its start, by the tag before it.
struct Content {
  std::string original;
  std::string value;
  bool left_stripped = false;
  bool right_stripped = false;
};

struct Mustache {
  Path path;
  bool escaped = true;
  Strip strip;
};

struct Comment {
  Strip strip;
};

enum class BlockKind { If, Unless, Each };

struct Program;

// inverse is null without an else. inverse_strip holds the flags of the tag that starts the
// inverse, and close_strip those of the tag that ends the block, which for a chain link is the
// next else or the outer closing tag.
struct Block {
  BlockKind kind = BlockKind::If;
  Operand param;
  std::unique_ptr<Program> program;
  std::unique_ptr<Program> inverse;
  Strip open_strip;
  std::optional<Strip> inverse_strip;
  std::optional<Strip> close_strip;
};

using Statement = std::variant<Content, Mustache, Comment, Block>;

// Holds statements in source order. The root, a block's body and its else part are all programs.
struct Program {
  std::vector<Statement> body;
  bool chained = false;  // holds one block: an else-chain such as {{else if x}}
};

// uses_depths lets the renderer skip the tracking of ancestor contexts, and the comparisons it
// costs, when no path needs it.
struct Template {
  Program root;
  bool uses_depths = false;  // some path climbs with ../
};

}  // namespace handlebars

namespace {

using handlebars::Block;
using handlebars::BlockKind;
using handlebars::Comment;
using handlebars::Content;
using handlebars::Mustache;
using handlebars::Operand;
using handlebars::Path;
using handlebars::Program;
using handlebars::Statement;
using handlebars::Strip;

// A bare mustache with one of these names would call the helper in Handlebars instead of reading a
// property, so parse_mustache refuses it.
constexpr std::string_view kKnownHelpers[] = {"if",   "unless", "each",          "with",
                                              "log",  "lookup", "helperMissing", "blockHelperMissing"};
// The names that frame_value can answer; check_data refuses others, so a typing mistake shows at
// registration.
constexpr std::string_view kDataNames[] = {"index", "first", "last", "key", "root"};

// /^\.|this\b/ on a path's original text.
bool is_scoped(std::string_view original) {
  // A scoped path such as "./if" or "this.if" means the property, even when a helper has that
  // name.
  if (!original.empty() && original[0] == '.') return true;
  for (std::size_t at = original.find("this"); at != std::string_view::npos; at = original.find("this", at + 1)) {
    // The word boundary is tested after "this" alone: "thistle" does not count, but "xthis" does,
    // as the expression has it.
    if (at + 4 == original.size() || !is_word_char(original[at + 4])) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The parser: Handlebars' grammar for the statements we support, refusing the others by name.

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // parse_program stops in front of a token that belongs to an enclosing block. At the root there
  // is none, so whatever stopped it other than Eof is out of place.
  Result<Program> run() {
    Program root;
    if (!parse_program(root, 0)) return fail(error_);
    const Token& end = peek();
    if (end.type != Tok::Eof) {
      if (end.type == Tok::OpenEndBlock) return fail("{{/...}} without an open block" + at_line(end.line));
      return fail("{{else}} outside a block" + at_line(end.line));
    }
    return root;
  }

  [[nodiscard]] bool uses_depths() const { return uses_depths_; }

 private:
  // A name, a data name or a literal, with what Handlebars calls its "original".
  struct Name {
    // For a literal, original is its text form, which serves as a property name or in messages.
    Operand operand;
    std::string original;
    bool is_path = false;
    bool is_string = false;
  };

  // Stays on the last token, which must be Eof, when asked to look further; the list must not be
  // empty.
  const Token& peek(std::size_t ahead = 0) const {
    return tokens_[std::min(next_ + ahead, tokens_.size() - 1)];
  }
  // Does not step past Eof, so loops that meet it see it again. The reference stays valid because
  // the list does not change during parsing.
  const Token& take() {
    const Token& token = peek();
    if (next_ < tokens_.size() - 1) ++next_;
    return token;
  }
  // Returns false so that callers can store the message and give up in one statement. The callers
  // above pass the false on, which keeps the first message.
  bool error(std::string message, int line) {
    error_ = std::move(message) + at_line(line);
    return false;
  }
  bool unsupported(std::string_view what, int line) {
    return error(std::string(what) + " is not supported by this template engine", line);
  }

  // Adds statements until a token that ends or divides a block, and leaves that token for the
  // caller to judge. depth is the number of blocks around the program and is checked in
  // parse_block_open.
  bool parse_program(Program& program, int depth) {
    while (true) {
      const Token& token = peek();
      switch (token.type) {
        case Tok::Content: {
          std::string text = take().text;
          // Both copies start out equal; the whitespace pass shortens the second.
          program.body.emplace_back(Content{text, text});
          break;
        }
        case Tok::Comment: {
          const Token& comment = take();
          program.body.emplace_back(Comment{Strip{strips_open(comment), strips_close(comment)}});
          break;
        }
        case Tok::Open:
        case Tok::OpenUnescaped:
          if (!parse_mustache(program)) return false;
          break;
        case Tok::OpenBlock:
          if (!parse_block(program, depth + 1)) return false;
          break;
        case Tok::OpenInverse:
          return unsupported("an inverted section {{^name}}", token.line);
        case Tok::OpenPartial:
        case Tok::OpenPartialBlock:
          return unsupported("a partial {{> name}}", token.line);
        case Tok::Inverse:
        case Tok::OpenInverseChain:
        case Tok::OpenEndBlock:
        case Tok::Eof:
          return true;
        default:
          return error("unexpected token '" + token.text + "'", token.line);
      }
    }
  }

  // path: ID (SEP ID)*, then Handlebars' preparePath.
  bool parse_path(Name& name, bool data) {
    Path path;
    path.data = data;
    std::string original = data ? "@" : "";
    std::vector<std::string> dig;
    const int line = peek().line;
    while (true) {
      const Token& id = take();
      if (id.type != Tok::Id) return error("expected a name", id.line);
      std::string part = id.text;
      const std::string_view text = id.text;
      if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        bool single_line = true;
        // The brackets come off by an expression whose "." does not match line breaks, so a
        // segment with one inside keeps its brackets as part of the name.
        for (std::size_t i = 1; i + 1 < text.size(); ++i) single_line = single_line && !is_line_terminator_at(text, i);
        if (single_line) part = std::string(text.substr(1, text.size() - 2));
      }
      // Told by the change of text: [..] and [this] are then ordinary property names, not steps
      // through the contexts.
      const bool bracketed = part != id.text;
      original += part;
      if (!bracketed && (part == ".." || part == "." || part == "this")) {
        // Steps are allowed only in front: "../a" is valid, while "a/../b" and "a.this" are
        // refused.
        if (!dig.empty()) return error("invalid path: " + original, line);
        if (part == "..") ++path.depth;
      } else {
        dig.push_back(std::move(part));
      }
      if (peek().type != Tok::Sep) break;
      // The separator is kept as written, so original tells "a/b" from "a.b" although both have
      // the same parts.
      original += take().text;
    }
    path.parts = std::move(dig);
    path.original = std::move(original);
    if (path.depth > 0) uses_depths_ = true;
    name.original = path.original;
    name.is_path = true;
    name.operand.value = std::move(path);
    return true;
  }

  bool parse_name(Name& name) {
    const Token& token = peek();
    switch (token.type) {
      case Tok::Id:
        return parse_path(name, false);
      case Tok::Data:
        take();
        return parse_path(name, true);
      case Tok::String:
        name.original = take().text;
        name.is_string = true;
        name.operand.value = Value::made(Json(name.original));
        return true;
      case Tok::Number: {
        const std::string& text = take().text;
        double number = 0;
        const char* begin = text.data() + (text[0] == '-' ? 1 : 0);
        std::from_chars(begin, text.data() + text.size(), number);
        if (text[0] == '-') number = -number;
        // The name takes JavaScript's spelling of the number: {{1.50}} reads the property "1.5".
        name.original = js_number(number);
        name.operand.value = Value::made(Json(number));
        return true;
      }
      case Tok::Boolean:
        name.original = take().text;
        name.operand.value = Value::made(Json(name.original == "true"));
        return true;
      case Tok::Undefined:
        name.original = take().text;
        name.operand.value = Value::undefined();
        return true;
      case Tok::Null:
        name.original = take().text;
        name.operand.value = Value::made(Json(nullptr));
        return true;
      case Tok::OpenSexpr:
        // Lexed and then refused here, so the message can say what is missing rather than name a
        // stray parenthesis.
        return unsupported("a subexpression (helper ...)", token.line);
      default:
        return error("expected a name, found '" + token.text + "'", token.line);
    }
  }

  // helperName param* hash? blockParams? and the closing token, kept in `closing`.
  bool parse_call(Name& name, std::vector<Name>& params, Tok close, Token& closing) {
    // Shared by plain mustaches and block openings. It reads names until something else comes up,
    // and that token must be the closing form asked for.
    if (!parse_name(name)) return false;
    while (true) {
      const Token& token = peek();
      const bool starts_name = token.type == Tok::Id || token.type == Tok::Data || token.type == Tok::String ||
                               token.type == Tok::Number || token.type == Tok::Boolean ||
                               token.type == Tok::Undefined || token.type == Tok::Null || token.type == Tok::OpenSexpr;
      if (!starts_name) break;
      // Needs a second token of lookahead, since "a" in "a=1" looks like a parameter at first.
      if (token.type == Tok::Id && peek(1).type == Tok::Equals) return unsupported("a hash argument name=value", token.line);
      params.emplace_back();
      if (!parse_name(params.back())) return false;
    }
    const Token& token = take();
    if (token.type == Tok::Equals) return unsupported("a hash argument name=value", token.line);
    if (token.type == Tok::OpenBlockParams) return unsupported("block parameters as |name|", token.line);
    if (token.type != close) {
      const auto expected = close == Tok::CloseUnescaped ? "}}}"sv : "}}"sv;
      return error("expected " + std::string(expected) + ", found '" + token.text + "'", token.line);
    }
    // Copied for the caller, which reads the "~" flag from its text.
    closing = token;
    return true;
  }

  bool parse_mustache(Program& program) {
    const Token open = take();
    if (open.text.find('*') != std::string::npos) return unsupported("a decorator {{* name}}", open.line);
    Name name;
    std::vector<Name> params;
    Token closing;
    if (!parse_call(name, params, open.type == Tok::OpenUnescaped ? Tok::CloseUnescaped : Tok::Close, closing)) return false;
    // Arguments would make this a helper call, and there are no inline helpers here.
    if (!params.empty()) return unsupported("a helper call {{" + name.original + " ...}}", open.line);
    Path path;
    if (name.is_path) {
      path = std::get<Path>(name.operand.value);
    } else {
      path.parts = {name.original};  // a literal names a property: {{"a b"}} is context["a b"]
      path.original = name.original;
    }
    // A helper is meant only by a single name without a scope, so {{../if}} and {{this.if}} are
    // read as properties.
    const bool simple = path.parts.size() == 1 && path.depth == 0 && !is_scoped(path.original);
    if (simple && std::find(std::begin(kKnownHelpers), std::end(kKnownHelpers), path.parts[0]) != std::end(kKnownHelpers)) {
      return unsupported("the helper {{" + path.parts[0] + "}}", open.line);
    }
    if (!check_data(path, open.line)) return false;
    // prepareMustache: the character after "{{" (and "~") tells whether the value is escaped.
    const char flag = open.text.size() > 3 ? open.text[3] : open.text.size() > 2 ? open.text[2] : '\0';
    // "{{{" and "{{&" leave the value unescaped. With "~" in third place, the fourth character is
    // the one tested, so "{{~{" works the same way.
    program.body.emplace_back(Mustache{std::move(path), flag != '{' && flag != '&', Strip{strips_open(open), strips_close(closing)}});
    return true;
  }

  // The first part alone is checked: in @root.user.name the rest are ordinary properties.
  bool check_data(const Path& path, int line) {
    if (!path.data || path.parts.empty() || path.parts[0].empty()) return true;
    if (std::find(std::begin(kDataNames), std::end(kDataNames), path.parts[0]) == std::end(kDataNames)) {
      return unsupported("the data variable @" + path.parts[0], line);
    }
    return true;
  }

  // The opening tag of a block or of an else-chain link: its kind, its argument and its strip flags.
  bool parse_block_open(Block& block, Name& name, int depth) {
    const Token open = take();
    if (open.text.find('*') != std::string::npos) return unsupported("a decorator block {{#* name}}", open.line);
    std::vector<Name> params;
    Token closing;
    if (!parse_call(name, params, Tok::Close, closing)) return false;
    const Path* path = name.is_path ? &std::get<Path>(name.operand.value) : nullptr;
    // The name must be written bare. "./if" has the part "if" but a different original, so it does
    // not select the helper.
    const bool plain = path && !path->data && path->depth == 0 && path->parts.size() == 1 && path->original == path->parts[0];
    const std::string helper = plain ? path->parts[0] : name.original;
    if (!plain || (helper != "if" && helper != "unless" && helper != "each")) {
      return unsupported("the block helper '" + helper + "' (only if, unless and each are)", open.line);
    }
    if (params.size() != 1) return error("#" + helper + " takes exactly one argument", open.line);
    if (params[0].is_path && !check_data(std::get<Path>(params[0].operand.value), open.line)) return false;
    // Refused before the body is parsed. This bounds the recursion here and, since they follow the
    // same nesting, that of the whitespace pass and the renderer.
    if (depth > TemplateRegistry::kMaxNesting) {
      return error("blocks nested more than " + std::to_string(TemplateRegistry::kMaxNesting) + " deep", open.line);
    }
    block.kind = helper == "if" ? BlockKind::If : helper == "unless" ? BlockKind::Unless : BlockKind::Each;
    block.param = std::move(params[0].operand);
    block.open_strip = Strip{strips_open(open), strips_close(closing)};
    return true;
  }

  // What follows a block's program: {{else}} with a program, or an else-chain link.
  struct InverseAndProgram {
    Strip strip;
    std::unique_ptr<Program> program;
    bool chain = false;
  };

  // Leaves result empty when neither form follows, which means the block has no else. A second
  // {{else}} is not consumed and shows up in parse_block as unexpected.
  bool parse_inverse(std::optional<InverseAndProgram>& result, int depth) {
    const Token& token = peek();
    if (token.type == Tok::Inverse) {
      const Token inverse = take();
      result.emplace();
      result->strip = Strip{strips_open(inverse), strips_close(inverse)};
      result->program = std::make_unique<Program>();
      return parse_program(*result->program, depth);
    }
    // Each link of an else-chain nests inside the one before it.
    if (token.type == Tok::OpenInverseChain) return parse_chain(result, depth + 1);
    return true;
  }

  // inverseChain: openInverseChain program inverseChain?
  bool parse_chain(std::optional<InverseAndProgram>& result, int depth) {
    // {{#if a}}A{{else if b}}B{{else}}C{{/if}} becomes a block for a whose inverse is a chained
    // program. That program holds a block for b, and C is the inverse of b.
    Block block;
    Name name;
    if (!parse_block_open(block, name, depth)) return false;
    block.program = std::make_unique<Program>();
    if (!parse_program(*block.program, depth)) return false;
    std::optional<InverseAndProgram> next;
    if (!parse_inverse(next, depth)) return false;
    if (next) {
      if (next->chain) set_first_close_strip(*next->program, next->strip);
      // A link has no closing tag of its own, so the flags of the tag that follows serve both as
      // its else flags and as its closing flags.
      block.inverse_strip = next->strip;
      block.close_strip = next->strip;
      block.inverse = std::move(next->program);
    }
    result.emplace();
    // To the block in front, this link's opening tag is the else tag, so its flags are handed up
    // as such.
    result->strip = block.open_strip;
    result->chain = true;
    result->program = std::make_unique<Program>();
    result->program->chained = true;
    result->program->body.emplace_back(std::move(block));
    return true;
  }

  static void set_first_close_strip(Program& chain, Strip strip) {
    // A chained program is built with its single block at the front, so the access cannot miss.
    std::get<Block>(chain.body.front()).close_strip = strip;
  }

  bool parse_block(Program& program, int depth) {
    // Kept for the messages about a missing or wrong closing tag, which point at where the block
    // starts.
    const int line = peek().line;
    Block block;
    Name name;
    if (!parse_block_open(block, name, depth)) return false;
    block.program = std::make_unique<Program>();
    if (!parse_program(*block.program, depth)) return false;
    std::optional<InverseAndProgram> inverse;
    if (!parse_inverse(inverse, depth)) return false;
    const Token& end = take();
    if (end.type != Tok::OpenEndBlock) {
      if (end.type == Tok::Eof) return error("{{#" + name.original + "}} is never closed", line);
      return error("unexpected '" + end.text + "' in {{#" + name.original + "}}", end.line);
    }
    Name close;
    if (!parse_name(close)) return false;
    const Token& close_end = take();
    if (close_end.type != Tok::Close) return error("expected }} after {{/" + close.original, close_end.line);
    // The closing name is compared by its original text. A quoted name is accepted as well, but
    // other literals are not, even if their text matched.
    if (!(close.is_path || close.is_string) || close.original != name.original) {
      return error(name.original + " doesn't match " + close.original, line);
    }
    const Strip close_strip{strips_open(end), strips_close(close_end)};
    if (inverse) {
      // The first link also ends where the whole block ends, so it receives the flags of the real
      // closing tag.
      if (inverse->chain) set_first_close_strip(*inverse->program, close_strip);
      block.inverse_strip = inverse->strip;
      block.inverse = std::move(inverse->program);
    }
    block.close_strip = close_strip;
    program.body.emplace_back(std::move(block));
    return true;
  }

  std::vector<Token> tokens_;
  std::size_t next_ = 0;
  std::string error_;
  // Set by parse_path and final once run has returned.
  bool uses_depths_ = false;
};

// ---------------------------------------------------------------------------------------------
// Whitespace control: Handlebars' WhitespaceControl visitor, step for step.

struct StripResult {
  // open and close carry the "~" flags of the statement's outer edges. The standalone flags tell
  // what its inner side looks like; visit_program combines them with the text around it.
  bool open = false;
  bool close = false;
  bool open_standalone = false;
  bool close_standalone = false;
  bool inline_standalone = false;
};

// Trims Content values in one walk over a tree. The first program visited is taken as the root, so
// a new object is needed for another tree.
class WhitespaceControl {
 public:
  void visit_root(Program& program) { visit_program(program); }

 private:
  using Body = std::vector<Statement>;

  // Null both when the position is outside the body and when the statement there is not text.
  static const Content* content_at(const Body& body, std::ptrdiff_t i) {
    if (i < 0 || i >= static_cast<std::ptrdiff_t>(body.size())) return nullptr;
    return std::get_if<Content>(&body[static_cast<std::size_t>(i)]);
  }
  static bool exists(const Body& body, std::ptrdiff_t i) { return i >= 0 && i < static_cast<std::ptrdiff_t>(body.size()); }

  // Ends with a line break and white space (or, first at the root, is only white space).
  static bool is_prev_whitespace(const Body& body, std::ptrdiff_t i, bool is_root) {
    // With nothing in front, the root starts a line, but a nested program starts right after its
    // opening tag.
    if (!exists(body, i - 1)) return is_root;
    const Content* prev = content_at(body, i - 1);
    if (!prev) return false;
    // original is read, not value: a neighbouring tag may already have trimmed value, and the line
    // structure must be judged as it was written.
    const std::string_view text = prev->original;
    const std::size_t run = trailing_space_start(text);
    // The looser test is for the root's first text: in "  {{#if a}}" there is no line break before
    // the tag, yet it is alone at the start of its line.
    const bool strict = exists(body, i - 2) || !is_root;
    return text.substr(run).find('\n') != std::string_view::npos || (!strict && run == 0);
  }
  // The mirror image: a line break within the leading white space, or nothing but white space up
  // to the end of the root.
  static bool is_next_whitespace(const Body& body, std::ptrdiff_t i, bool is_root) {
    if (!exists(body, i + 1)) return is_root;
    const Content* next = content_at(body, i + 1);
    if (!next) return false;
    const std::string_view text = next->original;
    const std::size_t run = leading_space_end(text);
    const bool strict = exists(body, i + 2) || !is_root;
    return text.substr(0, run).find('\n') != std::string_view::npos || (!strict && run == text.size());
  }
  static bool is_prev_whitespace(const Body& body) {
    // Asks from the closing tag's position, just after the last statement. A nested body has to
    // show a real line break.
    return is_prev_whitespace(body, static_cast<std::ptrdiff_t>(body.size()), false);
  }
  // Position -1 makes the first statement the next one, as seen from the opening tag.
  static bool is_next_whitespace(const Body& body) { return is_next_whitespace(body, -1, false); }

  // The content after position i (or the first statement) loses its leading white space: all of
  // it when `multiple`, else the spaces and tabs and one line break.
  static void omit_right(Body& body, std::optional<std::ptrdiff_t> i, bool multiple = false) {
    const std::ptrdiff_t at = i ? *i + 1 : 0;
    if (!exists(body, at)) return;
    auto* current = std::get_if<Content>(&body[static_cast<std::size_t>(at)]);
    // The flag stops a second call for a standalone tag from taking another line break from the
    // same text.
    if (!current || (!multiple && current->right_stripped)) return;
    std::string& value = current->value;
    std::size_t cut = 0;
    if (multiple) {
      cut = leading_space_end(value);
    } else {
      while (cut < value.size() && (value[cut] == ' ' || value[cut] == '\t')) ++cut;
      // Removes one line break, with or without its carriage return: of two blank lines after a
      // tag one remains.
      if (cut < value.size() && value[cut] == '\r') ++cut;
      if (cut < value.size() && value[cut] == '\n') ++cut;
    }
    value.erase(0, cut);
    current->right_stripped = cut > 0;
  }

  // The content before position i (or the last statement) loses its trailing white space: all of
  // it when `multiple`, else its spaces and tabs.
  static bool omit_left(Body& body, std::optional<std::ptrdiff_t> i, bool multiple = false) {
    const std::ptrdiff_t at = i ? *i - 1 : static_cast<std::ptrdiff_t>(body.size()) - 1;
    if (!exists(body, at)) return false;
    auto* current = std::get_if<Content>(&body[static_cast<std::size_t>(at)]);
    // Text that has already lost its end is left alone, unless "~" asks for everything.
    if (!current || (!multiple && current->left_stripped)) return false;
    std::string& value = current->value;
    std::size_t keep = value.size();
    if (multiple) {
      keep = trailing_space_start(value);
    } else {
      while (keep > 0 && (value[keep - 1] == ' ' || value[keep - 1] == '\t')) --keep;
    }
    // The line break before the blanks stays: "a\n  " becomes "a\n", so the line above keeps its
    // end.
    current->left_stripped = keep != value.size();
    value.erase(keep);
    return current->left_stripped;
  }

  // Inner programs are visited before the text around their block is judged. For "a\n{{#if x}}\n
  // b\n{{/if}}\nc" the lines that hold the tags vanish, leaving "a\n  b\nc" when x is true and
  // "a\nc" when it is not.
  void visit_program(Program& program) {
    const bool is_root = !root_seen_;
    root_seen_ = true;
    Body& body = program.body;
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(body.size()); ++i) {
      Statement& current = body[static_cast<std::size_t>(i)];
      const std::optional<StripResult> strip = visit_statement(current);
      if (!strip) continue;
      // A tag is standalone when its line holds nothing else: the block reports on its inner side,
      // and these two on its outer side.
      const bool prev_ws = is_prev_whitespace(body, i, is_root);
      const bool next_ws = is_next_whitespace(body, i, is_root);
      const bool open_standalone = strip->open_standalone && prev_ws;
      const bool close_standalone = strip->close_standalone && next_ws;
      const bool inline_standalone = strip->inline_standalone && prev_ws && next_ws;
      // "~" removes white space across line breaks and so goes before the gentler trims, which
      // then find nothing more to take.
      if (strip->close) omit_right(body, i, true);
      if (strip->open) omit_left(body, i, true);
      if (inline_standalone) {
        // A comment alone on its line disappears with its indentation and its line break.
        omit_right(body, i);
        omit_left(body, i);
      }
      if (open_standalone) {
        // The opening tag's line: its line break is at the start of the block's body, its
        // indentation at the end of the text before the block.
        omit_right(std::get<Block>(current).program->body, std::nullopt);
        omit_left(body, i);
      }
      if (close_standalone) {
        // The closing tag's line: its line break follows the block, and its indentation is at the
        // end of the last branch, which is the inverse if there is one.
        omit_right(body, i);
        const Block& block = std::get<Block>(current);
        omit_left((block.inverse ? block.inverse : block.program)->body, std::nullopt);
      }
    }
  }

  std::optional<StripResult> visit_statement(Statement& statement) {
    if (auto* mustache = std::get_if<Mustache>(&statement)) {
      // A printed value is not standalone, even when alone on its line, so the line break after it
      // stays.
      return StripResult{mustache->strip.open, mustache->strip.close, false, false, false};
    }
    if (auto* comment = std::get_if<Comment>(&statement)) {
      return StripResult{comment->strip.open, comment->strip.close, false, false, true};
    }
    if (auto* block = std::get_if<Block>(&statement)) return visit_block(*block);
    return std::nullopt;
  }

  StripResult visit_block(Block& block) {
    visit_program(*block.program);
    if (block.inverse) visit_program(*block.inverse);
    Program* program = block.program.get();
    Program* inverse = block.inverse.get();
    Program* first_inverse = inverse;
    Program* last_inverse = inverse;
    // A chained program is a wrapper without text of its own. The text next to the else tag is in
    // the body of the block inside it, so trimming must go there.
    if (inverse && inverse->chained) {
      first_inverse = std::get<Block>(inverse->body.front()).program.get();
      while (last_inverse->chained) last_inverse = std::get<Block>(last_inverse->body.back()).program.get();
    }
    const Strip close_strip = block.close_strip.value_or(Strip{});
    // The opening side is judged by the start of the body, the closing side by the end of the
    // first else branch, or of the body itself when there is none.
    StripResult strip{block.open_strip.open, close_strip.close, is_next_whitespace(program->body),
                      is_prev_whitespace((first_inverse ? first_inverse : program)->body), false};
    if (block.open_strip.close) omit_right(program->body, std::nullopt, true);
    if (inverse) {
      const Strip inverse_strip = block.inverse_strip.value_or(Strip{});
      // "~" in the else tag reaches both ways: back into the body and forward into the else
      // branch.
      if (inverse_strip.open) omit_left(program->body, std::nullopt, true);
      if (inverse_strip.close) omit_right(first_inverse->body, std::nullopt, true);
      if (close_strip.open) omit_left(last_inverse->body, std::nullopt, true);
      // An else alone on its line takes that line with it: the indentation ends the body and the
      // line break starts the branch.
      if (is_prev_whitespace(program->body) && is_next_whitespace(first_inverse->body)) {
        omit_left(program->body, std::nullopt);
        omit_right(first_inverse->body, std::nullopt);
      }
    } else if (close_strip.open) {
      omit_left(program->body, std::nullopt, true);
    }
    return strip;
  }

  bool root_seen_ = false;
};

// ---------------------------------------------------------------------------------------------
// Rendering.

// The contexts that ../ climbs through, innermost first.
struct Depths {
  const Json* context;
  // Null ends the list. The nodes are locals of run and call_program, so a list is valid only
  // while those calls are on the stack.
  const Depths* rest;
};

// A data frame: @index and friends inside #each, nothing but @root outside.
struct DataFrame {
  // @../index climbs by one frame. Frames are made by #each, so an #if in between adds no level.
  const DataFrame* parent = nullptr;
  bool iterating = false;
  // The position for an array, the member's name for an object.
  Json key;
  std::size_t index = 0;
  bool first = false;
  bool last = false;
};

// depths is null when the template has no "../"; otherwise its first entry stands for the current
// context.
struct Scope {
  const Json* context;
  const Depths* depths;
  const DataFrame* data;
};

// A JavaScript primitive, for the loose comparison (==) Handlebars uses between contexts.
struct Comparand {
  enum class Kind { Boolean, Number, String } kind;
  // Holds booleans too, as 0 or 1; text is for strings.
  double number = 0;
  std::string text;
};

// A program's value. Handlebars compiles a program of ours into one JavaScript expression,
// "return part1 + part2 + ...;", so unescaped numbers and booleans add up as numbers until a
// string joins them ({{{a}}}{{{b}}} with 1 and 2 prints "3"), and #if hands the value of the
// program it runs to the enclosing one. Text goes straight to the output; a number or boolean
// waits in the Sum until it meets text.
struct Primitive {
  bool boolean = false;  // a lone boolean part; `number` is then 0 or 1
  double number = 0;
};

// A boolean that stood alone prints as a word; once added to something it has become a number.
std::string to_text(const Primitive& value) {
  if (value.boolean) return value.number != 0 ? "true" : "false";
  return js_number(value.number);
}

// Moves from nothing, to a waiting number or boolean, to text, and does not go back. With 1 and 2,
// {{{a}}}{{{b}}}x prints "3x", while x{{{a}}}{{{b}}} prints "x12".
class Sum {
 public:
  explicit Sum(std::string& out) : out_(out) {}

  void text(std::string_view text) {
    become_text();
    out_ += text;
  }
  // A string part already written to the output from `from` on.
  void text_written(std::size_t from) {
    // The nested block has written its text while a number from before it was still waiting, so
    // the number is put in front: 5 and then "t" give "5t".
    if (pending_ && !is_text_) out_.insert(from, to_text(*pending_));
    pending_.reset();
    is_text_ = true;
  }
  void primitive(const Primitive& value) {
    if (is_text_) {
      out_ += to_text(value);
    } else if (pending_) {
      // Booleans add as 0 and 1, so true and true give 2, as in JavaScript.
      pending_ = Primitive{false, pending_->number + value.number};
    } else {
      pending_ = value;
    }
  }
  // The number or boolean the parts add up to; none when the value is text (possibly empty).
  [[nodiscard]] std::optional<Primitive> result() const { return is_text_ ? std::nullopt : pending_; }

 private:
  void become_text() {
    // The waiting value came first in the template, so it has to be written before the new text.
    if (!is_text_ && pending_) out_ += to_text(*pending_);
    pending_.reset();
    is_text_ = true;
  }

  std::string& out_;
  std::optional<Primitive> pending_;
  bool is_text_ = false;
};

// Renders one template once: run moves the output away and the step counter is not reset. The root
// context is held by reference and must outlive the object.
class Renderer {
 public:
  Renderer(const Json& root, bool escaping, bool uses_depths)
      : root_(root), escaping_(escaping), uses_depths_(uses_depths) {}

  Result<std::string> run(const Program& program) {
    // Starts the list of contexts; being a local of run, it lives as long as the whole rendering.
    const Depths top{&root_, nullptr};
    // Not iterating, so outside an #each this frame answers @root and leaves the other names
    // undefined.
    const DataFrame frame;
    std::optional<Primitive> value;
    if (!render_program(program, Scope{&root_, uses_depths_ ? &top : nullptr, &frame}, value)) return fail(error_);
    // A template that comes to a lone number or boolean still has it waiting; it becomes text
    // here.
    if (value) out_ += to_text(*value);
    return std::move(out_);
  }

 private:
  // The value of a program, a block or a call: a primitive, or text already written.
  using Outcome = std::optional<Primitive>;

  bool error(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // On success value is the program's number or boolean, or empty when it came to text, which is
  // then already in out_. On failure error_ is set and rendering stops.
  bool render_program(const Program& program, const Scope& scope, Outcome& value) {
    if (++steps_ > kMaxRenderSteps) return error("rendering takes too many steps");
    Sum sum(out_);
    for (const Statement& statement : program.body) {
      if (++steps_ > kMaxRenderSteps) return error("rendering takes too many steps");
      if (const auto* content = std::get_if<Content>(&statement)) {
        // Text that the whitespace pass emptied is skipped altogether, because joining it would
        // turn waiting numbers into text.
        if (!content->value.empty()) sum.text(content->value);
      } else if (const auto* mustache = std::get_if<Mustache>(&statement)) {
        if (!print(evaluate(mustache->path, scope), mustache->escaped && escaping_, sum)) return false;
      } else if (const auto* block = std::get_if<Block>(&statement)) {
        // Marks where the block's output begins, so that a number waiting in front of it can still
        // be inserted there.
        const std::size_t from = out_.size();
        Outcome inner;
        if (!render_block(*block, scope, inner)) return false;
        if (inner) {
          sum.primitive(*inner);
        } else {
          sum.text_written(from);
        }
      }
      // Comments add nothing, but they have counted as a step like the other statements.
      if (out_.size() > kMaxOutputBytes) return error("rendered output exceeds " + std::to_string(kMaxOutputBytes) + " bytes");
    }
    value = sum.result();
    return true;
  }

  // A program run with a context, as Handlebars' wrapProgram does: ../ gains a level only when
  // the context differs (by ==) from the innermost one.
  bool call_program(const Program& program, const Json& context, const Scope& outer, const DataFrame* data,
                    Outcome& value) {
    // A new entry is a local, which is enough because the program below finishes before it goes
    // away.
    const Depths* depths = outer.depths;
    Depths pushed{&context, depths};
    if (uses_depths_) {
      bool equal = false;
      if (!loosely_equal(context, *depths->context, equal)) return false;
      if (!equal && !(&context == &null_context() && depths->context->is_null())) depths = &pushed;
    }
    return render_program(program, Scope{&context, depths, data}, value);
  }

  // Evaluates the argument and runs at most one branch for #if and #unless, or the body once per
  // item for #each. An empty value means text, possibly none.
  bool render_block(const Block& block, const Scope& scope, Outcome& value) {
    value.reset();
    const Value param = evaluate(block.param, scope);
    // A helper runs with `this` = the context, or an empty object for a null one.
    const Json& self = scope.context->is_null() ? null_context() : *scope.context;
    if (block.kind == BlockKind::Each) {
      std::size_t count = 0;
      // Each iteration is appended to a string, so a primitive result becomes text at once.
      const auto iterate = [&](const Json& item, const DataFrame& frame) {
        Outcome inner;
        // The body gets the item as its context and the frame as its data, while the scope
        // supplies the ancestors for "../".
        if (!call_program(*block.program, item, scope, &frame, inner)) return false;
        if (inner) out_ += to_text(*inner);
        return true;
      };
      if (!param.is_undefined() && is_object_like(param.json())) {
        const Json& items = param.json();
        // One frame serves the whole loop and is updated between items. Nested loops point to it
        // as their parent while it is current.
        DataFrame frame;
        frame.parent = scope.data;
        frame.iterating = true;
        if (items.is_array()) {
          for (std::size_t i = 0; i < items.size(); ++i, ++count) {
            // A number here, so @key in an array prints the same as @index.
            frame.key = i;
            frame.index = i;
            frame.first = i == 0;
            frame.last = i + 1 == items.size();
            if (!iterate(items[i], frame)) return false;
          }
        } else {
          // The order is fixed before the loop starts, because first and last need to know the
          // position and the count.
          const auto members = members_in_key_order(items);
          for (std::size_t i = 0; i < members.size(); ++i, ++count) {
            frame.key = *members[i].first;
            frame.index = i;
            frame.first = i == 0;
            frame.last = i + 1 == members.size();
            if (!iterate(*members[i].second, frame)) return false;
          }
        }
      }
      // Taken for an empty array or object and for an argument that is neither. It runs with the
      // surrounding context and data, so @index there belongs to an outer loop.
      if (count == 0 && block.inverse) return call_program(*block.inverse, self, scope, scope.data, value);
      return true;
    }
    // #if treats an empty array as false, against JavaScript's own rule, while an empty object is
    // still true.
    bool truthy = !param.is_undefined() && js_truthy(param.json()) && !(param.json().is_array() && param.json().empty());
    if (block.kind == BlockKind::Unless) truthy = !truthy;
    const Program* chosen = truthy ? block.program.get() : block.inverse.get();
    // Without a branch to run, the value stays empty, which the enclosing sum takes as an empty
    // string: numbers on either side no longer add up.
    return chosen ? call_program(*chosen, self, scope, scope.data, value) : true;
  }

  // Object.keys order: array-index keys ascending, then the others as inserted.
  using Member = std::pair<const std::string*, const Json*>;
  static std::vector<Member> members_in_key_order(const Json& object) {
    std::vector<std::pair<std::uint64_t, Member>> indexed;
    std::vector<Member> named;
    for (auto it = object.begin(); it != object.end(); ++it) {
      // Pointers into the object, with no copies, so the list must not outlive it.
      const Member member{&it.key(), &it.value()};
      if (const auto index = array_index(it.key())) {
        indexed.emplace_back(*index, member);
      } else {
        named.push_back(member);
      }
    }
    // Compared as numbers: the keys "b", "10" and "2" come out as 2, 10, b. The named ones keep
    // the order in which they were met.
    std::sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Member> ordered;
    ordered.reserve(object.size());
    for (const auto& [index, member] : indexed) ordered.push_back(member);
    ordered.insert(ordered.end(), named.begin(), named.end());
    return ordered;
  }

  Value evaluate(const Operand& operand, const Scope& scope) const {
    if (const auto* path = std::get_if<Path>(&operand.value)) return evaluate(*path, scope);
    return std::get<Value>(operand.value);
  }

  Value evaluate(const Path& path, const Scope& scope) const {
    // {{this}}, {{.}} and {{..}} have no parts and give a context itself. An empty first part is
    // treated alike.
    if (path.parts.empty() || path.parts[0].empty()) return context_at(path.depth, scope);
    if (path.data) {
      const DataFrame* frame = scope.data;
      // For data paths "../" climbs loop frames, not contexts; climbing too far gives undefined.
      for (int i = 0; i < path.depth && frame; ++i) frame = frame->parent;
      if (!frame) return Value::undefined();
      Value value = frame_value(*frame, path.parts[0]);
      for (std::size_t i = 1; i < path.parts.size(); ++i) {
        // Data paths stop at a false value and return it: if @root.a is 0, @root.a.b gives 0. The
        // ordinary paths below stop only at null or undefined, so there a.b would be undefined.
        if (value.is_undefined() || !js_truthy(value.json())) return value;
        value = property(value, path.parts[i]);
      }
      return value;
    }
    Value value = context_at(path.depth, scope);
    for (const std::string& part : path.parts) {
      // The null or undefined value itself is the result, and it prints as nothing.
      if (value.is_nullish()) return value;
      value = property(value, part);
    }
    return value;
  }

  static Value context_at(int depth, const Scope& scope) {
    if (depth == 0) return Value::of(*scope.context);
    const Depths* depths = scope.depths;
    // The first entry is the current context, so one step leads to its parent. Climbing beyond the
    // outermost gives undefined.
    for (int i = 0; i < depth && depths; ++i) depths = depths->rest;
    return depths ? Value::of(*depths->context) : Value::undefined();
  }

  Value frame_value(const DataFrame& frame, std::string_view name) const {
    if (name == "root") return Value::of(root_);
    if (!frame.iterating) return Value::undefined();
    if (name == "index") return Value::made(Json(frame.index));
    if (name == "first") return Value::made(Json(frame.first));
    if (name == "last") return Value::made(Json(frame.last));
    // The key is what remains, because the parser admits no names beyond those in kDataNames.
    return Value::made(frame.key);
  }

  // An own property, as Handlebars' lookupProperty allows: object members, and the indices and
  // length of arrays and strings.
  static Value property(const Value& base, const std::string& name) {
    // base must not be undefined; both callers test that first.
    const Json& value = base.json();
    if (value.is_object()) {
      const auto it = value.find(name);
      if (it == value.end()) return Value::undefined();
      return member_of(base, *it);
    }
    if (value.is_array()) {
      // Tested before the index, since "length" is the one name an array answers besides its
      // positions.
      if (name == "length") return Value::made(Json(value.size()));
      const auto index = array_index(name);
      if (!index || *index >= value.size()) return Value::undefined();
      return member_of(base, value[*index]);
    }
    if (value.is_string()) {
      // Counted in UTF-16 units as JavaScript does: a character above U+FFFF adds 2 to the length,
      // and an index can land on one half of it.
      const auto units = utf16_units(value.get_ref<const std::string&>());
      if (name == "length") return Value::made(Json(units.size()));
      const auto index = array_index(name);
      if (!index || *index >= units.size()) return Value::undefined();
      std::string character;
      append_utf8(character, units[*index]);
      return Value::made(Json(character));
    }
    // Numbers and booleans have no properties that a template may read.
    return Value::undefined();
  }

  // A member of a value made on the fly is copied: that value dies with its Value.
  static Value member_of(const Value& base, const Json& member) {
    return base.is_borrowed() ? Value::of(member) : Value::made(member);
  }

  // String(value), or false where JavaScript throws.
  bool append_string(const Json& value, std::string& out, int nesting) {
    if (nesting > kMaxValueNesting) return error("value nested too deep to print");
    if (value.is_string()) {
      out += value.get_ref<const std::string&>();
    } else if (value.is_boolean()) {
      out += value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
      out += js_number(number_of(value));
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        // Null elements leave their place empty and nested arrays flatten: [1,null,[2,3]] prints
        // "1,,2,3".
        if (!value[i].is_null() && !append_string(value[i], out, nesting + 1)) return false;
      }
    } else if (value.is_object()) {
      // In JavaScript such a member hides the built-in method, and a JSON value cannot be called,
      // so the conversion throws there.
      if (value.contains("toString")) return error("cannot convert object to primitive value");
      out += "[object Object]";
    }
    return true;
  }

  // One {{value}}: escaped, always a string; unescaped, the value itself ("" for null), which
  // stays a number or boolean within the sum.
  bool print(const Value& value, bool escaped, Sum& sum) {
    if (value.is_nullish()) {
      // Joins an empty string rather than nothing: 1, null and 2 unescaped print "12" and not "3".
      sum.text("");
      return true;
    }
    const Json& json = value.json();
    if (!escaped && (json.is_number() || json.is_boolean())) {
      sum.primitive(json.is_boolean() ? Primitive{true, json.get<bool>() ? 1.0 : 0.0} : Primitive{false, number_of(json)});
      return true;
    }
    if (escaped && json.is_object()) {
      // Handlebars calls a toHTML member if there is one. From JSON it cannot be a function, so a
      // true value there is an error, as it would be in JavaScript.
      const auto it = json.find("toHTML");
      if (it != json.end() && js_truthy(*it)) return error("toHTML is not a function");
    }
    std::string text;
    if (!append_string(json, text, 0)) return false;
    // The finished text is escaped as a whole, so the members of an array are covered too.
    sum.text(escaped ? escape_html(text) : text);
    return true;
  }

  // JavaScript's == between two contexts; false where ToPrimitive throws.
  bool loosely_equal(const Json& a, const Json& b, bool& equal) {
    // The same node is equal to itself without a look at its contents, which also settles the
    // common case of an #if that keeps its context.
    if (&a == &b) {
      equal = true;
      return true;
    }
    // Two distinct objects are never equal, and null equals only null.
    if ((is_object_like(a) && is_object_like(b)) || a.is_null() || b.is_null()) {
      // Reached by two objects, which differ because their addresses do, and by null on at least
      // one side.
      equal = a.is_null() && b.is_null();
      return true;
    }
    Comparand x, y;
    if (!to_comparand(a, x) || !to_comparand(b, y)) return false;
    equal = comparands_equal(x, y);
    return true;
  }

  bool to_comparand(const Json& value, Comparand& out) {
    if (value.is_boolean()) {
      out = Comparand{Comparand::Kind::Boolean, value.get<bool>() ? 1.0 : 0.0, {}};
    } else if (value.is_number()) {
      out = Comparand{Comparand::Kind::Number, number_of(value), {}};
    } else if (value.is_string()) {
      out = Comparand{Comparand::Kind::String, 0, value.get<std::string>()};
    } else {
      // An object or array compares by its string form, so [1] equals "1". Null does not get here,
      // because loosely_equal settles it first.
      out = Comparand{Comparand::Kind::String, 0, {}};
      return append_string(value, out.text, 0);
    }
    return true;
  }

  static bool comparands_equal(const Comparand& x, const Comparand& y) {
    using Kind = Comparand::Kind;
    // Strings compare as text when both sides are strings: "1" and "1.0" differ, though both equal
    // the number 1.
    if (x.kind == y.kind) return x.kind == Kind::String ? x.text == y.text : x.number == y.number;
    // Mixed kinds compare as numbers: booleans as 0 and 1, strings by StringToNumber.
    const auto as_number = [](const Comparand& p) {
      return p.kind == Kind::String ? js_string_to_number(p.text) : p.number;
    };
    // true and "1" both give 1 and are equal. A string that is no number gives NaN, which equals
    // nothing.
    return as_number(x) == as_number(y);
  }

  const Json& root_;
  bool escaping_;
  bool uses_depths_;
  // Shared by the nested programs, which append in template order.
  std::string out_;
  std::string error_;
  std::uint64_t steps_ = 0;
};

}  // namespace

// One pass over the input, so the entities it writes are not escaped again: "a<b" gives "a&lt;b"
// and "&lt;" gives "&amp;lt;". Bytes of longer characters match no case and pass through
// unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      case '`': out += "&#x60;"; break;
      case '=': out += "&#x3D;"; break;
      default: out += c;
    }
  }
  return out;
}

// The tree is stored after all steps have succeeded, so a failed registration leaves an earlier
// template of the same name in place.
Status TemplateRegistry::register_template(std::string name, std::string_view text) {
  // Comes first because later steps, such as measuring names by their lead byte, assume
  // well-formed text.
  if (!is_valid_utf8(text)) return fail("template '" + name + "' is not valid UTF-8");
  auto tokens = Lexer(text).run();
  if (!tokens) return fail("template '" + name + "': " + tokens.error());
  Parser parser(std::move(*tokens));
  auto root = parser.run();
  if (!root) return fail("template '" + name + "': " + root.error());
  auto compiled = std::make_shared<handlebars::Template>();
  compiled->root = std::move(*root);
  // Must be read after run, which is what sets it.
  compiled->uses_depths = parser.uses_depths();
  // Works on the finished tree, since whether a tag is alone on its line depends on the statements
  // on both sides.
  WhitespaceControl().visit_root(compiled->root);
  // Replaces an earlier template with the same name.
  templates_[std::move(name)] = std::move(compiled);
  return {};
}

Result<std::string> TemplateRegistry::render(std::string_view name, const TemplateContext& context) const {
  const auto it = templates_.find(name);
  if (it == templates_.end()) return fail("no template named '" + std::string(name) + "'");
  // A new renderer for the call, so its output, its step count and its error start empty.
  auto rendered = Renderer(context, escaping_, it->second->uses_depths).run(it->second->root);
  if (!rendered) return fail("template '" + std::string(name) + "': " + rendered.error());
  return rendered;
}

}  // namespace velk::web

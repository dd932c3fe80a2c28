/*
 * Moves a cursor over the text and hands out strings, keys, literals and numbers, or passes over
 * whole values. String tokens go through scan_string, which finds the closing quotation mark,
 * checks UTF-8 and escapes, and yields the raw inside; decode_escapes then builds new text only
 * when an escape was seen. skip_value checks the grammar with these same token readers, while
 * pass_over_brackets only counts brackets. The cursor is the one piece of state that changes, so
 * calls must follow the order of the tokens.
 */
#include "core/json_scanner.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace velk {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds four hex digits into `out`, four bits each: "00e9" goes 0, 0, 0xE, 0xE9. On a bad digit
// `out` holds a partial value, so it counts only when true is returned.
bool read_hex4(std::string_view raw, std::size_t at, std::uint32_t& out) {
  if (raw.size() < at + 4) return false;
  out = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_digit(raw[at + i]);
    if (digit < 0) return false;
    out = (out << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// Picks the length by the size of the code: 0xE9 takes two bytes, 0xC0 | 3 and 0x80 | 0x29, which
// is C3 A9. Surrogates are not tested here; decode_escapes refuses or combines them first.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Taking one from a zero byte sets its top bit, and ~word drops bytes that had it set already. A
// borrow can also mark a 0x01 above a zero byte, but only when a real zero is there, so the answer
// for the whole word is exact.
bool has_zero_byte(std::uint64_t word) { return ((word - kOnes) & ~word & kHighBits) != 0; }

// Whether any of eight bytes is a quotation mark or a backslash.
bool word_has_quote_or_backslash(std::uint64_t word) {
  // The XOR turns each byte equal to the repeated character into zero, which has_zero_byte then
  // finds.
  return has_zero_byte(word ^ (kOnes * '"')) || has_zero_byte(word ^ (kOnes * '\\'));
}

// Whether any of eight bytes is a quotation mark, a backslash or a control character. It may
// say yes for a plain byte after one of those (the bytes are then looked at one by one), never
// no for one of them.
bool word_ends_or_escapes(std::uint64_t word) {
  // A byte below 0x20 wraps and gets its top bit set: 0x1F - 0x20 gives 0xFF. The borrow can mark
  // a blank just above it too, which is the false yes.
  const bool below_space = ((word - kOnes * 0x20) & ~word & kHighBits) != 0;
  return below_space || word_has_quote_or_backslash(word);
}

}  // namespace

bool JsonScanner::scan_string(std::string_view& raw, bool& has_escape) {
  if (peek() != '"') return false;
  const std::size_t start = ++position_;
  has_escape = false;
  bool non_ascii = false;
  while (position_ < text_.size()) {
    // Eight plain bytes at a time: most of a long text has no quotation mark, backslash or
    // control character.
    if (text_.size() - position_ >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      // memcpy because the cursor may stand at any offset, where a direct eight-byte read could be
      // misaligned.
      std::memcpy(&word, text_.data() + position_, sizeof word);
      if (!word_ends_or_escapes(word)) {
        // Only noted here, so that UTF-8 is validated once over the whole string, and not at all
        // for pure ASCII.
        non_ascii |= (word & kHighBits) != 0;
        position_ += sizeof word;
        continue;
      }
    }
    // Reached for the last few bytes or when the word holds a stop byte; after one byte the word
    // test is tried again from the next offset.
    const auto c = static_cast<unsigned char>(text_[position_]);
    if (c == '"') {
      raw = text_.substr(start, position_ - start);
      ++position_;
      if (non_ascii && !is_valid_utf8(raw)) return false;
      // With no output the call only validates, so a bad escape fails here even for callers that
      // never decode, such as skip_value.
      return !has_escape || decode_escapes(raw, nullptr);
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      // The escaped byte is stepped over without the tests for control characters and non-ASCII;
      // decode_escapes refuses it later unless it is a known escape letter.
      has_escape = true;
      // The escaped character is never the closing quotation mark.
      if (++position_ == text_.size()) return false;
    }
    non_ascii |= c >= 0x80;
    ++position_;
  }
  return false;
}

// Alternates between copying the plain run up to the next backslash and handling one escape. On
// failure `out` may already hold the text decoded so far.
bool JsonScanner::decode_escapes(std::string_view raw, std::string* out) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t backslash = raw.find('\\', i);
    if (out != nullptr) out->append(raw.substr(i, backslash == std::string_view::npos ? raw.size() - i : backslash - i));
    if (backslash == std::string_view::npos) break;
    if (backslash + 1 >= raw.size()) return false;
    const char kind = raw[backslash + 1];
    i = backslash + 2;
    char plain = 0;
    switch (kind) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t code = 0;
        if (!read_hex4(raw, i, code)) return false;
        i += 4;
        // A low surrogate may only follow a high one, so one standing first is refused.
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
          std::uint32_t low = 0;
          // The size test comes first so that raw[i] and raw[i + 1] exist; read_hex4 checks the
          // four digits' room itself.
          if (raw.size() < i + 2 || raw[i] != '\\' || raw[i + 1] != 'u' || !read_hex4(raw, i + 2, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) append_utf8(*out, code);
        // Goes on with the outer loop; falling through would push `plain`, still a zero byte,
        // after the character.
        continue;
      }
      default: return false;
    }
    if (out != nullptr) out->push_back(plain);
  }
  return true;
}

bool JsonScanner::read_string(std::string& out) {
  std::string_view raw;
  bool has_escape = false;
  if (!scan_string(raw, has_escape)) return false;
  if (!has_escape) {
    out.assign(raw);
    return true;
  }
  out.clear();
  out.reserve(raw.size());
  return decode_escapes(raw, &out);
}

// The key points either into the scanned text or into `scratch`, so it must be used before
// `scratch` is changed or given to the next read_key.
bool JsonScanner::read_key(std::string& scratch, std::string_view& key) {
  std::string_view raw;
  bool has_escape = false;
  if (!scan_string(raw, has_escape)) return false;
  if (!has_escape) {
    key = raw;
    return true;
  }
  scratch.clear();
  if (!decode_escapes(raw, &scratch)) return false;
  key = scratch;
  return true;
}

// No word boundary is tested: "truex" passes as true and leaves the x for the next read to stumble
// on.
bool JsonScanner::read_literal(std::string_view word) {
  skip_blanks();
  if (text_.substr(position_, word.size()) != word) return false;
  position_ += word.size();
  return true;
}

// Works on a local index and moves the cursor only once the whole token is well formed, so a
// failure leaves it at the number's first character.
bool JsonScanner::read_number(JsonNumber& out) {
  skip_blanks();
  out = JsonNumber{};
  std::size_t at = position_;
  if (at < text_.size() && text_[at] == '-') {
    out.negative = true;
    ++at;
  }
  const std::size_t digits_start = at;
  if (at >= text_.size() || !is_digit(text_[at])) return false;
  // A leading zero ends the integer part: "012" reads as 0 and leaves "12" behind, which the
  // caller's next expected separator rejects.
  if (text_[at] == '0') {
    ++at;
  } else {
    while (at < text_.size() && is_digit(text_[at])) ++at;
  }
  const std::size_t digits_end = at;
  bool fraction_or_exponent = false;
  if (at < text_.size() && text_[at] == '.') {
    ++at;
    if (at >= text_.size() || !is_digit(text_[at])) return false;
    while (at < text_.size() && is_digit(text_[at])) ++at;
    fraction_or_exponent = true;
  }
  if (at < text_.size() && (text_[at] == 'e' || text_[at] == 'E')) {
    ++at;
    if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) ++at;
    if (at >= text_.size() || !is_digit(text_[at])) return false;
    while (at < text_.size() && is_digit(text_[at])) ++at;
    fraction_or_exponent = true;
  }
  position_ = at;
  // `integer` stays false and `magnitude` 0 here, as in the two early returns below; only the sign
  // is kept.
  if (fraction_or_exponent) return true;
  // An integer counts as one only while it fits: a negative one down to -2^63, a positive one up to
  // 2^64 - 1; beyond that it is a floating-point number, as JSON libraries read it.
  std::uint64_t magnitude = 0;
  for (std::size_t i = digits_start; i < digits_end; ++i) {
    const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
    // Tested before multiplying, so nothing wraps: at 1844674407370955161 a last digit 5 still
    // fits (2^64 - 1), while for 6 the limit drops to 1844674407370955160 and the number is left
    // as non-integer.
    if (magnitude > (UINT64_MAX - digit) / 10) return true;
    magnitude = magnitude * 10 + digit;
  }
  if (out.negative && magnitude > (std::uint64_t{1} << 63)) return true;
  out.integer = true;
  out.magnitude = magnitude;
  return true;
}

// One depth count serves both kinds of bracket, so "[1}" passes. The cursor is written only on
// success; otherwise it stays at the opening bracket.
bool JsonScanner::pass_over_brackets() {
  const char first = peek();
  if (first != '[' && first != '{') return false;
  const char* at = text_.data() + position_;
  const char* const end = text_.data() + text_.size();
  std::size_t depth = 0;
  while (at < end) {
    const char c = *at++;
    if (c == '"') {
      // To the closing quotation mark, eight bytes at a time where nothing can end the string.
      for (;;) {
        while (end - at >= static_cast<std::ptrdiff_t>(sizeof(std::uint64_t))) {
          std::uint64_t word;
          std::memcpy(&word, at, sizeof word);
          if (word_has_quote_or_backslash(word)) break;
          at += sizeof word;
        }
        if (at >= end) return false;
        const char inside = *at++;
        if (inside == '"') break;
        // Steps over the escaped byte, so that \" does not close the string; a backslash as the
        // last byte fails.
        if (inside == '\\' && at++ >= end) return false;
      }
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) {
        position_ = static_cast<std::size_t>(at - text_.data());
        return true;
      }
    }
  }
  return false;
}

// Keeps the expected closing brackets on a heap stack instead of recursing, so deep nesting cannot
// exhaust the call stack. For {"a":[1]} it pushes } and ], reads 1, then pops both and returns on
// the empty stack.
bool JsonScanner::skip_value() {
  std::vector<char> open;
  std::string_view raw;
  bool has_escape = false;
  JsonNumber number;
  for (;;) {
    // One value.
    switch (peek()) {
      case '{':
        ++position_;
        // An empty object is a finished value: nothing is pushed, and the break leads to the
        // closings below.
        if (take('}')) break;
        // The first key is read here and later ones after their comma, so the outer loop starts at
        // a value each time.
        if (!scan_string(raw, has_escape) || !take(':')) return false;
        open.push_back('}');
        continue;
      case '[':
        ++position_;
        if (take(']')) break;
        open.push_back(']');
        continue;
      case '"':
        if (!scan_string(raw, has_escape)) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case 'n':
        if (!read_literal("null")) return false;
        break;
      // Also takes the end of the text and stray characters, which read_number refuses.
      default:
        if (!read_number(number)) return false;
        break;
    }
    // What follows it: closings, then a separator before the next value, or the end.
    for (;;) {
      if (open.empty()) return true;
      if (take(open.back())) {
        open.pop_back();
        continue;
      }
      // After a comma a key or value must follow, so "[1,]" fails in read_number and {"a":1,} in
      // scan_string.
      if (!take(',')) return false;
      if (open.back() == '}' && (!scan_string(raw, has_escape) || !take(':'))) return false;
      break;
    }
  }
}

}  // namespace velk

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

// A JSON number token as the record readers need it: whether it is written as an integer
// (no fraction, no exponent) that fits 64 bits, and its magnitude and sign.
struct JsonNumber {
  bool integer = false;
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// Reads one JSON text (RFC 8259) token by token, straight from the text, so that a record is
// filled without a document in between. Each reader returns false on malformed JSON and leaves
// the cursor where the fault is; only offset() is meaningful after that.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  [[nodiscard]] std::size_t offset() const { return position_; }
  void rewind(std::size_t offset) { position_ = offset; }
  // The text from `start` up to the cursor.
  [[nodiscard]] std::string_view text_since(std::size_t start) const { return text_.substr(start, position_ - start); }

  // The next character after blanks, tabs, line feeds and carriage returns; '\0' at the end.
  [[nodiscard]] char peek() {
    skip_blanks();
    return position_ < text_.size() ? text_[position_] : '\0';
  }
  // Takes `c` when it comes next (after blanks).
  [[nodiscard]] bool take(char c) {
    if (peek() != c) return false;
    ++position_;
    return true;
  }
  [[nodiscard]] bool at_end() {
    skip_blanks();
    return position_ == text_.size();
  }

  // A string token with its escapes decoded. `out` is cleared first.
  [[nodiscard]] bool read_string(std::string& out);
  // An object key: a view into the text when it has no escape, else decoded into `scratch`.
  [[nodiscard]] bool read_key(std::string& scratch, std::string_view& key);
  [[nodiscard]] bool read_literal(std::string_view word);
  [[nodiscard]] bool read_number(JsonNumber& out);
  // Checks and passes over any one value, however deep, without keeping it; keys given twice
  // inside it are not looked at.
  [[nodiscard]] bool skip_value();
  // Passes over one array or object by its brackets and strings alone, checking nothing else:
  // much faster than skip_value, for text that is read strictly afterwards. False when the
  // brackets do not close or a string does not end before the text does.
  [[nodiscard]] bool pass_over_brackets();

 private:
  void skip_blanks() {
    while (position_ < text_.size()) {
      const char c = text_[position_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++position_;
    }
  }
  // Passes over a string token; `has_escape` tells whether it needs decoding.
  [[nodiscard]] bool scan_string(std::string_view& raw, bool& has_escape);
  // Checks the escapes of a string token's inside and, given `out`, appends the decoded text.
  [[nodiscard]] static bool decode_escapes(std::string_view raw, std::string* out);

  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace velk

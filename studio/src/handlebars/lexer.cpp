/*
 * Splits template text into tokens that carry their text and starting line. Lexer::run loops over
 * four states: plain text, text after an escaped mustache, the inside of a mustache, and raw block
 * content. Each step consumes input from pos_ and may choose the next state; it returns nullopt on
 * success or a message, which run turns into a failure with the line number. Within a mustache the
 * order of the tests matters, because longer tokens share their beginnings with shorter ones. A
 * successful run ends with an Eof token.
 */
#include "handlebars/lexer.h"

#include <algorithm>
#include <optional>

#include "handlebars/values.h"

namespace velk::handlebars {

using namespace std::string_view_literals;

// Looks at the byte right after "{{", as in "{{~#if". This works because opening tokens keep their
// source text, tilde included.
bool strips_open(const Token& token) { return token.text.size() > 2 && token.text[2] == '~'; }
// Looks at the byte before the final "}}", which finds the tilde in "~}}" as well as in "}~}}".
bool strips_close(const Token& token) {
  return token.text.size() >= 3 && token.text[token.text.size() - 3] == '~';
}

std::string at_line(int line) { return " (line " + std::to_string(line) + ")"; }

namespace {

// Views the template without copying it, so the text must outlive the lexer; the tokens own their
// strings. An object serves one run, which moves the token list out.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<std::vector<Token>> run() {
    while (true) {
      std::optional<std::string> error;
      switch (state_) {
        case State::Text:
          // Only Text and Raw may end the input. In Mustache the end is an error, and EscapedText
          // is entered with "{{" still ahead.
          if (pos_ == text_.size()) {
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
        case State::Raw:
          if (pos_ == text_.size()) {
            push(Tok::Eof, pos_, "");
            return std::move(tokens_);
          }
          error = lex_raw();
          break;
      }
      // Steps move pos_ only past what they accepted, so line_ is the line where the offending
      // piece starts, not where the search for its end gave up.
      if (error) return fail(*error + at_line(line_));
    }
  }

 private:
  enum class State { Text, EscapedText, Mustache, Raw };

  // Counts the line feeds it passes, so positions must move forward through here for line_ to stay
  // right.
  void advance_to(std::size_t pos) {
    line_ += static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                         text_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    pos_ = pos;
  }
  // The token is stored before advancing, so one that spans several lines carries the line it
  // starts on. The text may differ from the source, as with unescaped strings.
  void push(Tok type, std::size_t end, std::string text) {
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
  // The position is clamped because callers look past tokens that may end the input, where substr
  // would throw.
  [[nodiscard]] bool starts_with(std::size_t pos, std::string_view prefix) const {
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
    if (text_.substr(pos_, end - pos_).find('\0') != std::string_view::npos) return "NUL character in template text";
    std::string content(text_.substr(pos_, end - pos_));
    if (open == std::string_view::npos) {
      push(Tok::Content, end, std::move(content));
      return std::nullopt;
    }
    State next = State::Mustache;
    if (content.size() >= 2 && content.ends_with("\\\\")) {
      content.pop_back();
    } else if (content.ends_with('\\')) {
      content.pop_back();
      next = State::EscapedText;
    }
    // No empty token is emitted, but pos_ must still pass a dropped backslash to stand on the
    // braces.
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
    // Steps over the braces at pos_; the search would otherwise stop on them at once, and they
    // would open a mustache after all.
    const std::size_t from = pos_ + 2;
    std::size_t end = text_.size();
    if (const std::size_t open = text_.find("{{", from); open != std::string_view::npos) {
      end = open;
      // Backslashes before the next braces are left for lex_text to judge. In \{{a}} \{{b}} the
      // first token is "{{a}} ", and the second backslash then escapes {{b}}.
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
    // For "a\" with no later quote, the escaped quote closes the string, and its value keeps the
    // backslash.
    return last_escaped;
  }

  // An identifier counts only when one of these follows; the end of the text does not, so an
  // unfinished "{{foo" is an error.
  [[nodiscard]] bool is_id_lookahead(std::size_t pos) const {
    if (pos >= text_.size()) return false;
    const char c = text_[pos];
    return c == '=' || c == '~' || c == '}' || c == '/' || c == '.' || c == ')' || c == '|' || space_at(text_, pos);
  }
  // Narrower than the identifier set: in {{foo true=1}} the "=" keeps "true" from being a literal,
  // and it is read as an Id instead.
  [[nodiscard]] bool is_literal_lookahead(std::size_t pos) const {
    if (pos >= text_.size()) return false;
    const char c = text_[pos];
    return c == '~' || c == '}' || c == ')' || space_at(text_, pos);
  }
  // Byte length of the identifier character at pos, or 0.
  [[nodiscard]] std::size_t id_char_at(std::size_t pos) const {
    const auto c = static_cast<unsigned char>(text_[pos]);
    // Characters beyond ASCII belong to identifiers unless they are white space. The length comes
    // from the lead byte and is cut at the end of the text; a stray byte counts as one.
    if (c >= 0x80) {
      if (space_at(text_, pos)) return 0;
      std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      return std::min(length, text_.size() - pos);
    }
    constexpr std::string_view kExcluded = "!\"#%&'()*+,./;<=>@[\\]^`{|}~";
    if (space_at(text_, pos) || kExcluded.find(static_cast<char>(c)) != std::string_view::npos) return 0;
    return 1;
  }

  std::optional<std::string> lex_open() {
    // q moves past "{{" and an optional tilde, while the emitted token still starts at pos_ and so
    // includes both.
    std::size_t q = pos_ + 2;
    if (starts_with(q, "~")) ++q;
    if (starts_with(q, ">")) return emit(Tok::OpenPartial, q + 1);
    if (starts_with(q, "#>")) return emit(Tok::OpenPartialBlock, q + 2);
    if (starts_with(q, "#")) return emit(Tok::OpenBlock, q + (starts_with(q + 1, "*") ? 2 : 1));
    if (starts_with(q, "/")) return emit(Tok::OpenEndBlock, q + 1);
    if (starts_with(q, "^")) {
      // "{{^}}" is complete in itself and returns to text; "{{^name" emits just its opening, and
      // the name is lexed as the next token.
      std::size_t r = skip_space(q + 1);
      if (starts_with(r, "~")) ++r;
      if (starts_with(r, "}}")) return emit_last(Tok::Inverse, r + 2);
      return emit(Tok::OpenInverse, q + 1);
    }
    // "{{else}}" is one whole token, and "{{else if x}}" opens a chain with "if" left to lex. In
    // "{{elsewhere}}" a word character follows, so it falls through to a plain Open.
    if (const std::size_t e = skip_space(q); starts_with(e, "else")) {
      std::size_t r = skip_space(e + 4);
      if (starts_with(r, "~")) ++r;
      if (starts_with(r, "}}")) return emit_last(Tok::Inverse, r + 2);
      if (e + 4 == text_.size() || !is_word_char(text_[e + 4])) return emit(Tok::OpenInverseChain, e + 4);
    }
    if (starts_with(q, "{")) return emit(Tok::OpenUnescaped, q + 1);
    if (starts_with(q, "&")) return emit(Tok::Open, q + 1);
    if (starts_with(q, "!--")) {
      // The search starts at the opening dashes, so "{{!--}}" is already closed. It advances by
      // one byte, so that "---}}" is matched at its second dash.
      for (std::size_t m = text_.find("--", q + 1); m != std::string_view::npos; m = text_.find("--", m + 1)) {
        if (starts_with(m + 2, "}}")) return emit_last(Tok::Comment, m + 4);
        if (starts_with(m + 2, "~}}")) return emit_last(Tok::Comment, m + 5);
      }
      return "unclosed comment {{!--";
    }
    if (starts_with(q, "!")) {
      const std::size_t close = text_.find("}}", q + 1);
      if (close == std::string_view::npos) return "unclosed comment {{!";
      return emit_last(Tok::Comment, close + 2);
    }
    return emit(Tok::Open, q + (starts_with(q, "*") ? 1 : 0));
  }

  std::optional<std::string> lex_mustache() {
    // White space between tokens is dropped without leaving a token.
    advance_to(skip_space(pos_));
    if (pos_ == text_.size()) return "unclosed {{";
    const char c = text_[pos_];
    if (c == '(') return emit(Tok::OpenSexpr, pos_ + 1);
    if (c == ')') return emit(Tok::CloseSexpr, pos_ + 1);
    // Four braces are tested before three and two, which would otherwise match their beginning.
    if (starts_with(pos_, "{{{{")) return emit(Tok::OpenRawBlock, pos_ + 4);
    if (starts_with(pos_, "}}}}")) {
      push_span(Tok::CloseRawBlock, pos_ + 4);
      state_ = State::Raw;
      // The block just opened counts as level one; lex_raw returns to text when the count reaches
      // zero.
      raw_depth_ = 1;
      return std::nullopt;
    }
    if (starts_with(pos_, "{{")) return lex_open();
    if (c == '=') return emit(Tok::Equals, pos_ + 1);
    if (starts_with(pos_, "..")) return emit(Tok::Id, pos_ + 2);
    // A lone dot is an Id when a lookahead character follows, as in "./a"; in "a.b" it is a
    // separator.
    if (c == '.' && is_id_lookahead(pos_ + 1)) return emit(Tok::Id, pos_ + 1);
    if (c == '.' || c == '/') return emit(Tok::Sep, pos_ + 1);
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
        // Only a backslash before the string's own quote character is removed; any other stays in
        // the value.
        if (inside[i] == '\\' && i + 1 < inside.size() && inside[i + 1] == c) ++i;
        value += inside[i];
      }
      push(Tok::String, *close + 1, std::move(value));
      return std::nullopt;
    }
    if (c == '@') return emit(Tok::Data, pos_ + 1);
    for (const auto& [word, type] : {std::pair{"true"sv, Tok::Boolean}, std::pair{"false"sv, Tok::Boolean},
                                     std::pair{"undefined"sv, Tok::Undefined}, std::pair{"null"sv, Tok::Null}}) {
      if (starts_with(pos_, word) && is_literal_lookahead(pos_ + word.size())) {
        return emit(type, pos_ + word.size());
      }
    }
    // Tried before identifiers, since digits are identifier characters too. "12a" fails the
    // lookahead and becomes an Id.
    if (const auto end = number_end(); end && is_literal_lookahead(*end)) {
      return emit(Tok::Number, *end);
    }
    // "as" opens block parameters only when a bar follows the white space; otherwise it is an
    // ordinary Id.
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
    if (id_end > pos_ && is_id_lookahead(id_end)) return emit(Tok::Id, id_end);
    if (c == '[') {
      const auto close = closing(pos_ + 1, ']');
      if (!close) return "unclosed [";
      std::string value;
      // The brackets stay in the token text, so [a b] is still recognizable as a segment after
      // lexing.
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

  // Inside a raw block: text up to the next "{{{{"; nested raw blocks are text too, and only the
  // "{{{{/name}}}}" that closes the outermost one ends it.
  std::optional<std::string> lex_raw() {
    // A nested opening is emitted as four bare braces, and what follows them is lexed as text on
    // the next call.
    if (starts_with(pos_, "{{{{") && pos_ + 4 < text_.size() && text_[pos_ + 4] != '/') {
      ++raw_depth_;
      return emit(Tok::Content, pos_ + 4);
    }
    if (starts_with(pos_, "{{{{/")) {
      std::size_t end = pos_ + 5;
      while (end < text_.size()) {
        const std::size_t n = id_char_at(end);
        if (n == 0) break;
        end += n;
      }
      // The name must be followed directly by the braces. Names are not compared here; nesting is
      // tracked by count alone, and the final token carries the bare name.
      if (end > pos_ + 5 && starts_with(end, "}}}}")) {
        if (--raw_depth_ > 0) return emit(Tok::Content, end + 4);
        push(Tok::EndRawBlock, end + 4, std::string(text_.substr(pos_ + 5, end - pos_ - 5)));
        state_ = State::Text;
        return std::nullopt;
      }
    }
    // Searching from pos_ + 1 steps past braces that were no valid opening or closing; from pos_
    // itself it would emit empty tokens forever.
    const std::size_t next = text_.find("{{{{", pos_ + 1);
    if (next == std::string_view::npos) return "unclosed raw block";
    if (text_.substr(pos_, next - pos_).find('\0') != std::string_view::npos) return "NUL character in template text";
    return emit(Tok::Content, next);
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
    // A dot counts only with a digit after it: "1.5" ends after the 5, but for "1.name" the end is
    // before the dot, where the literal lookahead fails and "1" becomes an Id.
    if (starts_with(int_end, ".")) {
      const std::size_t fraction_end = digits_from(int_end + 1);
      if (fraction_end > int_end + 1) return fraction_end;
    }
    return int_end;
  }

  std::string_view text_;
  // The first byte not yet consumed; line_ is the 1-based line it stands on.
  std::size_t pos_ = 0;
  int line_ = 1;
  State state_ = State::Text;
  // Open raw blocks, the outermost included; it has meaning only in the Raw state.
  int raw_depth_ = 0;
  std::vector<Token> tokens_;
};

}  // namespace

Result<std::vector<Token>> lex(std::string_view text) { return Lexer(text).run(); }

}  // namespace velk::handlebars

#pragma once

// Handlebars.js 4.7.8's lexer: its token rules and states, quirks included.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velk::handlebars {

enum class Tok {
  Content,
  Comment,
  Open,
  OpenUnescaped,
  OpenBlock,
  OpenEndBlock,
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
  OpenRawBlock,
  CloseRawBlock,
  EndRawBlock,
  Eof,
};

struct Token {
  Tok type = Tok::Eof;
  std::string text;
  int line = 0;
};
// "open" of Handlebars' stripFlags: the third character of an opening token is "~".
[[nodiscard]] bool strips_open(const Token& token);
// "close": the third character from the end of a closing token is "~".
[[nodiscard]] bool strips_close(const Token& token);
[[nodiscard]] std::string at_line(int line);

// The tokens of a template, ending with Eof.
[[nodiscard]] Result<std::vector<Token>> lex(std::string_view text);

}  // namespace velk::handlebars

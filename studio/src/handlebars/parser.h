#pragma once

// Handlebars.js 4.7.8's grammar over the lexer's tokens, with its compiler's decisions on how each
// call resolves.

#include <vector>

#include "base/result.h"
#include "handlebars/ast.h"
#include "handlebars/lexer.h"

namespace velk::handlebars {

// Blocks, subexpressions and else-links nest at most `max_nesting` deep: the renderer recurses
// along them.
[[nodiscard]] Result<Template> parse(std::vector<Token> tokens, int max_nesting);

}  // namespace velk::handlebars

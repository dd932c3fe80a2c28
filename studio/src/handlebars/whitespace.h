#pragma once

// Handlebars' WhitespaceControl pass: ~ strips white space beside a tag, and a block, else,
// comment or partial tag alone on its line takes that line with it.

#include "handlebars/ast.h"

namespace velk::handlebars {

void control_whitespace(Program& root);

}  // namespace velk::handlebars

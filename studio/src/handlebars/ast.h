#pragma once

// The tree of a compiled template, shaped as Handlebars.js 4.7.8 shapes it, with what its compiler
// decides ahead of rendering (how each call is resolved, which block parameter a name means).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "handlebars/values.h"

namespace velk::handlebars {

struct Strip {
  bool open = false;
  bool close = false;
};

struct Path {
  bool data = false;
  int depth = 0;  // ../ climbs
  std::vector<std::string> parts;
  std::string original;
  bool scoped = false;  // starts with "." or holds "this"
  // A block parameter: (programs up, position in that program's list).
  std::optional<std::pair<int, int>> block_param;
};

struct Call;

// A parameter: a path, a literal or a subexpression.
struct Expr {
  std::variant<Path, Value, std::unique_ptr<Call>> node;
};

struct HashPair {
  std::string key;
  Expr value;
};

// How Handlebars' compiler resolves a call: a plain value, a name that may be a helper or a
// value, or a helper.
enum class CallKind { Simple, Ambiguous, Helper };

enum class Builtin { None, If, Unless, Each, With, Lookup, Log, HelperMissing, BlockHelperMissing };

struct Call {
  Path path;  // a literal name becomes a path of one part
  std::vector<Expr> params;
  std::vector<HashPair> hash;
  CallKind kind = CallKind::Simple;
  Builtin builtin = Builtin::None;
};

struct Content {
  std::string original;
  std::string value;
  bool left_stripped = false;
  bool right_stripped = false;
};

struct Comment {
  Strip strip;
};

struct Mustache {
  Call call;
  bool escaped = true;
  Strip strip;
};

struct Program;

// Also a raw block, and an inverted section {{^name}} (no program, only an inverse).
struct Block {
  Call call;
  std::unique_ptr<Program> program;
  std::unique_ptr<Program> inverse;
  Strip open_strip;
  Strip inverse_strip;
  Strip close_strip;
};

// {{> name}}, and {{#> name}}fallback{{/name}} with a fallback.
struct Partial {
  std::string name;
  std::unique_ptr<Call> dynamic_name;
  std::vector<Expr> params;
  std::vector<HashPair> hash;
  bool has_hash = false;
  std::unique_ptr<Program> fallback;
  Strip open_strip;
  Strip close_strip;
  // A call alone on its line: each line the partial renders starts with this white space.
  std::string indent;
};

// {{#*inline "name"}}body{{/inline}}: a partial that the program holding it defines while it runs.
struct InlinePartial {
  std::string name;
  std::unique_ptr<Program> program;
  Strip open_strip;
  Strip close_strip;
};

using Statement = std::variant<Content, Comment, Mustache, Block, Partial, InlinePartial>;

struct Program {
  std::vector<Statement> body;
  std::vector<std::string> block_params;
  bool chained = false;  // holds one block: an else-chain link such as {{else if x}}
  // The InlinePartials it holds by name, as positions in `body`; of two with one name, the later.
  std::map<std::string, std::size_t, std::less<>> inline_partials;
};

struct Template {
  Program root;
  bool uses_depths = false;  // some path climbs with ../
};

}  // namespace velk::handlebars

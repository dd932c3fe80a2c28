/*
 * Turns the lexer's token list into a Template tree by recursive descent with at most two tokens
 * of lookahead. The parser walks one cursor over the tokens, and the program parser hands each tag
 * to a function that appends one node to the program being built. A failing function records a
 * message and returns false, its callers return false at once, and the run ends as a failed
 * Result. Alongside the cursor the functions share a nesting count and a stack of block parameter
 * lists, which lets a path be tied to its block parameter while it is parsed. Whatever enters a
 * nesting level or pushes a list has to undo it before parsing goes on.
 */
#include "handlebars/parser.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace velk::handlebars {

namespace {

using namespace std::string_view_literals;

constexpr std::pair<std::string_view, Builtin> kBuiltins[] = {
    {"if", Builtin::If},         {"unless", Builtin::Unless},
    {"each", Builtin::Each},     {"with", Builtin::With},
    {"lookup", Builtin::Lookup}, {"log", Builtin::Log},
    {"helperMissing", Builtin::HelperMissing}, {"blockHelperMissing", Builtin::BlockHelperMissing},
};

// The match is exact and case-sensitive. None is the answer for an unknown name, and make_call
// relies on it to tell a built-in helper from a name that may be a field.
Builtin builtin_named(std::string_view name) {
  for (const auto& [known, builtin] : kBuiltins) {
    if (known == name) return builtin;
  }
  return Builtin::None;
}

// /^\.|this\b/ on a path's original text.
bool is_scoped(std::string_view original) {
  if (!original.empty() && original[0] == '.') return true;
  // Only the dot is anchored to the start, so "this" counts wherever a word ends after it. In
  // "athis" the match at 1 ends the text and the path is scoped; in "thisx" a word character
  // follows, so it is not.
  for (std::size_t at = original.find("this"); at != std::string_view::npos; at = original.find("this", at + 1)) {
    if (at + 4 == original.size() || !is_word_char(original[at + 4])) return true;
  }
  return false;
}

// A bracketed [segment] loses its brackets when it holds no line break.
std::string unbracket(const std::string& text) {
  // The size test also keeps front() and back() off an empty string. "[a b]" becomes "a b" and
  // "[]" becomes the empty string, so a result that differs from the input means brackets were
  // removed, which parse_path uses.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return text;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (is_line_terminator_at(text, i)) return text;
  }
  return text.substr(1, text.size() - 2);
}

// The tokens parse_name accepts. The argument loops use this to decide whether another argument
// follows, so the two have to change together.
bool starts_name(Tok type) {
  return type == Tok::Id || type == Tok::Data || type == Tok::String || type == Tok::Number ||
         type == Tok::Boolean || type == Tok::Undefined || type == Tok::Null;
}

// Good for one run: the cursor, depth and scopes are not reset. The token list must not be empty,
// since peek and take subtract one from its size.
class Parser {
 public:
  Parser(std::vector<Token> tokens, int max_nesting) : tokens_(std::move(tokens)), max_nesting_(max_nesting) {}

  Result<Template> run() {
    Template compiled;
    // The root counts as a scope too, so the distances block_param returns are counted over the
    // root as well. The pointer stays valid because compiled lives until run returns.
    scopes_.push_back(&compiled.root.block_params);
    if (!parse_program(compiled.root)) return fail(error_);
    // parse_program also succeeds at a token that belongs to an enclosing block. Nothing encloses
    // the root, so whatever is left here other than Eof is an error.
    const Token& end = peek();
    if (end.type == Tok::OpenEndBlock) return fail("{{/...}} without an open block" + at_line(end.line));
    if (end.type != Tok::Eof) return fail("{{else}} outside a block" + at_line(end.line));
    compiled.uses_depths = uses_depths_;
    return compiled;
  }

 private:
  // A name with what Handlebars calls its "original": a path's text, or the literal's value.
  struct Name {
    Expr expr;
    std::string original;
    // Other covers numbers, booleans, undefined and null. parse_close and parse_raw_block need the
    // distinction because the text alone cannot tell true from "true".
    enum class Kind { Path, String, Other } kind = Kind::Path;
  };

  // The part of an opening tag after its first token.
  struct Opening {
    Name name;
    std::vector<Expr> params;
    std::vector<HashPair> hash;
    bool has_hash = false;
    std::vector<std::string> block_params;
    Token close;
  };

  // Looking past the end gives the last token again, which lex makes Eof, so lookahead needs no
  // bounds checks. The references stay valid while parsing because tokens_ is not changed after
  // construction.
  const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(next_ + ahead, tokens_.size() - 1)]; }
  const Token& take() {
    const Token& token = peek();
    // The cursor stops on the last token, so taking Eof repeatedly keeps returning Eof.
    if (next_ < tokens_.size() - 1) ++next_;
    return token;
  }
  // Returns false so that a caller can record the message and fail in one statement.
  bool error(std::string message, int line) {
    error_ = std::move(message) + at_line(line);
    return false;
  }
  bool unexpected(const Token& token) {
    if (token.type == Tok::Eof) return error("unexpected end of template", token.line);
    return error("unexpected '" + token.text + "'", token.line);
  }
  // Entering a block or subexpression; false past the nesting limit.
  bool enter(int line) {
    // Bounds the recursion. Each successful caller lowers depth_ again, so siblings do not add up;
    // a failed one leaves it raised, which does not matter as parsing stops. Links of an
    // else-chain do add up: {{#if a}}{{else if b}}{{else if c}}{{/if}} reaches depth 3.
    if (++depth_ > max_nesting_) {
      return error("blocks and subexpressions nested more than " + std::to_string(max_nesting_) + " deep", line);
    }
    return true;
  }

  // Appends nodes until it meets a token that ends a program, and leaves that token untaken. The
  // caller must look at it and decide whether it is allowed there.
  bool parse_program(Program& program) {
    while (true) {
      const Token& token = peek();
      switch (token.type) {
        case Tok::Content: {
          std::string text = take().text;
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
        case Tok::OpenInverse:
          if (!parse_block(program)) return false;
          break;
        case Tok::OpenRawBlock:
          if (!parse_raw_block(program)) return false;
          break;
        case Tok::OpenPartial:
        case Tok::OpenPartialBlock:
          if (!parse_partial(program)) return false;
          break;
        case Tok::Inverse:
        case Tok::OpenInverseChain:
        case Tok::OpenEndBlock:
        case Tok::EndRawBlock:
        case Tok::Eof:
          return true;
        default:
          return unexpected(token);
      }
    }
  }

  // path: ID (SEP ID)*, then Handlebars' preparePath.
  bool parse_path(Name& name, bool data) {
    // For ../foo.bar the first segment raises depth to 1 and the others are dug, giving parts foo
    // and bar and the original "../foo.bar".
    Path path;
    path.data = data;
    std::string original = data ? "@" : "";
    std::vector<std::string> dig;
    const int line = peek().line;
    while (true) {
      const Token& id = take();
      if (id.type != Tok::Id) return unexpected(id);
      std::string part = unbracket(id.text);
      // Brackets turn a special segment into an ordinary key: [..] is looked up by that name,
      // while a bare .. climbs a level.
      const bool bracketed = part != id.text;
      // The original is built from unbracketed segments, so {{#a.[b]}} can be closed by {{/a.b}}.
      original += part;
      if (!bracketed && (part == ".." || part == "." || part == "this")) {
        // Climbing or "this" may come only before the first key, so a/../b is rejected. A leading
        // "this" or "." adds no part, but it stays in the original, where is_scoped finds it.
        if (!dig.empty()) return error("Invalid path: " + original, line);
        if (part == "..") ++path.depth;
      } else {
        dig.push_back(std::move(part));
      }
      if (peek().type != Tok::Sep) break;
      original += take().text;
    }
    path.parts = std::move(dig);
    path.original = std::move(original);
    path.scoped = is_scoped(path.original);
    // One climbing path anywhere sets this for the whole template; run copies it into the result.
    if (path.depth > 0) uses_depths_ = true;
    // Only the first segment can name a block parameter. Writing this.x or ../x therefore reaches
    // past a parameter called x.
    if (!path.depth && !path.scoped && !path.parts.empty()) path.block_param = block_param(path.parts[0]);
    name.original = path.original;
    name.kind = Name::Kind::Path;
    name.expr.node = std::move(path);
    return true;
  }

  // The innermost program that declares `name` as a block parameter.
  std::optional<std::pair<int, int>> block_param(const std::string& name) const {
    // Searches from the innermost program outwards, so an inner parameter hides an outer one. In
    // {{#each a as |x i|}}{{#if b}}{{i}}{{/if}}{{/each}} the if's list is empty (up 0) and the
    // each's list has i second, giving {1, 1}.
    for (std::size_t up = 0; up < scopes_.size(); ++up) {
      const auto& params = *scopes_[scopes_.size() - 1 - up];
      const auto it = std::find(params.begin(), params.end(), name);
      if (it != params.end()) return std::pair{static_cast<int>(up), static_cast<int>(it - params.begin())};
    }
    return std::nullopt;
  }

  // helperName: a path, a data name or a literal.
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
        name.kind = Name::Kind::String;
        name.expr.node = Value::made(Json(name.original));
        return true;
      case Tok::Number: {
        const std::string& text = take().text;
        double number = 0;
        // The sign is skipped here and applied after the conversion: "-5" is read as 5 and then
        // negated.
        const char* begin = text.data() + (text[0] == '-' ? 1 : 0);
        std::from_chars(begin, text.data() + text.size(), number);
        if (text[0] == '-') number = -number;
        // The original comes from the value and not from the source text, so {{#1.0}} and {{/1}}
        // name the same thing.
        name.original = js_number(number);
        name.kind = Name::Kind::Other;
        name.expr.node = Value::made(Json(number));
        return true;
      }
      case Tok::Boolean:
        name.original = take().text;
        name.kind = Name::Kind::Other;
        name.expr.node = Value::made(Json(name.original == "true"));
        return true;
      case Tok::Undefined:
        name.original = take().text;
        name.kind = Name::Kind::Other;
        name.expr.node = Value::undefined();
        return true;
      case Tok::Null:
        name.original = take().text;
        name.kind = Name::Kind::Other;
        name.expr.node = Value::made(Json(nullptr));
        return true;
      default:
        return unexpected(token);
    }
  }

  // param: helperName or sexpr.
  bool parse_param(Expr& expr) {
    if (peek().type == Tok::OpenSexpr) {
      const int line = take().line;
      if (!enter(line)) return false;
      Opening opening;
      if (!parse_opening(opening, Tok::CloseSexpr, false)) return false;
      --depth_;
      // A subexpression becomes a Call of its own, held by pointer in the expression. The true
      // marks it as a call even without arguments.
      auto call = std::make_unique<Call>(make_call(std::move(opening), true));
      expr.node = std::move(call);
      return true;
    }
    Name name;
    if (!parse_name(name)) return false;
    expr = std::move(name.expr);
    return true;
  }

  // helperName param* hash? blockParams? and the closing token.
  bool parse_opening(Opening& opening, Tok close, bool allow_block_params) {
    if (!parse_name(opening.name)) return false;
    // An Id followed by Equals starts the hash, which takes two tokens to see. In "foo a b=1" a is
    // a parameter because b follows it, and the loop stops at b.
    while (peek().type != Tok::Id || peek(1).type != Tok::Equals) {
      if (!starts_name(peek().type) && peek().type != Tok::OpenSexpr) break;
      opening.params.emplace_back();
      if (!parse_param(opening.params.back())) return false;
    }
    // Positional parameters cannot follow the hash: in "foo b=1 a" this loop ends at a, and the
    // check for the closing token reports it. Repeated keys are all kept, in source order.
    while (peek().type == Tok::Id && peek(1).type == Tok::Equals) {
      HashPair pair{unbracket(take().text), {}};
      take();
      if (!parse_param(pair.value)) return false;
      opening.hash.push_back(std::move(pair));
      opening.has_hash = true;
    }
    if (allow_block_params && peek().type == Tok::OpenBlockParams) {
      take();
      while (peek().type == Tok::Id) opening.block_params.push_back(unbracket(take().text));
      // At least one name is required between the bars.
      if (opening.block_params.empty() || peek().type != Tok::CloseBlockParams) return unexpected(peek());
      take();
    }
    // The closing token must be of the kind the caller's opening token asks for, so {{{a}} fails
    // here.
    const Token& token = take();
    if (token.type != close) return unexpected(token);
    opening.close = token;
    return true;
  }

  // Handlebars' transformLiteralToPath and classifySexpr.
  static Call make_call(Opening&& opening, bool is_sexpr) {
    // Moves the path, parameters and hash out of the opening, so a caller that still needs the
    // name has to copy it first.
    Call call;
    if (auto* path = std::get_if<Path>(&opening.name.expr.node)) {
      call.path = std::move(*path);
    } else {
      // A literal in call position is treated as a name: {{true}} becomes a path with the single
      // part "true".
      call.path.parts = {opening.name.original};
      call.path.original = opening.name.original;
    }
    call.params = std::move(opening.params);
    call.hash = std::move(opening.hash);
    const Path& path = call.path;
    const bool simple_id = path.parts.size() == 1 && !path.scoped && path.depth == 0;
    const bool is_block_param = simple_id && path.block_param.has_value();
    const bool helper_expression = is_sexpr || !call.params.empty() || opening.has_hash;
    const Builtin known = path.parts.empty() ? Builtin::None : builtin_named(path.parts[0]);
    // {{foo 1}}, {{a.b c=1}} and {{if}} are Helper, {{foo}} is Ambiguous, and {{a.b}} is Simple. A
    // lone name that is a block parameter is Simple even with arguments, so a parameter called
    // "if" hides the built-in.
    if (!is_block_param && (helper_expression || (simple_id && known != Builtin::None))) {
      call.kind = CallKind::Helper;
      call.builtin = known;
    } else if (!is_block_param && simple_id) {
      call.kind = CallKind::Ambiguous;
    } else {
      call.kind = CallKind::Simple;
    }
    return call;
  }

  bool parse_mustache(Program& program) {
    const Token open = take();
    if (open.text.find('*') != std::string::npos) return error("decorators {{* name}} are not supported", open.line);
    Opening opening;
    if (!parse_opening(opening, open.type == Tok::OpenUnescaped ? Tok::CloseUnescaped : Tok::Close, false)) return false;
    // prepareMustache: the character after "{{" (and "~") tells whether the value is escaped.
    const char flag = open.text.size() > 3 ? open.text[3] : open.text.size() > 2 ? open.text[2] : '\0';
    const Strip strip{strips_open(open), strips_close(opening.close)};
    // "{{{" and "{{&" leave the value unescaped. With four characters, as in "{{~&", the flag is
    // the last one; in "{{~" it is the tilde itself, so the value is escaped.
    program.body.emplace_back(Mustache{make_call(std::move(opening), false), flag != '{' && flag != '&', strip});
    return true;
  }

  // A program parsed with the block parameters it declares in scope.
  bool parse_scoped_program(Program& program) {
    // The list is held by pointer, so the program must stay where it is until the pop, and its
    // block_params must be filled in before this call for the body's paths to find them.
    scopes_.push_back(&program.block_params);
    const bool parsed = parse_program(program);
    scopes_.pop_back();
    return parsed;
  }

  // The closing {{/name}}: its name must be the opening one, compared as Handlebars compares the
  // "original" values (a string and a number never match).
  bool parse_close(const Name& open, int line, Strip& strip) {
    // An unclosed block and a mismatched name are reported at the line of the opening tag, which
    // the caller passes in; a wrong token is reported at its own line.
    const Token end = take();
    if (end.type != Tok::OpenEndBlock) {
      if (end.type == Tok::Eof) return error("{{#" + open.original + "}} is never closed", line);
      return error("unexpected '" + end.text + "' in {{#" + open.original + "}}", end.line);
    }
    Name close;
    if (!parse_name(close)) return false;
    const Token& close_end = take();
    if (close_end.type != Tok::Close) return unexpected(close_end);
    // Paths and strings share a category, so {{#foo}} may be closed by {{/"foo"}}. {{#true}} and
    // {{/"true"}} have equal text but differ here and do not match.
    const auto category = [](const Name& name) { return name.kind == Name::Kind::Other ? 1 : 0; };
    if (close.original != open.original || category(close) != category(open)) {
      return error(open.original + " doesn't match " + close.original, line);
    }
    strip = Strip{strips_open(end), strips_close(close_end)};
    return true;
  }

  // What follows a block's program: {{else}} and a program, or an else-chain.
  struct InverseAndProgram {
    Strip strip;
    std::unique_ptr<Program> program;
    bool chain = false;
  };

  // Having no inverse is also a success, and result then stays empty. A chain where none is
  // allowed is left untaken, so parse_close reports it as unexpected.
  bool parse_inverse(std::optional<InverseAndProgram>& result, bool chains_allowed) {
    const Token& token = peek();
    if (token.type == Tok::Inverse) {
      const Token inverse = take();
      result.emplace();
      // A plain {{else}} is a single token, so both flags are read from the same text.
      result->strip = Strip{strips_open(inverse), strips_close(inverse)};
      result->program = std::make_unique<Program>();
      return parse_scoped_program(*result->program);
    }
    if (token.type == Tok::OpenInverseChain && chains_allowed) return parse_chain(result);
    return true;
  }

  // inverseChain: openInverseChain program inverseChain?, as a program holding that one block.
  bool parse_chain(std::optional<InverseAndProgram>& result) {
    const Token open = take();
    if (!enter(open.line)) return false;
    // {{#if a}}1{{else if b}}2{{else}}3{{/if}} gives the outer block an inverse that is this
    // wrapper, holding just the block for b, whose own inverse is the program 3. A link has no
    // closing tag, so parse_close is left to parse_block.
    auto wrapper = std::make_unique<Program>();
    wrapper->chained = true;
    // The wrapper is a program around the link, so it needs its own place in scopes_. Without it
    // the distances from block_param would be one short inside the link.
    scopes_.push_back(&wrapper->block_params);
    Block block;
    Opening opening;
    // Both steps run before the result is tested, so the scope is popped on failure as well.
    const bool ok = parse_opening(opening, Tok::Close, true) && finish_block(block, open, std::move(opening));
    scopes_.pop_back();
    if (!ok) return false;
    // A link closes where the next link opens.
    if (block.inverse) close_chain(block, inverse_is_chain_, block.inverse_strip);
    --depth_;
    result.emplace();
    result->strip = block.open_strip;
    result->chain = true;
    wrapper->body.emplace_back(std::move(block));
    result->program = std::move(wrapper);
    return true;
  }

  // The program and inverse of a block or chain link whose opening tag is read.
  bool finish_block(Block& block, const Token& open, Opening&& opening) {
    block.open_strip = Strip{strips_open(open), strips_close(opening.close)};
    auto program = std::make_unique<Program>();
    // The parameters come into scope only for the body. The tag's own paths were resolved when it
    // was read, so in {{#each x as |x|}} the first x refers to the surroundings.
    program->block_params = std::move(opening.block_params);
    block.call = make_call(std::move(opening), false);
    if (!parse_scoped_program(*program)) return false;
    std::optional<InverseAndProgram> inverse;
    // An inverted section accepts a plain {{else}} but no else-chain. The swap below therefore
    // never moves a chain wrapper into the program slot.
    if (!parse_inverse(inverse, open.type != Tok::OpenInverse)) return false;
    block.program = std::move(program);
    if (inverse) {
      block.inverse_strip = inverse->strip;
      block.inverse = std::move(inverse->program);
      inverse_is_chain_ = inverse->chain;
    } else {
      // Blocks nested in the body use the same field and may have left it true, so it has to be
      // cleared.
      inverse_is_chain_ = false;
    }
    // An inverted section runs its first program when the value is empty.
    if (open.type == Tok::OpenInverse) std::swap(block.program, block.inverse);
    // After the swap {{^a}}x{{/a}} has x as its inverse and a null program; with {{else}}y the
    // program is y.
    return true;
  }

  // A chain's first link takes the strip flags of the tag that closes the whole block.
  static void close_chain(Block& block, bool chained, Strip close_strip) {
    block.close_strip = close_strip;
    // The flag must be tested because a plain inverse may be empty or start with something other
    // than a Block; the wrapper from parse_chain holds exactly one. parse_block's call replaces
    // the flags parse_chain had stored in that first link.
    if (chained && block.inverse) std::get<Block>(block.inverse->body.front()).close_strip = close_strip;
  }

  bool parse_block(Program& program) {
    const Token open = take();
    if (!enter(open.line)) return false;
    if (open.text.find('*') != std::string::npos) return parse_inline_partial(program, open);
    Opening opening;
    if (!parse_opening(opening, Tok::Close, true)) return false;
    // Copied because finish_block moves the opening away, and parse_close still needs the name to
    // compare.
    const Name name{{}, opening.name.original, opening.name.kind};
    Block block;
    if (!finish_block(block, open, std::move(opening))) return false;
    // The field describes this block only until another block is parsed, so it is read directly
    // after finish_block.
    const bool chained = inverse_is_chain_;
    Strip close_strip;
    if (!parse_close(name, open.line, close_strip)) return false;
    close_chain(block, chained, close_strip);
    --depth_;
    program.body.emplace_back(std::move(block));
    return true;
  }

  // {{#*inline "name"}}body{{/inline}}, the one decorator we know. Handlebars takes any
  // expression for the name and ignores further arguments; we take a string alone. Kept out of
  // parse_block, whose frame every nested block pays for.
  [[gnu::noinline]] bool parse_inline_partial(Program& program, const Token& open) {
    Opening opening;
    if (!parse_opening(opening, Tok::Close, true)) return false;
    const Name name{{}, opening.name.original, opening.name.kind};
    if (name.kind != Name::Kind::Path || name.original != "inline") {
      return error("decorator blocks {{#*" + name.original + "}} are not supported, only {{#*inline \"name\"}}", open.line);
    }
    // A path or a subexpression as the argument gives null here, as does any count other than one,
    // and both get the same error.
    const Value* literal = opening.params.size() == 1 ? std::get_if<Value>(&opening.params[0].node) : nullptr;
    if (!literal || literal->is_undefined() || !literal->json().is_string() || opening.has_hash) {
      return error("{{#*inline}} takes one argument: the partial's name in quotes", open.line);
    }
    InlinePartial partial;
    partial.name = literal->json().get<std::string>();
    // Handlebars keeps its partials in a plain object, where this name sets the prototype.
    if (partial.name == "__proto__") return error("an inline partial cannot be named __proto__", open.line);
    partial.open_strip = Strip{strips_open(open), strips_close(opening.close)};
    partial.program = std::make_unique<Program>();
    partial.program->block_params = std::move(opening.block_params);
    if (!parse_scoped_program(*partial.program)) return false;
    // parse_program stops at an else tag without taking it. Checking before parse_close gives a
    // message about inline partials in place of a general one.
    if (peek().type == Tok::Inverse || peek().type == Tok::OpenInverseChain) {
      return error("an inline partial cannot have {{else}}", peek().line);
    }
    if (!parse_close(name, open.line, partial.close_strip)) return false;
    --depth_;
    // The index must be recorded before the append, while the body's size is still the position
    // the partial will get. A repeated name points to the later one; the earlier node stays in the
    // body.
    program.inline_partials[partial.name] = program.body.size();
    program.body.emplace_back(std::move(partial));
    return true;
  }

  // {{{{name}}}}text{{{{/name}}}}: a block whose program is the text as it stands.
  bool parse_raw_block(Program& program) {
    const Token open = take();
    if (!enter(open.line)) return false;
    Opening opening;
    if (!parse_opening(opening, Tok::CloseRawBlock, false)) return false;
    // Both facts about the name are taken before make_call moves the opening.
    const std::string open_name = opening.name.original;
    const bool literal = opening.name.kind == Name::Kind::Other;
    Block block;
    block.call = make_call(std::move(opening), false);
    block.program = std::make_unique<Program>();
    while (peek().type == Tok::Content) {
      std::string text = take().text;
      block.program->body.emplace_back(Content{text, text});
    }
    const Token& end = take();
    if (end.type != Tok::EndRawBlock) return unexpected(end);
    // The end token's text is compared directly with the opening name, with no parsing in between.
    // A number, boolean, undefined or null as the name is refused even when the text agrees.
    if (literal || end.text != open_name) return error(open_name + " doesn't match " + end.text, open.line);
    --depth_;
    program.body.emplace_back(std::move(block));
    return true;
  }

  bool parse_partial(Program& program) {
    const Token open = take();
    const bool is_block = open.type == Tok::OpenPartialBlock;
    if (!enter(open.line)) return false;
    Partial partial;
    Name name;
    if (peek().type == Tok::OpenSexpr) {
      Expr expr;
      if (!parse_param(expr)) return false;
      // parse_param stores a Call whenever it starts at an opening parenthesis, so this get cannot
      // fail. The static name then stays empty.
      partial.dynamic_name = std::move(std::get<std::unique_ptr<Call>>(expr.node));
    } else if (!parse_name(name)) {
      return false;
    }
    partial.name = name.original;
    // The same split between parameters and hash as in parse_opening, but a partial's tag takes no
    // block parameters.
    while (starts_name(peek().type) || peek().type == Tok::OpenSexpr) {
      if (peek().type == Tok::Id && peek(1).type == Tok::Equals) break;
      partial.params.emplace_back();
      if (!parse_param(partial.params.back())) return false;
    }
    while (peek().type == Tok::Id && peek(1).type == Tok::Equals) {
      HashPair pair{unbracket(take().text), {}};
      take();
      if (!parse_param(pair.value)) return false;
      partial.hash.push_back(std::move(pair));
      partial.has_hash = true;
    }
    const Token& close = take();
    if (close.type != Tok::Close) return unexpected(close);
    partial.open_strip = Strip{strips_open(open), strips_close(close)};
    // Checked after the whole tag is read, so the message can give the full count. None or one is
    // accepted.
    if (partial.params.size() > 1) {
      return error("Unsupported number of partial arguments: " + std::to_string(partial.params.size()), open.line);
    }
    if (is_block) {
      partial.fallback = std::make_unique<Program>();
      if (!parse_scoped_program(*partial.fallback)) return false;
      // A computed name leaves nothing for the closing tag to be compared with. The fallback is
      // parsed first, so an error inside it is the one reported.
      if (partial.dynamic_name) return error("a partial block needs a name", open.line);
      if (!parse_close(name, open.line, partial.close_strip)) return false;
    }
    --depth_;
    program.body.emplace_back(std::move(partial));
    return true;
  }

  std::vector<Token> tokens_;
  std::size_t next_ = 0;
  int max_nesting_;
  int depth_ = 0;
  // Holds one message at most, because parsing stops at the first failure.
  std::string error_;
  bool uses_depths_ = false;
  // Set by finish_block: whether the inverse it just read came from an else-chain.
  bool inverse_is_chain_ = false;
  // The block parameters of the programs being parsed, outermost first.
  std::vector<const std::vector<std::string>*> scopes_;
};

}  // namespace

// With a limit of 0 plain text and simple mustaches still parse, but the first block, partial or
// subexpression fails.
Result<Template> parse(std::vector<Token> tokens, int max_nesting) { return Parser(std::move(tokens), max_nesting).run(); }

}  // namespace velk::handlebars

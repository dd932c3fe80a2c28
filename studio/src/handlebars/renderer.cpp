#include "handlebars/renderer.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "handlebars/handlebars.h"

// Handlebars compiles a template into JavaScript; this walks the tree and does what that
// JavaScript does, the odd corners included, because pages are compared byte for byte with it.

namespace velk::handlebars {

namespace {

constexpr std::size_t kMaxOutputBytes = 64u << 20;
constexpr std::uint64_t kMaxRenderSteps = 10'000'000;

// Stands in for a null context where a helper runs, as Handlebars' sealed empty object does.
const Json& null_context() {
  static const Json kNullContext = Json::object();
  return kNullContext;
}

const Json& null_json() {
  static const Json kNull = nullptr;
  return kNull;
}

// The contexts that ../ climbs through, innermost first.
struct Depths {
  const Json* context;
  const Depths* rest;
};

struct PartialBlock;

// A data frame: @index and friends inside #each, nothing but @root outside. Handlebars makes a
// new frame as a copy of the one it extends, so a frame holds all that its parent does.
struct DataFrame {
  const DataFrame* parent = nullptr;
  bool iterating = false;
  Json key;
  std::size_t index = 0;
  bool first = false;
  bool last = false;
  const PartialBlock* partial_block = nullptr;  // what {{> @partial-block}} renders
};

// The block parameters a helper handed to each program being run, innermost first; a helper
// that hands none leaves `values` null.
struct ParamFrame {
  const std::vector<Value>* values;
  const ParamFrame* rest;
};

struct Scope {
  const Json* context;
  const Depths* depths;
  const DataFrame* data;
  const ParamFrame* params;
};

// The ../ levels and block parameters a program runs within, besides its own: those of the
// program its block stands in (hence from a Scope). Handlebars runs a program's decorators
// with these, so an inline partial sees them rather than those of its caller.
struct Enclosing {
  Enclosing() = default;
  Enclosing(const Depths* depths, const ParamFrame* params) : depths(depths), params(params) {}
  // Implicit: a block hands its programs the scope it stands in.
  Enclosing(const Scope& scope) : depths(scope.depths), params(scope.params) {}

  const Depths* depths = nullptr;
  const ParamFrame* params = nullptr;
};

// The fallback of {{#> name}}fallback{{/name}}, with where it was called from.
struct PartialBlock {
  const Program* fallback;
  Enclosing caller;
  const PartialBlock* outer;  // the caller's own @partial-block
};

// A running program that defines inline partials.
struct Definitions {
  const Program* program;
  Enclosing enclosing;
};

// A program's value. Handlebars compiles a program into one JavaScript expression,
// "return part1 + part2 + ...;", so unescaped numbers and booleans add up as numbers until a
// string joins them ({{{a}}}{{{b}}} with 1 and 2 prints "3"), and #if hands the value of the
// program it runs to the enclosing one. Text goes straight to the output; a number or boolean
// waits in the Sum until it meets text.
struct Primitive {
  bool boolean = false;  // a lone boolean part; `number` is then 0 or 1
  double number = 0;
};

std::string to_text(const Primitive& value) {
  if (value.boolean) return value.number != 0 ? "true" : "false";
  return js_number(value.number);
}

class Sum {
 public:
  // `as_text`: the program builds its value in a string buffer from the start.
  Sum(std::string& out, bool as_text) : out_(out), is_text_(as_text) {}

  void text(std::string_view text) {
    become_text();
    out_ += text;
  }
  // A string part already written to the output from `from` on.
  void text_written(std::size_t from) {
    if (pending_ && !is_text_) out_.insert(from, to_text(*pending_));
    pending_.reset();
    is_text_ = true;
  }
  void primitive(const Primitive& value) {
    if (is_text_) {
      out_ += to_text(value);
    } else if (pending_) {
      pending_ = Primitive{false, pending_->number + value.number};
    } else {
      pending_ = value;
    }
  }
  // The number or boolean the parts add up to; none when the value is text (possibly empty).
  [[nodiscard]] std::optional<Primitive> result() const { return is_text_ ? std::nullopt : pending_; }

 private:
  void become_text() {
    if (!is_text_ && pending_) out_ += to_text(*pending_);
    pending_.reset();
    is_text_ = true;
  }

  std::string& out_;
  bool is_text_;
  std::optional<Primitive> pending_;
};

// The value of a program or block: a primitive, or text already written.
using Outcome = std::optional<Primitive>;

// Evaluated arguments of a helper call; the first of two equal hash keys wins, as in Handlebars.
struct Arguments {
  std::vector<Value> params;
  std::vector<std::pair<std::string, Value>> hash;

  [[nodiscard]] const Value* hash_value(std::string_view key) const {
    for (const auto& [name, value] : hash) {
      if (name == key) return &value;
    }
    return nullptr;
  }
};

// The programs a block hands its helper; both null outside blocks, where calling one throws.
struct Programs {
  const Program* fn = nullptr;
  const Program* inverse = nullptr;
  [[nodiscard]] bool given() const { return fn || inverse; }
};

class Renderer {
 public:
  Renderer(const Json& root, bool escaping, bool uses_depths)
      : root_(root), escaping_(escaping), uses_depths_(uses_depths) {}

  Result<std::string> run(const Program& program) {
    const Depths top{&root_, nullptr};
    const DataFrame frame;
    Outcome value;
    // The template's own decorators run with no ../ levels at all.
    if (!render_program(program, Scope{&root_, uses_depths_ ? &top : nullptr, &frame, nullptr}, Enclosing{}, value)) {
      return fail(error_);
    }
    if (value) out_ += to_text(*value);
    return std::move(out_);
  }

 private:
  bool error(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool failed_with(std::optional<std::string> message) { return error(std::move(*message)); }
  bool step() { return ++steps_ <= kMaxRenderSteps || error("rendering takes too many steps"); }

  // Programs and subexpressions being rendered, one inside the other. Partials calling
  // partials would otherwise nest without end; their bound is the one templates have.
  class Nesting {
   public:
    explicit Nesting(Renderer& renderer) : renderer_(renderer) { ++renderer_.depth_; }
    ~Nesting() { --renderer_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    [[nodiscard]] bool ok() const {
      return renderer_.depth_ <= TemplateRegistry::kMaxNesting + 1 ||
             renderer_.error("blocks, subexpressions and partials nest more than " +
                             std::to_string(TemplateRegistry::kMaxNesting) + " deep while rendering");
    }

   private:
    Renderer& renderer_;
  };

  // Whether the program's value starts as a string: its first output is a block on a name that
  // may be a helper, which Handlebars appends to a string buffer rather than to the sum.
  static bool starts_as_text(const Program& program) {
    if (program.body.size() < 2) return false;
    for (const Statement& statement : program.body) {
      // A decorator adds nothing to the program's value.
      if (std::holds_alternative<Comment>(statement) || std::holds_alternative<InlinePartial>(statement)) continue;
      if (const auto* content = std::get_if<Content>(&statement)) {
        if (content->value.empty()) continue;
        return false;
      }
      const auto* block = std::get_if<Block>(&statement);
      return block && block->call.kind == CallKind::Ambiguous;
    }
    return false;
  }

  bool render_program(const Program& program, const Scope& scope, const Enclosing& enclosing, Outcome& value) {
    const Nesting nesting(*this);
    if (!nesting.ok() || !step()) return false;
    // Its inline partials first: a call before a definition finds it too. They stay defined
    // while the program runs, for the partials it calls as well.
    const std::size_t defined = definitions_.size();
    if (!program.inline_partials.empty()) definitions_.push_back(Definitions{&program, enclosing});
    Sum sum(out_, starts_as_text(program));
    for (const Statement& statement : program.body) {
      if (!step()) return false;
      if (const auto* content = std::get_if<Content>(&statement)) {
        if (!content->value.empty()) sum.text(content->value);
      } else if (const auto* mustache = std::get_if<Mustache>(&statement)) {
        Value result = Value::undefined();
        if (!call_value(mustache->call, scope, result)) return false;
        if (!print(result, mustache->escaped && escaping_, sum)) return false;
      } else if (const auto* block = std::get_if<Block>(&statement)) {
        if (!render_block(*block, scope, sum)) return false;
      } else if (const auto* partial = std::get_if<Partial>(&statement)) {
        if (!render_partial(*partial, scope, sum)) return false;
      }
      if (out_.size() > kMaxOutputBytes) {
        return error("rendered output exceeds " + std::to_string(kMaxOutputBytes) + " bytes");
      }
    }
    definitions_.resize(defined);
    value = sum.result();
    return true;
  }

  // A program run with a context, as Handlebars' wrapProgram does: ../ gains a level only when
  // the context differs (by ==) from the innermost one. No program: Handlebars' noop, "".
  // No ../ levels at all (a partial defined at the top) gain one for any context but null.
  bool call_program(const Program* program, const Json& context, const Enclosing& enclosing, const DataFrame* data,
                    const std::vector<Value>* params, Outcome& value) {
    value.reset();
    if (!program) return true;
    const Depths* depths = enclosing.depths;
    const Depths pushed{&context, depths};
    if (uses_depths_) {
      bool equal = context.is_null();
      if (depths) {
        if (auto failed = loosely_equal(context, *depths->context, equal)) return failed_with(std::move(failed));
      }
      if (!equal && !(&context == &null_context() && depths && depths->context->is_null())) depths = &pushed;
    }
    const ParamFrame frame{params, enclosing.params};
    return render_program(*program, Scope{&context, depths, data, &frame}, enclosing, value);
  }

  // One block: its helper's value joins the sum as an unescaped part.
  bool render_block(const Block& block, const Scope& scope, Sum& sum) {
    const std::size_t from = out_.size();
    const Programs programs{block.program.get(), block.inverse.get()};
    Outcome inner;
    std::optional<Value> result;
    const Call& call = block.call;
    if (call.kind != CallKind::Helper) {
      // A value, not a helper: Handlebars' blockHelperMissing decides, with `this` unguarded.
      Value value = Value::undefined();
      if (!evaluate_path(call.path, scope, value)) return false;
      if (!section(value, *scope.context, programs, scope, inner)) return false;
    } else {
      Arguments arguments;
      if (!evaluate_arguments(call, scope, arguments)) return false;
      if (!call_helper(call, arguments, programs, scope, inner, result)) return false;
    }
    if (result) return print(*result, false, sum);
    if (inner) {
      sum.primitive(*inner);
    } else {
      sum.text_written(from);
    }
    return true;
  }

  // `this` of a helper: the context, or an empty object for a null one.
  static const Json& helper_this(const Scope& scope) {
    return scope.context->is_null() ? null_context() : *scope.context;
  }

  // A helper call; a value-returning helper leaves its value in `result`, a block helper the
  // value of the program it ran in `inner`.
  bool call_helper(const Call& call, const Arguments& arguments, const Programs& programs, const Scope& scope,
                   Outcome& inner, std::optional<Value>& result) {
    const std::size_t count = arguments.params.size();
    const Json& self = helper_this(scope);
    const auto no_function = [&] { return error("options.fn is not a function"); };
    switch (call.builtin) {
      case Builtin::If:
      case Builtin::Unless: {
        const bool is_if = call.builtin == Builtin::If;
        if (count != 1) return error(is_if ? "#if requires exactly one argument" : "#unless requires exactly one argument");
        const Value& condition = arguments.params[0];
        const Value* include_zero = arguments.hash_value("includeZero");
        bool chosen = !((!(include_zero && include_zero->truthy()) && !condition.truthy()) || condition.empty());
        if (!is_if) chosen = !chosen;
        if (!programs.given()) return no_function();
        return call_program(chosen ? programs.fn : programs.inverse, self, scope, scope.data, nullptr, inner);
      }
      case Builtin::With: {
        if (count != 1) return error("#with requires exactly one argument");
        if (!programs.given()) return no_function();
        const Value& context = arguments.params[0];
        if (context.empty()) return call_program(programs.inverse, self, scope, scope.data, nullptr, inner);
        const std::vector<Value> params{context};
        return call_program(programs.fn, context.json(), scope, scope.data, &params, inner);
      }
      case Builtin::Each:
        if (count != 1) return error("Must pass iterator to #each");
        if (!programs.given()) return no_function();
        return each(arguments.params[0], self, programs, scope, inner);
      // Handlebars keeps these two among its hooks, not its helpers: calling one by name throws.
      case Builtin::BlockHelperMissing:
      case Builtin::HelperMissing:
        return error("Cannot read properties of undefined (reading 'call')");
      case Builtin::Lookup:
        return lookup(arguments, result);
      case Builtin::Log:
        result = Value::undefined();
        return true;
      case Builtin::None:
        break;
    }
    // Neither a helper nor a function of the context: Handlebars' helperMissing, which throws
    // once there is an argument.
    Value named = Value::undefined();
    if (!evaluate_path(call.path, scope, named)) return false;
    if (named.truthy()) return error(call.path.original + " is not a function");
    if (count > 0) return error("Missing helper: \"" + call.path.original + "\"");
    result = Value::undefined();
    return true;
  }

  bool lookup(const Arguments& arguments, std::optional<Value>& result) {
    const auto& params = arguments.params;
    if (params.empty()) return error("Cannot read properties of undefined (reading 'lookupProperty')");
    if (!params[0].truthy()) {
      result = params[0];
      return true;
    }
    if (params.size() != 2) return error("options.lookupProperty is not a function");
    std::string key;
    if (auto failed = append_string(params[1], key)) return failed_with(std::move(failed));
    result = property(params[0], key);
    return true;
  }

  // Handlebars' blockHelperMissing: a section over a value that is not a helper.
  bool section(const Value& value, const Json& self, const Programs& programs, const Scope& scope, Outcome& inner) {
    if (value.is_nullish() || (value.json().is_boolean() && !value.json().get<bool>())) {
      return call_program(programs.inverse, self, scope, scope.data, nullptr, inner);
    }
    const Json& json = value.json();
    if (json.is_boolean()) return call_program(programs.fn, self, scope, scope.data, nullptr, inner);
    if (json.is_array()) {
      if (json.empty()) return call_program(programs.inverse, self, scope, scope.data, nullptr, inner);
      return each(value, self, programs, scope, inner);
    }
    // Handlebars hands its own options on here, whose block parameters are the list of the
    // enclosing programs' ones: `as |x|` names the innermost of those lists.
    const std::vector<Value> params = enclosing_params(scope.params);
    return call_program(programs.fn, json, scope, scope.data, &params, inner);
  }

  // Out of line: it is done before the program it prepares runs, which may nest deep.
  [[gnu::noinline]] static std::vector<Value> enclosing_params(const ParamFrame* frame) {
    std::vector<Value> lists;
    for (; frame; frame = frame->rest) {
      if (!frame->values) {
        lists.push_back(Value::undefined());
        continue;
      }
      Json list = Json::array();
      for (const Value& value : *frame->values) list.push_back(value.is_undefined() ? Json() : value.json());
      lists.push_back(Value::made(std::move(list)));
    }
    return lists;
  }

  bool each(const Value& value, const Json& self, const Programs& programs, const Scope& scope, Outcome& inner) {
    inner.reset();
    std::size_t count = 0;
    if (!value.is_undefined() && (value.json().is_object() || value.json().is_array())) {
      const Json& items = value.json();
      DataFrame frame;
      frame.parent = scope.data;
      frame.iterating = true;
      frame.partial_block = scope.data->partial_block;
      // Each iteration is appended to a string, so a primitive result becomes text at once.
      const auto iterate = [&](const Json& item, std::size_t index, std::size_t size) {
        frame.index = index;
        frame.first = index == 0;
        frame.last = index + 1 == size;
        const std::vector<Value> params{Value::of(item), Value::made(frame.key)};
        Outcome result;
        if (!call_program(programs.fn, item, scope, &frame, &params, result)) return false;
        if (result) out_ += to_text(*result);
        return true;
      };
      if (items.is_array()) {
        for (std::size_t i = 0; i < items.size(); ++i, ++count) {
          frame.key = i;
          if (!iterate(items[i], i, items.size())) return false;
        }
      } else {
        const auto members = members_in_key_order(items);
        for (std::size_t i = 0; i < members.size(); ++i, ++count) {
          frame.key = *members[i].first;
          if (!iterate(*members[i].second, i, members.size())) return false;
        }
      }
    }
    if (count == 0) return call_program(programs.inverse, self, scope, scope.data, nullptr, inner);
    return true;
  }

  // A value for {{...}} or a subexpression.
  bool call_value(const Call& call, const Scope& scope, Value& value) {
    if (call.kind != CallKind::Helper) return evaluate_path(call.path, scope, value);
    Arguments arguments;
    if (!evaluate_arguments(call, scope, arguments)) return false;
    Outcome unused;
    std::optional<Value> result;
    if (!call_helper(call, arguments, Programs{}, scope, unused, result)) return false;
    value = result ? std::move(*result) : Value::undefined();
    return true;
  }

  bool evaluate_arguments(const Call& call, const Scope& scope, Arguments& arguments) {
    return evaluate_arguments(call.params, call.hash, scope, arguments);
  }

  bool evaluate_arguments(const std::vector<Expr>& params, const std::vector<HashPair>& hash, const Scope& scope,
                          Arguments& arguments) {
    arguments.params.reserve(params.size());
    for (const Expr& param : params) {
      arguments.params.push_back(Value::undefined());
      if (!evaluate(param, scope, arguments.params.back())) return false;
    }
    return evaluate_hash(hash, scope, arguments);
  }

  // Handlebars builds the hash as an object literal with its keys in reverse order, each with
  // the value of its first pair: values are evaluated last key first, and a repeated key's later
  // values never.
  bool evaluate_hash(const std::vector<HashPair>& hash, const Scope& scope, Arguments& arguments) {
    for (auto pair = hash.rbegin(); pair != hash.rend(); ++pair) {
      if (arguments.hash_value(pair->key)) continue;
      const auto first = std::find_if(hash.begin(), hash.end(), [&](const HashPair& p) { return p.key == pair->key; });
      Value value = Value::undefined();
      if (!evaluate(first->value, scope, value)) return false;
      arguments.hash.emplace_back(pair->key, std::move(value));
    }
    return true;
  }

  bool evaluate(const Expr& expr, const Scope& scope, Value& value) {
    if (const auto* path = std::get_if<Path>(&expr.node)) return evaluate_path(*path, scope, value);
    if (const auto* literal = std::get_if<Value>(&expr.node)) {
      value = *literal;
      return true;
    }
    const Nesting nesting(*this);
    if (!nesting.ok() || !step()) return false;
    return call_value(*std::get<std::unique_ptr<Call>>(expr.node), scope, value);
  }

  bool evaluate_path(const Path& path, const Scope& scope, Value& value) {
    std::size_t next = 0;
    if (path.block_param) {
      const ParamFrame* frame = scope.params;
      for (int i = 0; i < path.block_param->first && frame; ++i) frame = frame->rest;
      if (!frame || !frame->values) return error("Cannot read properties of undefined (reading '" +
                                                 std::to_string(path.block_param->second) + "')");
      const auto index = static_cast<std::size_t>(path.block_param->second);
      value = index < frame->values->size() ? (*frame->values)[index] : Value::undefined();
      next = 1;
    } else if (path.parts.empty() || path.parts[0].empty()) {
      value = context_at(path.depth, scope);
      return true;
    } else if (path.data) {
      const DataFrame* frame = scope.data;
      for (int i = 0; i < path.depth && frame; ++i) frame = frame->parent;
      if (!frame) {
        value = Value::undefined();
        return true;
      }
      // Data paths stop at any falsy value, not only at null.
      value = frame_value(*frame, path.parts[0]);
      for (std::size_t i = 1; i < path.parts.size() && value.truthy(); ++i) value = property(value, path.parts[i]);
      return true;
    } else {
      value = context_at(path.depth, scope);
    }
    for (std::size_t i = next; i < path.parts.size() && !value.is_nullish(); ++i) value = property(value, path.parts[i]);
    return true;
  }

  static Value context_at(int depth, const Scope& scope) {
    if (depth == 0) return Value::of(*scope.context);
    const Depths* depths = scope.depths;
    for (int i = 0; i < depth && depths; ++i) depths = depths->rest;
    return depths ? Value::of(*depths->context) : Value::undefined();
  }

  Value frame_value(const DataFrame& frame, std::string_view name) const {
    if (name == "root") return Value::of(root_);
    if (!frame.iterating) return Value::undefined();
    if (name == "index") return Value::made(Json(frame.index));
    if (name == "first") return Value::made(Json(frame.first));
    if (name == "last") return Value::made(Json(frame.last));
    if (name == "key") return Value::made(frame.key);
    return Value::undefined();
  }

  // What a partial call names, and the context it hands on.
  struct PartialCall {
    std::string name;
    Value context = Value::undefined();
    const InlinePartial* found = nullptr;  // an inline partial, defined with `enclosing`
    Enclosing enclosing;
    const PartialBlock* block_found = nullptr;  // {{> @partial-block}}
  };

  // {{> name}}: an inline partial defined by a running program, or the fallback of the partial
  // block being rendered for {{> @partial-block}}. {{#> name}}fallback{{/name}} renders the
  // partial with the fallback as its @partial-block, or the fallback when there is no partial.
  // Partials calling partials nest this frame, so what it needs only before or after the call
  // happens in functions of their own.
  [[gnu::noinline]] bool render_partial(const Partial& partial, const Scope& scope, Sum& sum) {
    PartialCall call;
    if (!resolve_partial(partial, scope, call)) return false;
    const Json& self = call.context.is_undefined() ? null_json() : call.context.json();
    // A partial block hands its partial a data frame that holds the fallback.
    const DataFrame* data = scope.data;
    std::optional<PartialBlock> block;
    DataFrame frame;
    if (partial.fallback) {
      block = PartialBlock{partial.fallback.get(), scope, scope.data->partial_block};
      frame = *scope.data;
      frame.parent = scope.data;
      frame.partial_block = &*block;
      data = &frame;
    }
    const std::size_t from = out_.size();
    Outcome inner;
    if (call.found) {
      // Its own block parameters, if it declares any, are the list of the caller's.
      std::vector<Value> params;
      if (!call.found->program->block_params.empty()) params = enclosing_params(scope.params);
      if (!call_program(call.found->program.get(), self, call.enclosing, data, &params, inner)) return false;
    } else if (!render_partial_block(call.block_found ? *call.block_found : *block, self, data, inner)) {
      return false;
    }
    return finish_partial(partial, from, inner, sum);
  }

  [[gnu::noinline]] bool resolve_partial(const Partial& partial, const Scope& scope, PartialCall& call) {
    call.name = partial.name;
    if (partial.dynamic_name) {
      Value named = Value::undefined();
      if (!call_value(*partial.dynamic_name, scope, named)) return false;
      call.name.clear();
      if (!named.truthy()) {
        call.name = "undefined";
      } else if (auto failed = append_string(named, call.name)) {
        return failed_with(std::move(failed));
      }
    }
    Arguments arguments;
    if (!evaluate_arguments(partial.params, partial.hash, scope, arguments)) return false;
    call.context = arguments.params.empty() ? Value::of(*scope.context) : arguments.params[0];
    if (partial.has_hash) call.context = Value::made(extended(call.context, arguments));
    for (auto it = definitions_.rbegin(); it != definitions_.rend() && !call.found; ++it) {
      const auto& by_name = it->program->inline_partials;
      if (const auto at = by_name.find(call.name); at != by_name.end()) {
        call.found = &std::get<InlinePartial>(it->program->body[at->second]);
        call.enclosing = it->enclosing;
      }
    }
    if (!call.found && !partial.dynamic_name && call.name == "@partial-block") call.block_found = scope.data->partial_block;
    if (!call.found && !call.block_found && !partial.fallback) {
      return error("The partial " + call.name + " could not be found");
    }
    return true;
  }

  // The partial's value joins the sum, indented line by line for a call alone on its line.
  [[gnu::noinline]] bool finish_partial(const Partial& partial, std::size_t from, const Outcome& inner, Sum& sum) {
    if (!partial.indent.empty()) {
      if (inner) return error("result.split is not a function");
      if (!indent(from, partial.indent)) return false;
    }
    if (inner) {
      sum.primitive(*inner);
    } else {
      sum.text_written(from);
    }
    return true;
  }

  // A fallback runs where it was called from, with that call's @partial-block.
  bool render_partial_block(const PartialBlock& block, const Json& context, const DataFrame* data, Outcome& inner) {
    DataFrame frame = *data;
    frame.parent = data;
    frame.partial_block = block.outer;
    return call_program(block.fallback, context, block.caller, &frame, nullptr, inner);
  }

  // Each line written from `from` on, but an empty last one, starts with `prefix`.
  bool indent(std::size_t from, const std::string& prefix) {
    steps_ += (out_.size() - from) / 64;
    if (!step()) return false;
    const std::string text = out_.substr(from);
    out_.resize(from);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
      out_ += prefix;
      out_.append(text, start, end - start);
      start = end;
    }
    return true;
  }

  // Object.assign({}, context, hash).
  static Json extended(const Value& context, const Arguments& arguments) {
    Json object = Json::object();
    if (!context.is_undefined()) {
      const Json& json = context.json();
      if (json.is_object()) {
        for (const auto& [key, member] : members_in_key_order(json)) object[*key] = *member;
      } else if (json.is_array()) {
        for (std::size_t i = 0; i < json.size(); ++i) object[std::to_string(i)] = json[i];
      } else if (json.is_string()) {
        const Value whole = Value::of(json);
        const Value length = property(whole, "length");
        for (std::size_t i = 0; i < length.json().get<std::size_t>(); ++i) {
          object[std::to_string(i)] = property(whole, std::to_string(i)).json();
        }
      }
    }
    for (const auto& [key, value] : arguments.hash) {
      object[key] = value.is_undefined() ? Json() : value.json();
    }
    return object;
  }

  // One {{value}}: escaped, always a string; unescaped, the value itself ("" for null), which
  // stays a number or boolean within the sum.
  bool print(const Value& value, bool escaped, Sum& sum) {
    if (value.is_nullish()) {
      sum.text("");
      return true;
    }
    const Json& json = value.json();
    if (!escaped && (json.is_number() || json.is_boolean())) {
      sum.primitive(json.is_boolean() ? Primitive{true, json.get<bool>() ? 1.0 : 0.0} : Primitive{false, number_of(json)});
      return true;
    }
    if (escaped && json.is_object()) {
      const auto it = json.find("toHTML");
      if (it != json.end() && js_truthy(*it)) return error("toHTML is not a function");
    }
    std::string text;
    if (auto failed = append_string(json, text)) return failed_with(std::move(failed));
    sum.text(escaped ? escape_html(text) : text);
    return true;
  }

  const Json& root_;
  bool escaping_;
  bool uses_depths_;
  std::string out_;
  std::string error_;
  std::uint64_t steps_ = 0;
  int depth_ = 0;
  // Innermost last.
  std::vector<Definitions> definitions_;
};

}  // namespace

Result<std::string> render(const Template& compiled, const Json& context, bool escaping) {
  return Renderer(context, escaping, compiled.uses_depths).run(compiled.root);
}

}  // namespace velk::handlebars

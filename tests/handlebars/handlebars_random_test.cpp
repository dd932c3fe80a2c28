// Random templates and contexts over the whole grammar, rendered by our engine and by
// Handlebars.js 4.7.8 in one node run: the outputs must match, or both must fail.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "handlebars/handlebars.h"
#include "handlebars/handlebars_reference.h"

namespace velk::handlebars {
namespace {

// Fixed, so a rerun of the same build draws the same cases. A failure prints this seed with the
// case index. The index fits only an unchanged generator, since one extra draw anywhere shifts
// what is drawn after it.
constexpr std::uint64_t kSeed = 20261217;
constexpr std::size_t kCases = 24000;
constexpr std::size_t kContextsPerTemplate = 4;

// Builds one template and one context per call from a seeded generator; the same seed gives the
// same cases on every machine (mt19937_64 is fully specified, and only its raw output is used).
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  // A template with several contexts: Handlebars.js compiles it once for all of them.
  std::vector<testing::RenderCase> next(std::size_t contexts) {
    block_params_.clear();
    std::string text = program(0);
    // Partials defined at the top, so that calls anywhere find them.
    for (std::size_t i = 0, count = chance(60) ? 1 + below(2) : 0; i < count; ++i) {
      // A definition may land before or after the calls. Both positions serve, because a program
      // defines its inline partials as it starts, before its other statements run.
      text = chance(50) ? inline_partial(0) + text : text + inline_partial(0);
    }
    // Drawn once per template, not per context, because noEscape is a compile option in
    // Handlebars.js and the contexts of one template share a compiled form there.
    const bool escape = !chance(15);
    std::vector<testing::RenderCase> cases;
    for (std::size_t i = 0; i < contexts; ++i) cases.push_back({text, context(), escape});
    return cases;
  }

 private:
  // The same ten keys name paths in templates and entries in contexts, so a random path often
  // finds a value. A wider set would make more lookups miss.
  static constexpr std::string_view kKeys[] = {"a", "b", "t", "f", "n", "z", "s", "e", "l", "o"};

  // Maps a raw draw to 0 up to n - 1: a draw of 10 with n = 4 gives 2. n must not be 0, as that
  // would be a division by zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  bool chance(std::size_t percent) { return below(100) < percent; }
  template <std::size_t N>
  std::string_view pick(const std::string_view (&items)[N]) {
    return items[below(N)];
  }

  std::string key() { return std::string(pick(kKeys)); }

  // A path or data name, in every form the grammar has.
  std::string path() {
    if (!block_params_.empty() && chance(30)) {
      const std::string& name = block_params_[below(block_params_.size())];
      return chance(70) ? name : name + "." + key();
    }
    switch (below(16)) {
      case 0: return key() + "." + key();
      case 1: return chance(50) ? "this" : ".";
      case 2: return "../" + key();
      case 3: {
        static constexpr std::string_view kData[] = {"@index", "@key", "@first", "@last", "@root", "@root.a",
                                                    "@../index", "@index.x", "@level"};
        return std::string(pick(kData));
      }
      case 4: return chance(50) ? "this." + key() : "./" + key();
      case 5: return chance(50) ? "[a b]" : "o.[c d]";
      case 6: return key() + ".length";
      case 7: return "l.[0]";
      case 8: return "..";
      default: return key();
    }
  }

  std::string literal() {
    static constexpr std::string_view kLiterals[] = {"1", "0", "-1", "1.5", "true", "false", "null", "undefined",
                                                     "\"s\"", "'q'", "\"a b\"", "\"\"", "\"a\"", "\"length\""};
    return std::string(pick(kLiterals));
  }

  // A parameter: a path, a literal or a subexpression.
  std::string param(int depth) {
    // Rolls 0 and 1 ask for a subexpression, and the depth limit ends the recursion between call()
    // and param(). At depth 3 those rolls fall through to the literal test, so literals rise from
    // 3 in 10 to 5 in 10.
    const std::size_t roll = below(10);
    if (roll < 2 && depth < 3) return "(" + call(depth + 1, true) + ")";
    if (roll < 5) return literal();
    return path();
  }

  std::string hash(int depth) {
    static constexpr std::string_view kHashKeys[] = {"includeZero", "level", "x", "a"};
    std::string text;
    for (std::size_t i = 0, count = 1 + below(2); i < count; ++i) {
      text += " " + std::string(pick(kHashKeys)) + "=" + (chance(50) ? std::string(chance(50) ? "true" : "0") : param(depth));
    }
    return text;
  }

  // Helpers for {{...}} and subexpressions; the block helpers and hooks there fail, so seldom.
  std::string helper_name() {
    // The name foo is neither a built-in helper nor a key that context() sets, so without
    // arguments it is a missing value and with one it is an unknown helper.
    static constexpr std::string_view kHelpers[] = {"lookup", "log", "lookup", "lookup", "foo"};
    static constexpr std::string_view kFailing[] = {"if", "unless", "each", "with", "helperMissing", "blockHelperMissing"};
    return chance(4) ? std::string(pick(kFailing)) : chance(70) ? std::string(pick(kHelpers)) : path();
  }

  // helperName param* hash?
  std::string call(int depth, bool in_parentheses = false) {
    std::string text = in_parentheses ? (chance(75) ? std::string("lookup") : helper_name())
                                      : chance(25) ? helper_name() : path();
    // The swap to a literal comes before the argument counts are chosen, so the counts follow the
    // final text: a lookup replaced by 1.5 usually gets no arguments rather than two.
    if (chance(10)) text = literal();
    // Arguments where the helper takes them; anything else with arguments fails, so seldom.
    std::size_t params = chance(3) ? 1 : 0;
    if (text == "lookup") params = chance(95) ? 2 : below(4);
    if (text == "log") params = below(3);
    for (std::size_t i = 0; i < params; ++i) text += " " + param(depth);
    if (chance(12)) text += hash(depth);
    return text;
  }

  std::string tilde() { return chance(15) ? "~" : ""; }

  std::string text() {
    // Pieces that disturb the tags beside them: line ends and blanks decide whether a tag stands
    // alone on its line, a backslash before a tag escapes it, and a brace before one changes how
    // its opening is read.
    static constexpr std::string_view kTexts[] = {"x",    " ",  "\n",   "  ",  "\t", "<&\">", "'`=", "\r\n", "é",
                                                  "{",    "}",  "\\",   "a\n ", "\n  ", " \n", "y",  "\u00a0"};
    std::string out;
    for (std::size_t i = 0, count = 1 + below(3); i < count; ++i) out += pick(kTexts);
    return out;
  }

  std::string program(int depth) {
    std::string out;
    // The top level gets 1 to 4 statements, so a template has at least one. A nested program gets
    // 0 to 2, so empty bodies occur as well.
    for (std::size_t i = 0, count = below(depth == 0 ? 4 : 3) + (depth == 0 ? 1 : 0); i < count; ++i) {
      out += statement(depth);
    }
    return out;
  }

  // Block tags alone on their lines, often: the standalone rules then apply.
  std::string line_break() { return chance(40) ? (chance(50) ? "\n" : "\n  ") : ""; }

  std::string statement(int depth) {
    // From depth 3 on, rolls stop at 12, which leaves out inverted() and block(). partial() can
    // still open a body there, yet the nesting dies out: about 2/13 of the statements are
    // partials, 6/10 of those have a body, and a body holds one statement on average.
    const std::size_t roll = below(depth >= 3 ? 13 : 26);
    if (roll < 4) return text();
    if (roll < 8) {
      const std::size_t form = below(4);
      if (form == 0) return "{{" + tilde() + "{" + call(depth) + "}" + tilde() + "}}";
      if (form == 1) return "{{" + tilde() + "& " + call(depth) + tilde() + "}}";
      return "{{" + tilde() + call(depth) + tilde() + "}}";
    }
    if (roll < 9) return chance(50) ? "{{" + tilde() + "! note }}" : "{{" + tilde() + "!-- {{x}} --" + tilde() + "}}";
    if (roll < 10) return chance(50) ? "\\{{" + key() + "}}" : "\\\\{{" + key() + "}}";
    if (roll < 12) return partial(depth);
    if (roll < 13) return raw_block();
    if (roll < 16) return inverted(depth);
    return block(depth);
  }

  // A definition, a call (of a partial that may be missing, recursive or @partial-block), or a
  // partial block; calls alone on an indented line, often.
  std::string partial(int depth) {
    // inline_partial() defines only p and q, so a call of card finds no partial, and
    // @partial-block has a meaning only inside a partial that was called with a block.
    static constexpr std::string_view kNames[] = {"p", "q", "p", "q", "p", "q", "card", "@partial-block"};
    const std::size_t form = below(10);
    if (form < 3) return inline_partial(depth);
    if (form < 7) {
      std::string out = line_break();
      if (chance(40)) out += chance(70) ? "  " : "\t";
      out += "{{" + tilde() + "> " + std::string(pick(kNames));
      if (chance(30)) out += " " + param(depth);
      if (chance(20)) out += hash(depth);
      return out + tilde() + "}}" + line_break();
    }
    static constexpr std::string_view kBlockNames[] = {"card", "p", "q"};
    const std::string name(pick(kBlockNames));
    return line_break() + "{{" + tilde() + "#> " + name + (chance(50) ? hash(depth) : "") + tilde() + "}}" + line_break() +
           program(depth + 1) + "{{" + tilde() + "/" + name + tilde() + "}}" + line_break();
  }

  std::string inline_partial(int depth) {
    const std::string name = chance(50) ? "p" : "q";
    return line_break() + "{{" + tilde() + "#*inline \"" + name + "\"" + tilde() + "}}" + line_break() + program(depth + 1) +
           line_break() + "{{" + tilde() + "/inline" + tilde() + "}}" + line_break();
  }

  std::string raw_block() {
    static constexpr std::string_view kNames[] = {"t", "f", "o", "raw"};
    const std::string name(pick(kNames));
    std::string inside = chance(50) ? "{{x}} " : "";
    if (chance(30)) inside += "{{{{b}}}}{{y}}{{{{/b}}}}";
    if (chance(50)) inside += text();
    return line_break() + "{{{{" + name + "}}}}" + inside + "{{{{/" + name + "}}}}" + line_break();
  }

  std::string inverted(int depth) {
    const std::string name = chance(70) ? key() : std::string(chance(50) ? "if t" : "each l");
    // A closing tag repeats the name without its arguments: "if t" closes as "if". For a bare key
    // find() returns npos and substr() keeps the whole name.
    const std::string close = name.substr(0, name.find(' '));
    std::string out = line_break() + "{{" + tilde() + "^" + name + tilde() + "}}" + line_break() + program(depth + 1);
    if (chance(30)) out += "{{" + tilde() + "else" + tilde() + "}}" + line_break() + program(depth + 1);
    return out + line_break() + "{{" + tilde() + "/" + close + tilde() + "}}" + line_break();
  }

  std::string block(int depth) {
    static constexpr std::string_view kBlocks[] = {"if", "unless", "each", "with", "if", "each"};
    std::string helper = chance(80) ? std::string(pick(kBlocks)) : key();
    std::string open = helper;
    const bool is_helper = helper == "if" || helper == "unless" || helper == "each" || helper == "with";
    // Arguments are drawn before this block's own parameters are pushed, so the opening tag can
    // refer only to names from the blocks around it.
    if (is_helper && chance(98)) open += " " + param(depth);
    if (chance(2)) open += " " + param(depth);
    if (chance(10)) open += hash(depth);
    // Block parameters, on sections over plain values too.
    const std::size_t scope = block_params_.size();
    std::string params;
    // The helpers if and unless hand no values to block parameters, so they are left out here; a
    // body that reads such a name makes rendering fail.
    if ((helper == "each" || helper == "with" || !is_helper) && chance(35)) {
      static constexpr std::string_view kNames[] = {"x", "i", "y"};
      const std::string first(pick(kNames));
      params = " as |" + first;
      block_params_.push_back(first);
      if (helper == "each" && chance(60)) {
        params += " k";
        block_params_.push_back("k");
      }
      params += "|";
    }
    std::string out = line_break() + "{{" + tilde() + "#" + open + params + tilde() + "}}" + line_break();
    out += program(depth + 1);
    // The names hold in the main body only, so they go before an else part is drawn. resize()
    // drops the one or two pushed above and keeps those of the outer blocks.
    block_params_.resize(scope);
    if (chance(40)) {
      if (chance(40)) {
        static constexpr std::string_view kChains[] = {"if", "unless", "each", "with"};
        out += "{{" + tilde() + "else " + std::string(pick(kChains)) + " " + param(depth) + tilde() + "}}" + line_break();
        out += program(depth + 1);
      }
      out += "{{" + tilde() + (chance(80) ? "else" : "^") + tilde() + "}}" + line_break() + program(depth + 1);
    }
    // A wrong closing name, 3 times in 100, has to be refused by both sides, unless the block is
    // an if itself and the name is right after all.
    const std::string close = chance(3) ? "if" : helper;
    return out + line_break() + "{{" + tilde() + "/" + close + tilde() + "}}" + line_break();
  }

  TemplateContext value(int depth) {
    // From depth 2 on only the eleven plain values remain, which bounds the nesting. Several of
    // them sit on an edge of JavaScript's rules: the string "0" counts as true while the number 0
    // does not, and 1e21 is the first power of ten printed with an exponent, as 1e+21.
    switch (below(depth >= 2 ? 11 : 14)) {
      case 0: return nullptr;
      case 1: return true;
      case 2: return false;
      case 3: return 0;
      case 4: return 1;
      case 5: return -1.5;
      case 6: return "";
      case 7: return "x";
      case 8: return "<a&b>\"'`=";
      case 9: return "0";
      case 10: return 1e21;
      case 11:
      case 12: {
        TemplateContext list = TemplateContext::array();
        for (std::size_t i = 0, count = below(4); i < count; ++i) list.push_back(value(depth + 1));
        return list;
      }
      default: return object(depth + 1);
    }
  }

  TemplateContext object(int depth) {
    TemplateContext object = TemplateContext::object();
    for (std::size_t i = 0, count = below(4); i < count; ++i) object[key()] = value(depth);
    if (chance(10)) object["c d"] = value(depth);
    // JavaScript lists integer-like keys before the others, so this key tests the order in which
    // each walks an object.
    if (chance(10)) object["1"] = value(depth);
    return object;
  }

  TemplateContext context() {
    TemplateContext root = object(0);
    for (const std::string_view name : kKeys) {
      if (chance(60)) root[std::string(name)] = value(0);
    }
    if (chance(20)) root["a b"] = "AB";
    return root;
  }

  std::mt19937_64 random_;
  // Block parameter names in scope at the point being generated, innermost last. block() pushes
  // and removes them, and path() picks from them.
  std::vector<std::string> block_params_;
};

TEST(HandlebarsDifferential, RandomTemplatesRenderLikeHandlebarsJs) {
  Generator generator(kSeed);
  std::vector<testing::RenderCase> cases;
  cases.reserve(kCases);
  while (cases.size() < kCases) {
    for (auto& c : generator.next(kContextsPerTemplate)) cases.push_back(std::move(c));
  }
  // CPU seconds of the node child, a figure the machine's load does not inflate.
  const auto child_cpu = [] {
    // RUSAGE_CHILDREN sums the children that have ended and been waited for over the life of the
    // process, so the cost of one run is the difference between two readings.
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  const double cpu_before = child_cpu();
  const auto started = std::chrono::steady_clock::now();
  const auto reference = testing::render_reference(cases);
  // Results are matched to cases by index, and a node run that failed gives an empty list, so the
  // loop below must not start on a shorter one.
  ASSERT_EQ(reference.size(), cases.size());
  const auto referenced = std::chrono::steady_clock::now();
  std::vector<testing::Rendered> ours;
  ours.reserve(cases.size());
  // render_ours() builds a new registry per case, so our time includes compiling a template again
  // for each of its contexts. Comparing waits until the last timestamp is taken.
  for (const auto& c : cases) ours.push_back(testing::render_ours(c));
  const auto rendered = std::chrono::steady_clock::now();
  std::size_t mismatches = 0, failures = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Counted from the reference alone. When no case mismatches, these are the cases both sides
    // refuse, as difference() accepts a reference failure only if ours failed too.
    if (!reference[i].output) ++failures;
    const std::string difference = testing::difference(ours[i], reference[i]);
    if (difference.empty()) continue;
    // Ten mismatches are printed in full and later ones are only counted, so the total checked
    // after the loop stays right.
    if (++mismatches > 10) continue;
    ADD_FAILURE() << "seed " << kSeed << ", case " << i << (cases[i].escape ? "" : " (escaping off)")
                  << "\ntemplate: " << cases[i].text << "\ncontext: " << cases[i].context.dump() << "\n"
                  << difference << "\nas JSON: "
                  << TemplateContext{{"template", cases[i].text}, {"context", cases[i].context}, {"escape", cases[i].escape}}.dump();
  }
  EXPECT_EQ(mismatches, 0u);
  // Most cases render; a generator gone wrong would make nearly all of them fail.
  EXPECT_LT(failures, cases.size() / 2);
  const auto seconds = [](auto span) { return std::chrono::duration<double>(span).count(); };
  std::printf("%zu random cases, %zu failing on both sides: Handlebars.js %.1f s (%.1f s CPU), ours %.1f s\n",
              cases.size(), failures, seconds(referenced - started), child_cpu() - cpu_before,
              seconds(rendered - referenced));
}

}  // namespace
}  // namespace velk::handlebars

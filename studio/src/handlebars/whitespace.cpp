/*
 * Trims the text of a parsed template in place, in one depth-first walk. A block first treats its
 * own sections, then reports what it found at its inner edges, and the body around it uses that
 * report to trim the text on either side. Whether a tag stands alone is judged on `original`,
 * which is left untouched here, while cuts are made in `value`, so earlier cuts do not sway later
 * judgements. A flag for each side of a text keeps a line trim from cutting again where something
 * was already cut.
 */
#include "handlebars/whitespace.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace velk::handlebars {

namespace {


// What a statement reports to the body around it. `open` and `close` ask for a full trim before
// and after it. The standalone flags speak only for the statement itself; visit_program must still
// find a line edge in the text outside.
struct StripResult {
  bool open = false;
  bool close = false;
  bool open_standalone = false;
  bool close_standalone = false;
  bool inline_standalone = false;
};

class WhitespaceControl {
 public:
  void visit_root(Program& program) { visit_program(program); }

 private:
  using Body = std::vector<Statement>;

  // The index is signed because callers step back from it, which can lead below 0; any place
  // without text gives null.
  static const Content* content_at(const Body& body, std::ptrdiff_t i) {
    if (i < 0 || i >= static_cast<std::ptrdiff_t>(body.size())) return nullptr;
    return std::get_if<Content>(&body[static_cast<std::size_t>(i)]);
  }
  static bool exists(const Body& body, std::ptrdiff_t i) { return i >= 0 && i < static_cast<std::ptrdiff_t>(body.size()); }

  // Ends with a line break and white space (or, first at the root, is only white space).
  static bool is_prev_whitespace(const Body& body, std::ptrdiff_t i, bool is_root) {
    // With no neighbour, the edge of the root template counts as a line edge, but the edge of a
    // nested body is a tag on the same line.
    if (!exists(body, i - 1)) return is_root;
    const Content* prev = content_at(body, i - 1);
    if (!prev) return false;
    const std::string_view text = prev->original;
    const std::size_t run = trailing_space_start(text);
    // Blank text counts as a line start only if nothing precedes it: in "{{a}}  {{! c}}" the
    // comment is not alone on its line.
    const bool strict = exists(body, i - 2) || !is_root;
    // For "a\n  " the run starts at 1 and holds the break, so the tag after it begins its line; "a
    // " has no break and fails.
    return text.substr(run).find('\n') != std::string_view::npos || (!strict && run == 0);
  }
  static bool is_next_whitespace(const Body& body, std::ptrdiff_t i, bool is_root) {
    if (!exists(body, i + 1)) return is_root;
    const Content* next = content_at(body, i + 1);
    if (!next) return false;
    const std::string_view text = next->original;
    const std::size_t run = leading_space_end(text);
    const bool strict = exists(body, i + 2) || !is_root;
    // Without a break, the text passes only if it is blank up to the end of the root template.
    return text.substr(0, run).find('\n') != std::string_view::npos || (!strict && run == text.size());
  }
  static bool is_prev_whitespace(const Body& body) {
    // The position after the last statement makes this judge the end of a section, just before the
    // tag that closes it.
    return is_prev_whitespace(body, static_cast<std::ptrdiff_t>(body.size()), false);
  }
  static bool is_next_whitespace(const Body& body) { return is_next_whitespace(body, -1, false); }

  // The content after position i (or the first statement) loses its leading white space: all of
  // it when `multiple`, else the spaces and tabs and one line break.
  static void omit_right(Body& body, std::optional<std::ptrdiff_t> i, bool multiple = false) {
    const std::ptrdiff_t at = i ? *i + 1 : 0;
    if (!exists(body, at)) return;
    auto* current = std::get_if<Content>(&body[static_cast<std::size_t>(at)]);
    // Without the flag a second line trim would take another break: "\n\nx" may lose only one.
    if (!current || (!multiple && current->right_stripped)) return;
    std::string& value = current->value;
    std::size_t cut = 0;
    if (multiple) {
      cut = leading_space_end(value);
    } else {
      while (cut < value.size() && (value[cut] == ' ' || value[cut] == '\t')) ++cut;
      // "\r\n" goes as one line break.
      if (cut < value.size() && value[cut] == '\r') ++cut;
      if (cut < value.size() && value[cut] == '\n') ++cut;
    }
    value.erase(0, cut);
    current->right_stripped = cut > 0;
  }

  // The content before position i (or the last statement) loses its trailing white space: all of
  // it when `multiple`, else its spaces and tabs.
  static bool omit_left(Body& body, std::optional<std::ptrdiff_t> i, bool multiple = false) {
    const std::ptrdiff_t at = i ? *i - 1 : static_cast<std::ptrdiff_t>(body.size()) - 1;
    if (!exists(body, at)) return false;
    auto* current = std::get_if<Content>(&body[static_cast<std::size_t>(at)]);
    if (!current || (!multiple && current->left_stripped)) return false;
    std::string& value = current->value;
    std::size_t keep = value.size();
    if (multiple) {
      keep = trailing_space_start(value);
    } else {
      while (keep > 0 && (value[keep - 1] == ' ' || value[keep - 1] == '\t')) --keep;
    }
    // Compared before the erase, while the size still shows whether anything goes. The result
    // tells visit_program whether this call cut something.
    current->left_stripped = keep != value.size();
    value.erase(keep);
    return current->left_stripped;
  }

  void visit_program(Program& program) {
    // Only the first program visited is the root, so one object serves one template.
    const bool is_root = !root_seen_;
    root_seen_ = true;
    Body& body = program.body;
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(body.size()); ++i) {
      Statement& current = body[static_cast<std::size_t>(i)];
      const std::optional<StripResult> strip = visit_statement(current);
      if (!strip) continue;
      const bool prev_ws = is_prev_whitespace(body, i, is_root);
      const bool next_ws = is_next_whitespace(body, i, is_root);
      const bool open_standalone = strip->open_standalone && prev_ws;
      const bool close_standalone = strip->close_standalone && next_ws;
      const bool inline_standalone = strip->inline_standalone && prev_ws && next_ws;
      // The `~` trims go first: where they cut something, their flag makes the line trims below
      // skip that side, and a partial then gets no indent from it.
      if (strip->close) omit_right(body, i, true);
      if (strip->open) omit_left(body, i, true);
      if (inline_standalone) {
        omit_right(body, i);
        if (omit_left(body, i)) {
          // A partial call alone on its line indents what it renders as the call is indented.
          if (auto* partial = std::get_if<Partial>(&current); partial && !partial->fallback) {
            // omit_left returned true, so a text does stand at i - 1. Its `value` has just lost
            // the spaces, hence `original`: "a\n  {{> p}}" gives an indent of two spaces.
            const std::string_view before = std::get<Content>(body[static_cast<std::size_t>(i - 1)]).original;
            std::size_t start = before.size();
            while (start > 0 && (before[start - 1] == ' ' || before[start - 1] == '\t')) --start;
            partial->indent = before.substr(start);
          }
        }
      }
      // Only visit_block sets these two, so block_view gets a kind it can handle. At the root,
      // "{{#if a}}\nx\n{{/if}}\n" leaves "x\n" in the section and nothing after the block.
      if (open_standalone || close_standalone) {
        const BlockView block = block_view(current);
        if (open_standalone) {
          omit_right((block.program ? block.program : block.inverse)->body, std::nullopt);
          omit_left(body, i);
        }
        if (close_standalone) {
          omit_right(body, i);
          // The closing tag follows the inverse when there is one, so the spaces before it are
          // there.
          omit_left((block.inverse ? block.inverse : block.program)->body, std::nullopt);
        }
      }
    }
  }

  // A block, a partial with a fallback or an inline partial, as the pass sees it.
  struct BlockView {
    // Both pointers borrow from the statement, which keeps ownership; a section that is absent is
    // null.
    Program* program;
    Program* inverse;
    Strip open;
    Strip inverse_strip;
    Strip close;
  };

  static BlockView block_view(Statement& statement) {
    if (auto* block = std::get_if<Block>(&statement)) {
      return {block->program.get(), block->inverse.get(), block->open_strip, block->inverse_strip, block->close_strip};
    }
    if (auto* inline_partial = std::get_if<InlinePartial>(&statement)) {
      return {inline_partial->program.get(), nullptr, inline_partial->open_strip, {}, inline_partial->close_strip};
    }
    auto& partial = std::get<Partial>(statement);
    return {partial.fallback.get(), nullptr, partial.open_strip, {}, partial.close_strip};
  }

  std::optional<StripResult> visit_statement(Statement& statement) {
    if (auto* mustache = std::get_if<Mustache>(&statement)) {
      // A mustache prints a value, so its line stays even when it stands alone; only `~` has an
      // effect.
      return StripResult{mustache->strip.open, mustache->strip.close, false, false, false};
    }
    if (auto* comment = std::get_if<Comment>(&statement)) {
      return StripResult{comment->strip.open, comment->strip.close, false, false, true};
    }
    if (auto* partial = std::get_if<Partial>(&statement); partial && !partial->fallback) {
      return StripResult{partial->open_strip.open, partial->open_strip.close, false, false, true};
    }
    if (std::holds_alternative<Block>(statement) || std::holds_alternative<Partial>(statement) ||
        std::holds_alternative<InlinePartial>(statement)) {
      return visit_block(block_view(statement));
    }
    // Plain text has nothing to report, and visit_program passes over it.
    return std::nullopt;
  }

  StripResult visit_block(const BlockView& block) {
    // An inverted section has only an inverse: it stands in for the program.
    Program* program = block.program ? block.program : block.inverse;
    Program* inverse = block.program ? block.inverse : nullptr;
    visit_program(*program);
    if (inverse) visit_program(*inverse);
    Program* first_inverse = inverse;
    Program* last_inverse = inverse;
    if (inverse && inverse->chained) {
      // A chained inverse, as {{else if}} makes, holds a nested block instead of the text itself.
      // The text after the first else is in that block's program, and the text before the closing
      // tag in the last one's.
      first_inverse = std::get<Block>(inverse->body.front()).program.get();
      while (last_inverse->chained) last_inverse = std::get<Block>(last_inverse->body.back()).program.get();
    }
    // The opening tag is judged by the start of the program, the closing tag by the end of the
    // first inverse, or of the program when there is none.
    StripResult strip{block.open.open, block.close.close, is_next_whitespace(program->body),
                      is_prev_whitespace((first_inverse ? first_inverse : program)->body), false};
    if (block.open.close) omit_right(program->body, std::nullopt, true);
    if (inverse) {
      if (block.inverse_strip.open) omit_left(program->body, std::nullopt, true);
      if (block.inverse_strip.close) omit_right(first_inverse->body, std::nullopt, true);
      if (block.close.open) omit_left(last_inverse->body, std::nullopt, true);
      // An else alone on its line takes that line along: "x\n{{else}}\ny" leaves "x\n" and "y".
      if (is_prev_whitespace(program->body) && is_next_whitespace(first_inverse->body)) {
        omit_left(program->body, std::nullopt);
        omit_right(first_inverse->body, std::nullopt);
      }
    } else if (block.close.open) {
      omit_left(program->body, std::nullopt, true);
    }
    return strip;
  }

  bool root_seen_ = false;
};

}  // namespace

// A new object for each call makes `root` count as the root again.
void control_whitespace(Program& root) { WhitespaceControl().visit_root(root); }

}  // namespace velk::handlebars

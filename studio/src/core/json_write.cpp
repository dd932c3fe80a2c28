/*
 * Appends JSON text to the caller's buffer. Strings, keys and enumeration names go through
 * append_json_string; records go through the header's templates, which walk each record's field
 * table, and the three named functions give those templates a plain entry point per type. Bytes
 * that are not UTF-8 pass through unchanged on that path, while dump_compact replaces them.
 */
#include "core/json_write.h"

#include "base/hex.h"

#include <cstdint>
#include <cstring>

namespace velk {

namespace {

// Eight bytes at a time: whether any of them is a control character, '"' or '\\'. Long texts
// (chat messages, READMEs) are nearly all plain, so most of them are copied without a per-byte test.
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  // The borrow may flag a blank above a control byte as well; that costs only the per-byte test in
  // append_json_string.
  const bool below_space = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
  return below_space || has_zero_byte(word ^ (kOnes * '"')) || has_zero_byte(word ^ (kOnes * '\\'));
}

}  // namespace

// `plain_from` marks the start of the run not yet copied, so plain text is appended in blocks: for
// a"b it appends a, then \", and the last append adds b.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t plain_from = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!word_needs_escape(word)) {
        i += sizeof word;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // `i` is already past the special byte, hence the 1 taken off the run's length.
    out.append(text.data() + plain_from, i - 1 - plain_from);
    plain_from = i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(hex_digit(c >> 4));
        out.push_back(hex_digit(c));
    }
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  out.push_back('"');
}

void append_json(std::string& out, const std::string& text) { append_json_string(out, text); }

void append_json(std::string& out, bool flag) { out.append(flag ? "true" : "false"); }

// StatSample has no field table, so the vector template picks this overload for each element of a
// NodeStats series.
void append_json(std::string& out, const StatSample& sample) {
  out.push_back('[');
  append_json(out, sample.time_ms);
  out.push_back(',');
  append_json(out, sample.value);
  out.push_back(']');
}

void resource_to_json(std::string& out, const Resource& resource) { append_json(out, resource); }
void settings_to_json(std::string& out, const Settings& settings) { append_json(out, settings); }
void node_stats_to_json(std::string& out, const NodeStats& stats) { append_json(out, stats); }

std::string dump_compact(const JsonValue& value) {
  // Indent -1 puts everything on one line; the default error handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velk

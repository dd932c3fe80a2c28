/*
 * Turns JSON text into either a library document or typed values. The document route parses
 * everything at once and can refuse repeated keys. The typed route has read_value overloads
 * advance one scanner shared through Reading, each leaving it just past its value on success.
 * Failures there are of two kinds: text that is not JSON sets a flag in Reading, while valid JSON
 * of the wrong shape is reported with its path.
 */
#include "core/json_read.h"

#include <unordered_set>

namespace velk {

std::string JsonPath::text() const {
  // The root has no parent and adds nothing, so the text grows from "" to "/resources" to
  // "/resources/3". Nodes only point at their parents, which must still be alive when this is
  // called.
  if (parent == nullptr) return {};
  std::string out = parent->text();
  out.push_back('/');
  if (is_index) {
    out.append(std::to_string(index));
  } else {
    out.append(key);
  }
  return out;
}

Result<JsonDocument> parse_json_text(std::string_view text, DuplicateKeys duplicates) {
  // The library would skip a byte-order mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(ErrorKind::Invalid, "byte-order mark before the JSON text");

  // One set of keys for each object still open, innermost last. {"a":{"a":1}} passes because the
  // two keys fall in different sets; {"a":1,"a":2} does not.
  std::vector<std::unordered_set<std::string>> open_objects;
  std::string duplicate;
  // Left null for LastWins, so the parse runs without a callback and a later value replaces an
  // earlier one.
  JsonDocument::parser_callback_t track_keys = nullptr;
  if (duplicates == DuplicateKeys::Refuse) {
    track_keys = [&](int, JsonDocument::parse_event_t event, JsonDocument& parsed) {
      switch (event) {
        case JsonDocument::parse_event_t::object_start: open_objects.emplace_back(); break;
        case JsonDocument::parse_event_t::object_end: open_objects.pop_back(); break;
        case JsonDocument::parse_event_t::key:
          // Only the first repeated key is remembered; the parse runs on and the refusal comes
          // after it.
          if (!open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
            duplicate = parsed.get<std::string>();
          }
          break;
        default: break;
      }
      // Returning false would make the library drop the value from the document.
      return true;
    };
  }
  // The last argument turns exceptions off, so a broken text comes back as a discarded value.
  JsonDocument document = JsonDocument::parse(text.begin(), text.end(), track_keys, false);
  if (document.is_discarded()) {
    // Parse again with exceptions to learn what and where; only on the failure path.
    try {
      [[maybe_unused]] const JsonDocument unused = JsonDocument::parse(text.begin(), text.end());
    } catch (const JsonDocument::exception& error) {
      return fail(ErrorKind::Invalid, error.what());
    }
    return fail(ErrorKind::Invalid, "malformed JSON text");
  }
  // Checked after the syntax, so a text with both faults is reported as malformed.
  if (!duplicate.empty()) return fail(ErrorKind::Invalid, "key \"" + duplicate + "\" given twice");
  return document;
}

namespace json_read_detail {

Result<std::size_t> count_elements(Reading& reading, std::size_t start) {
  JsonScanner& scanner = reading.scanner;
  scanner.rewind(start);
  std::size_t count = 0;
  if (!scanner.take('[')) return fail(malformed(reading).failure());
  if (!scanner.take(']')) {
    for (;;) {
      // Nested values are passed over whole, so [1,[2,3]] counts 2. After a comma the loop comes
      // back here and needs another value.
      if (!scanner.skip_value()) return fail(malformed(reading).failure());
      ++count;
      if (scanner.take(',')) continue;
      if (scanner.take(']')) break;
      return fail(malformed(reading).failure());
    }
  }
  scanner.rewind(start);
  return count;
}

}  // namespace json_read_detail

using json_read_detail::fail_at;
using json_read_detail::malformed;
using json_read_detail::mismatch;

Status read_value(Reading& reading, std::string& out, const JsonPath& path) {
  // Kept so that mismatch can go back and check the whole value before blaming its type.
  const std::size_t start = reading.scanner.offset();
  if (reading.scanner.peek() != '"') return mismatch(reading, start, path, "expected a string");
  if (!reading.scanner.read_string(out)) return malformed(reading);
  return {};
}

Status read_value(Reading& reading, bool& out, const JsonPath& path) {
  JsonScanner& scanner = reading.scanner;
  const std::size_t start = scanner.offset();
  const char first = scanner.peek();
  if (first != 't' && first != 'f') return mismatch(reading, start, path, "expected true or false");
  // Set from the first letter alone: for "tru" it is already true when the literal fails, so out
  // means nothing after a failure.
  out = first == 't';
  if (!scanner.read_literal(out ? "true" : "false")) return malformed(reading);
  return {};
}

Status read_value(Reading& reading, StatSample& out, const JsonPath& path) {
  constexpr std::string_view kNotSample = "expected a sample of two integers";
  JsonScanner& scanner = reading.scanner;
  const std::size_t start = scanner.offset();
  if (scanner.peek() != '[') return mismatch(reading, start, path, kNotSample);
  // Counting first lets [5] or [1,2,3] be refused as a whole, before either field of the sample is
  // written.
  auto count = json_read_detail::count_elements(reading, start);
  if (!count) return fail(count.failure());
  if (*count != 2) return mismatch(reading, start, path, kNotSample);
  (void)scanner.take('[');
  if (Status status = read_value(reading, out.time_ms, json_read_detail::index_path(path, 0)); !status) return status;
  if (!scanner.take(',')) return malformed(reading);
  if (Status status = read_value(reading, out.value, json_read_detail::index_path(path, 1)); !status) return status;
  if (!scanner.take(']')) return malformed(reading);
  return {};
}

Status read_variant_name(Reading& reading, std::string& name, const JsonPath& path) {
  constexpr std::string_view kNotVariant = "expected a variant name";
  JsonScanner& scanner = reading.scanner;
  const std::size_t start = scanner.offset();
  const char first = scanner.peek();
  if (first == '"') {
    if (!scanner.read_string(name)) return malformed(reading);
    return {};
  }
  if (first != '{') return mismatch(reading, start, path, kNotVariant);
  // {"Name":null} and nothing else.
  (void)scanner.take('{');
  // An empty object ends here too, since a closing brace follows instead of a key.
  if (scanner.peek() != '"') return mismatch(reading, start, path, kNotVariant);
  if (!scanner.read_string(name) || !scanner.take(':')) return malformed(reading);
  // {"Name":1} and an object with a second key both fail here. mismatch then rereads from the
  // opening brace, so valid JSON is called no variant and broken JSON is called malformed.
  if (scanner.peek() != 'n' || !scanner.read_literal("null") || !scanner.take('}')) {
    return mismatch(reading, start, path, kNotVariant);
  }
  return {};
}

std::string malformed_json_message(std::string_view text, std::size_t offset) {
  try {
    [[maybe_unused]] const JsonDocument unused = JsonDocument::parse(text.begin(), text.end());
  } catch (const JsonDocument::exception& error) {
    return error.what();
  }
  // Reached only when the library accepts a text the scanner refused; the scanner's offset is then
  // all there is to tell.
  return "malformed JSON text at byte " + std::to_string(offset);
}

// These three use the template's defaults: lists of resources are read in full, and error paths
// start at the root.
Result<Resource> resource_from_json(std::string_view text) { return record_from_json_text<Resource>(text); }
Result<Config> config_from_json(std::string_view text) { return record_from_json_text<Config>(text); }
Result<Settings> settings_from_json(std::string_view text) { return record_from_json_text<Settings>(text); }

}  // namespace velk

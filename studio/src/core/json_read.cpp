#include "core/json_read.h"

#include <unordered_set>

namespace velk {

std::string JsonPath::text() const {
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
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the JSON text");

  std::vector<std::unordered_set<std::string>> open_objects;
  std::string duplicate;
  JsonDocument::parser_callback_t track_keys = nullptr;
  if (duplicates == DuplicateKeys::Refuse) {
    track_keys = [&](int, JsonDocument::parse_event_t event, JsonDocument& parsed) {
      switch (event) {
        case JsonDocument::parse_event_t::object_start: open_objects.emplace_back(); break;
        case JsonDocument::parse_event_t::object_end: open_objects.pop_back(); break;
        case JsonDocument::parse_event_t::key:
          if (!open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
            duplicate = parsed.get<std::string>();
          }
          break;
        default: break;
      }
      return true;
    };
  }
  JsonDocument document = JsonDocument::parse(text.begin(), text.end(), track_keys, false);
  if (document.is_discarded()) {
    // Parse again with exceptions to learn what and where; only on the failure path.
    try {
      [[maybe_unused]] const JsonDocument unused = JsonDocument::parse(text.begin(), text.end());
    } catch (const JsonDocument::exception& error) {
      return fail(error.what());
    }
    return fail("malformed JSON text");
  }
  if (!duplicate.empty()) return fail("key \"" + duplicate + "\" given twice");
  return document;
}

Status read_value(const JsonDocument& json, std::string& out, const JsonPath& path) {
  if (!json.is_string()) return json_read_detail::fail_at(path, "expected a string");
  out = json.get<std::string>();
  return {};
}

Status read_value(const JsonDocument& json, bool& out, const JsonPath& path) {
  if (!json.is_boolean()) return json_read_detail::fail_at(path, "expected true or false");
  out = json.get<bool>();
  return {};
}

Status read_value(const JsonDocument& json, StatSample& out, const JsonPath& path) {
  if (!json.is_array() || json.size() != 2) {
    return json_read_detail::fail_at(path, "expected a sample of two integers");
  }
  StatSample sample;
  if (Status status = read_value(json[0], sample.time_ms, JsonPath{&path, {}, 0, true}); !status) return status;
  if (Status status = read_value(json[1], sample.value, JsonPath{&path, {}, 1, true}); !status) return status;
  out = sample;
  return {};
}

Result<Resource> resource_from_json(std::string_view text) { return record_from_json_text<Resource>(text); }
Result<Config> config_from_json(std::string_view text) { return record_from_json_text<Config>(text); }
Result<ChatState> chat_state_from_json(std::string_view text) { return record_from_json_text<ChatState>(text); }
Result<Settings> settings_from_json(std::string_view text) { return record_from_json_text<Settings>(text); }

}  // namespace velk

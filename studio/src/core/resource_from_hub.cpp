/*
 * Turns the hub's JSON description of one resource into a Resource record, or into a failure whose
 * message tells what is wrong with it. The text is parsed first; small helpers then look up a key,
 * check its type and write the value to an out parameter, and last the category text is mapped to
 * an enumeration and its four flags. The first fault in reading order ends the work, and the
 * partly filled record is dropped with it.
 */
#include "core/resource_from_hub.h"

#include <limits>

#include "core/json_read.h"

namespace velk {
namespace {

// The pointer refers into the given object, so it is good only while the parsed document lives. A
// key whose value is null counts as absent.
Result<const JsonDocument*> member(const JsonDocument& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return fail("the description lacks \"" + std::string(key) + "\"");
  return &*found;
}

Status take_text(const JsonDocument& object, std::string_view key, std::string& out) {
  auto value = member(object, key);
  if (!value) return fail(value.failure());
  if (!(*value)->is_string()) return fail("\"" + std::string(key) + "\" is not a string");
  out = (*value)->get<std::string>();
  return {};
}

// A JSON integer in the signed 64-bit range, no fraction or exponent.
Status take_signed(const JsonDocument& object, std::string_view key, std::int64_t& out) {
  auto value = member(object, key);
  if (!value) return fail(value.failure());
  const JsonDocument& number = **value;
  // This test must come first: is_number_integer accepts unsigned values too, and
  // 9223372036854775808 would then reach the signed read instead of the refusal. A parsed 5 takes
  // this branch, -5 the next one, and 5.0 neither.
  if (number.is_number_unsigned()) {
    if (number.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("\"" + std::string(key) + "\" is out of range");
    }
    out = static_cast<std::int64_t>(number.get<std::uint64_t>());
    return {};
  }
  if (number.is_number_integer()) {
    out = number.get<std::int64_t>();
    return {};
  }
  return fail("\"" + std::string(key) + "\" is not an integer");
}

ResourceCategory category_from(std::string_view text) {
  if (text == "Code") return ResourceCategory::Code;
  if (text == "Paper") return ResourceCategory::Paper;
  if (text == "Dataset") return ResourceCategory::Dataset;
  return ResourceCategory::Model;  // "Model" and every other text
}

}  // namespace

Result<Resource> resource_from_hub_json(std::string_view text) {
  auto document = parse_json_text(text, DuplicateKeys::LastWins);
  if (!document) return fail(document.failure());
  if (!document->is_object()) return fail("the description is not an object");
  const JsonDocument& object = *document;

  Resource resource;
  std::string category;
  std::int64_t size = 0;
  // The braced list runs all seven reads, left to right, before the loop looks at the first
  // result. Of several faults the earliest in the list is the one told, such as a missing category
  // before a bad size.
  for (Status step : {take_text(object, "category", category), take_text(object, "varnholt_id", resource.varnholt_id),
                      take_text(object, "namespace", resource.namespace_), take_text(object, "name", resource.name),
                      take_text(object, "torrent", resource.torrent), take_signed(object, "size", size),
                      take_signed(object, "time_published", resource.time_published)}) {
    if (!step) return fail(step.failure());
  }
  // The local routes address a resource by a non-empty path segment: an empty id could never be
  // deleted, paused or resumed.
  if (resource.varnholt_id.empty()) return fail("\"varnholt_id\" is empty");
  auto tags = member(object, "tags");
  if (!tags) return fail(tags.failure());
  if (!(*tags)->is_array()) return fail("\"tags\" is not an array");
  for (const JsonDocument& tag : **tags) {
    if (!tag.is_string()) return fail("a tag is not a string");
    resource.tags.push_back(tag.get<std::string>());
  }

  resource.category = category_from(category);
  resource.size = static_cast<std::uint64_t>(size);  // the same 64 bits: -1 is the largest size
  // Exactly one of the four flags is set: a category of "Video" has become Model above, so
  // is_model is true and the rest are false.
  resource.is_model = resource.category == ResourceCategory::Model;
  resource.is_code = resource.category == ResourceCategory::Code;
  resource.is_dataset = resource.category == ResourceCategory::Dataset;
  resource.is_paper = resource.category == ResourceCategory::Paper;
  return resource;
}

}  // namespace velk

#include "core/resource_list.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "core/json_write.h"
#include "core/node_state.h"

namespace velk {
namespace {

template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string>;
template <class T>
inline constexpr bool kIsTextList = std::is_same_v<T, std::vector<std::string>>;

// Calls visit on each field that the record's JSON form writes, in its order; the copy follows
// the same table as the writer, so no field can be left out of one and not the other.
template <class Record, class Visit>
void for_each_field(Record& record, Visit visit) {
  std::apply([&](const auto&... fields) { (visit(record.*(fields.member)), ...); },
             RecordFields<std::remove_const_t<Record>>::list);
}

// Room made per record before a copy: the texts of a typical record (a magnet link, a name, a few
// tags) fit; a list of longer ones makes the copy grow its buffer once or twice.
constexpr std::size_t kTextBytesPerRecord = 256;
constexpr std::size_t kTextsPerRecord = 10;
constexpr std::size_t kScalarBytesPerRecord = std::apply(
    [](const auto&... fields) {
      const auto bytes = [](const auto& field) -> std::size_t {
        using T = std::remove_cvref_t<decltype(Resource{}.*(field.member))>;
        if constexpr (kIsText<T> || kIsTextList<T>) {
          return 0;
        } else {
          return sizeof(T);
        }
      };
      return (std::size_t{0} + ... + bytes(fields));
    },
    RecordFields<Resource>::list);

// The JSON text of a record whose texts are all empty, with room for the longest numbers: a
// reply's size is this per record plus its texts (and any escapes, which are rare).
std::size_t record_overhead() {
  static const std::size_t bytes = [] {
    Resource widest;
    widest.download_progress.clear();
    widest.status = ResourceStatus::Downloading;
    widest.category = ResourceCategory::Dataset;
    std::string text;
    append_json(text, widest);
    return text.size() + 5 * 20 + 8;
  }();
  return bytes;
}

}  // namespace

ResourceListCopy ResourceListCopy::with_room_for(std::size_t records) {
  ResourceListCopy copy;
  // Resized and cleared: the capacity stays, its pages now present.
  copy.text_.resize(records * kTextBytesPerRecord);
  copy.text_.clear();
  copy.lengths_.resize(records * kTextsPerRecord);
  copy.lengths_.clear();
  copy.scalars_.resize(records * kScalarBytesPerRecord);
  copy.scalars_.clear();
  return copy;
}

void ResourceListCopy::take(const std::vector<Resource>& resources, bool (*keep)(const Resource&)) {
  const auto put_text = [this](const std::string& text) {
    lengths_.push_back(text.size());
    text_.append(text);
  };
  for (const Resource& resource : resources) {
    if (keep != nullptr && !keep(resource)) continue;
    ++count_;
    for_each_field(resource, [&](const auto& value) {
      using T = std::remove_cvref_t<decltype(value)>;
      if constexpr (kIsText<T>) {
        put_text(value);
      } else if constexpr (kIsTextList<T>) {
        lengths_.push_back(value.size());
        for (const std::string& item : value) put_text(item);
      } else {
        static_assert(std::is_trivially_copyable_v<T>);
        scalars_.append(reinterpret_cast<const char*>(&value), sizeof value);
      }
    });
  }
}

ResourceListCopy copy_pinned_resources(bool (*keep)(const Resource&)) {
  // Room for what the filter keeps, not for every pinned record: a few models out of thousands
  // of resources must not cost buffers for all of them.
  const std::size_t kept = node_state().with([keep](const NodeState& node) {
    if (keep == nullptr) return node.resources.size();
    return static_cast<std::size_t>(std::ranges::count_if(node.resources, keep));
  });
  ResourceListCopy copy = ResourceListCopy::with_room_for(kept);
  node_state().with([&](const NodeState& node) { copy.take(node.resources, keep); });
  return copy;
}

std::shared_ptr<const std::string> current_resources_text(const NodeState& node) {
  const auto& kept = node.resources_text;
  if (kept.text && kept.revision == node.resources_revision) return kept.text;
  return nullptr;
}

void keep_resources_text(NodeState& node, std::uint64_t revision, std::shared_ptr<const std::string> text) {
  auto& kept = node.resources_text;
  if (text && (!kept.text || kept.revision < revision)) kept = {revision, std::move(text)};
}

template <class Visit>
void ResourceListCopy::for_each(Visit visit) const {
  // One record rebuilt in place again and again: its texts keep their buffers between records.
  Resource record;
  std::size_t text_at = 0;
  std::size_t length_at = 0;
  std::size_t scalar_at = 0;
  const auto take_text = [&](std::string& text) {
    const std::size_t length = lengths_[length_at++];
    text.assign(text_, text_at, length);
    text_at += length;
  };
  for (std::size_t i = 0; i < count_; ++i) {
    for_each_field(record, [&](auto& value) {
      using T = std::remove_cvref_t<decltype(value)>;
      if constexpr (kIsText<T>) {
        take_text(value);
      } else if constexpr (kIsTextList<T>) {
        value.resize(lengths_[length_at++]);
        for (std::string& item : value) take_text(item);
      } else {
        std::memcpy(&value, scalars_.data() + scalar_at, sizeof value);
        scalar_at += sizeof value;
      }
    });
    visit(std::as_const(record));
  }
}

void ResourceListCopy::append_json(std::string& out) const {
  // Sized up front: a reply of tens of megabytes is written into one allocation, not a series of
  // doublings that each leave a large block behind.
  out.reserve(out.size() + 2 + text_.size() + count_ * record_overhead() + lengths_.size() * 3);
  out.push_back('[');
  bool first = true;
  for_each([&](const Resource& record) {
    if (!first) out.push_back(',');
    first = false;
    velk::append_json(out, record);
  });
  out.push_back(']');
}

std::vector<Resource> ResourceListCopy::resources() const {
  std::vector<Resource> records;
  records.reserve(count_);
  for_each([&](const Resource& record) { records.push_back(record); });
  return records;
}


}  // namespace velk

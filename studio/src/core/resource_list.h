#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/records.h"

namespace velk {

struct NodeState;

// Pinned resources copied for a reply: taken under the NodeState lock into three flat buffers
// (a few appends per record into memory made ready beforehand, no allocation per text), written
// out as JSON once the lock is released, so a long list holds up the service loop and the other
// handlers for a fraction of a millisecond instead of its whole serialisation.
class ResourceListCopy {
 public:
  // Empty, with its buffers allocated and touched for about `records` records, so that taking the
  // copy under the lock neither allocates nor faults pages in (unless the list grew meanwhile).
  [[nodiscard]] static ResourceListCopy with_room_for(std::size_t records);

  // Appends the resources that `keep` accepts (all without it), in list order.
  void take(const std::vector<Resource>& resources, bool (*keep)(const Resource&) = nullptr);

  [[nodiscard]] std::size_t size() const { return count_; }
  // A JSON array of the records: the very bytes append_json writes for them.
  void append_json(std::string& out) const;
  // The records themselves again.
  [[nodiscard]] std::vector<Resource> resources() const;

 private:
  template <class Visit>
  void for_each(Visit visit) const;

  std::string text_;                  // every text field, back to back
  std::vector<std::size_t> lengths_;  // each text's length; before a list's texts, their number
  std::string scalars_;               // the numbers, enumerations and flags, as their bytes
  std::size_t count_ = 0;
};

// The pinned resources that `keep` accepts (all without it): the room made first, then the copy
// taken under the NodeState lock.
[[nodiscard]] ResourceListCopy copy_pinned_resources(bool (*keep)(const Resource&) = nullptr);

// The JSON text of the whole list kept in the state, while no change has come after it; none
// once the list has changed. The caller holds the NodeState lock.
[[nodiscard]] std::shared_ptr<const std::string> current_resources_text(const NodeState& node);
// Keeps a text written from the list as it stood at `revision` for the next reader, unless a
// newer one is kept already. The caller holds the NodeState lock.
void keep_resources_text(NodeState& node, std::uint64_t revision, std::shared_ptr<const std::string> text);

}  // namespace velk

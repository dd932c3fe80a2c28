#pragma once

// The pinned resources of a large state, built the same way by the benchmarks that need one.
#include <cstddef>
#include <string>

#include "core/records.h"

namespace velk {

// The i-th resource of a long list: many publishers, names and ids of ordinary length, a magnet
// link, three tags, 8 GiB. A benchmark sets the status and kind it needs on top.
inline Resource large_state_resource(std::size_t i) {
  Resource r;
  r.namespace_ = "publisher-" + std::to_string(i % 97);
  r.name = "resource-name-" + std::to_string(i);
  r.varnholt_id = "vid-" + std::to_string(i * 7919);
  r.torrent = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=" + r.name;
  r.tags = {"llm", "gguf", "text generation"};
  r.size = 1ull << 33;
  r.time_published = 1700000000000;
  return r;
}

}  // namespace velk

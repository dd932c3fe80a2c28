/*
 * Keeps each state in a function-local static, so concurrent first calls wait for one
 * construction.
 */
#include <libtorrent/torrent_handle.hpp>

#include "core/app_state.h"
#include "core/node_state.h"

namespace velk {

Guarded<AppState>& app_state() {
  static Guarded<AppState> state;
  return state;
}

Guarded<NodeState>& node_state() {
  static Guarded<NodeState> state;
  return state;
}

}  // namespace velk

#pragma once

#include <string>

#include "core/app_state.h"
#include "core/node_state.h"
#include "core/save_state.h"

namespace velk::testing_support {

// The text of save.sdb for the states as they are now, written under both locks as the saver
// takes them: what the file must hold after a pass.
inline std::string save_text_of_the_states() {
  std::string text;
  auto app = app_state().lock();
  auto node = node_state().lock();
  save_state_to_json(text, *app, *node);
  return text;
}

}  // namespace velk::testing_support

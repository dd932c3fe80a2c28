#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace velk {

inline constexpr std::size_t kBip39WordCount = 2048;

// The BIP-39 English word list in its standard order, which is alphabetical: a word's index is
// its 11-bit value in a phrase.
[[nodiscard]] const std::array<std::string_view, kBip39WordCount>& bip39_english();

}  // namespace velk

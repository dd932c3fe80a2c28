#pragma once

#include <cstdint>
#include <span>

namespace velk::app {

inline constexpr int kAppIconWidth = 32;
inline constexpr int kAppIconHeight = 32;

// The program's logo as straight RGBA, row by row from the top: a white "V" on a rounded square
// in deep indigo, transparent around the corners. Drawn once, on first use; safe from any thread.
[[nodiscard]] std::span<const std::uint8_t> app_icon_rgba();

}  // namespace velk::app

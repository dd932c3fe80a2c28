#include "app/app_icon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace velk::app {
namespace {

struct Point {
  double x;
  double y;
};

// The square fills the icon but for a one-pixel margin.
constexpr double kSquareMin = 1.0;
constexpr double kSquareMax = 31.0;
constexpr double kCornerRadius = 7.0;

// A flat-topped "V" with parallel edges on each arm, clockwise from its top left.
constexpr std::array<Point, 7> kLetterV = {{
    {7.0, 8.0},
    {11.6, 8.0},
    {16.0, 18.7},
    {20.4, 8.0},
    {25.0, 8.0},
    {18.2, 24.5},
    {13.8, 24.5},
}};

// The logo's orange, lighter at the top, as the pages show it.
constexpr std::array<double, 3> kTopColour = {255, 154, 46};
constexpr std::array<double, 3> kBottomColour = {196, 90, 0};
constexpr std::array<double, 3> kLetterColour = {255, 255, 255};

// Samples per pixel along each axis; 8x8 keeps the edges smooth at this size.
constexpr int kSamples = 8;

bool inside_rounded_square(Point p) {
  const double lo = kSquareMin + kCornerRadius;
  const double hi = kSquareMax - kCornerRadius;
  if (p.x < kSquareMin || p.x > kSquareMax || p.y < kSquareMin || p.y > kSquareMax) {
    return false;
  }
  const double cx = std::clamp(p.x, lo, hi);
  const double cy = std::clamp(p.y, lo, hi);
  return std::hypot(p.x - cx, p.y - cy) <= kCornerRadius;
}

// Even-odd rule, which is right for a simple polygon, convex or not.
bool inside_letter(Point p) {
  bool inside = false;
  for (std::size_t i = 0, j = kLetterV.size() - 1; i < kLetterV.size(); j = i++) {
    const Point a = kLetterV[i];
    const Point b = kLetterV[j];
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) {
      inside = !inside;
    }
  }
  return inside;
}

std::uint8_t to_byte(double value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
}

using Pixels = std::array<std::uint8_t, std::size_t{kAppIconWidth} * kAppIconHeight * 4>;

Pixels draw_icon() {
  Pixels pixels{};
  constexpr double kTotal = kSamples * kSamples;
  for (int y = 0; y < kAppIconHeight; ++y) {
    for (int x = 0; x < kAppIconWidth; ++x) {
      int in_square = 0;
      int in_letter = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Point p{x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples};
          if (inside_rounded_square(p)) {
            ++in_square;
            in_letter += inside_letter(p) ? 1 : 0;
          }
        }
      }
      const double t = (y + 0.5 - kSquareMin) / (kSquareMax - kSquareMin);
      // The letter's share is of the covered part, so edge pixels keep straight colour.
      const double letter = in_square == 0 ? 0.0 : in_letter / static_cast<double>(in_square);
      auto* out = &pixels[(static_cast<std::size_t>(y) * kAppIconWidth + x) * 4];
      for (int c = 0; c < 3; ++c) {
        const double back = kTopColour[c] + (kBottomColour[c] - kTopColour[c]) * std::clamp(t, 0.0, 1.0);
        out[c] = to_byte(back + (kLetterColour[c] - back) * letter);
      }
      out[3] = to_byte(255.0 * in_square / kTotal);
    }
  }
  return pixels;
}

}  // namespace

std::span<const std::uint8_t> app_icon_rgba() {
  static const Pixels pixels = draw_icon();
  return pixels;
}

}  // namespace velk::app

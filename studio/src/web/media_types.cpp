/*
 * Maps a file name to a MIME type by isolating the text after its last dot, lowering it in a fixed
 * stack buffer and scanning a constant table for an exact match. Each early exit and a failed scan
 * give the same binary fallback.
 */
#include "web/media_types.h"

#include <array>
#include <utility>

namespace velk::web {
namespace {

using namespace std::literals;

constexpr auto kOctetStream = "application/octet-stream"sv;

// Extensions in lower case. JSON defines no charset parameter, so it gets none.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kByExtension{{
    {"css"sv, "text/css; charset=utf-8"sv},
    {"js"sv, "application/javascript; charset=utf-8"sv},
    {"mjs"sv, "application/javascript; charset=utf-8"sv},
    {"html"sv, "text/html; charset=utf-8"sv},
    {"htm"sv, "text/html; charset=utf-8"sv},
    {"json"sv, "application/json"sv},
    {"map"sv, "application/json"sv},
    {"svg"sv, "image/svg+xml"sv},
    {"png"sv, "image/png"sv},
    {"jpg"sv, "image/jpeg"sv},
    {"jpeg"sv, "image/jpeg"sv},
    {"gif"sv, "image/gif"sv},
    {"webp"sv, "image/webp"sv},
    {"ico"sv, "image/x-icon"sv},
    {"avif"sv, "image/avif"sv},
    {"ttf"sv, "font/ttf"sv},
    {"otf"sv, "font/otf"sv},
    {"woff"sv, "font/woff"sv},
    {"woff2"sv, "font/woff2"sv},
    {"txt"sv, "text/plain; charset=utf-8"sv},
    {"md"sv, "text/markdown; charset=utf-8"sv},
    {"wasm"sv, "application/wasm"sv},
    {"xml"sv, "text/xml; charset=utf-8"sv},
    {"pdf"sv, "application/pdf"sv},
    {"mp4"sv, "video/mp4"sv},
}};

// Sizes the buffer in content_type_for and must cover the longest key in the table, now "woff2"; a
// longer key would never match.
constexpr std::size_t kLongestExtension = 5;

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  // Folders go first, so a dot in one is not taken for an extension: "v1.css/readme" has none.
  const auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return kOctetStream;
  const auto extension = file_name.substr(dot + 1);
  // The length check also keeps the loop below inside `lower`.
  if (extension.empty() || extension.size() > kLongestExtension) return kOctetStream;

  std::array<char, kLongestExtension> lower{};
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The key views a local buffer, but the returned type views a literal and so outlives the call.
  const std::string_view key(lower.data(), extension.size());
  for (const auto& [known, type] : kByExtension) {
    if (known == key) return type;
  }
  return kOctetStream;
}

}  // namespace velk::web

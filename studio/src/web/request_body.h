#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velk::web {

// The most a body may hold, on the wire and after each content coding is undone.
inline constexpr std::size_t kBodyLimit = 262144;

// Why a body was refused: 413 (too large), 415 (a content coding we do not decode) or 400 (corrupt
// coded data, an unknown charset, or bytes that are not text in their charset).
struct BodyRefusal {
  unsigned status = 400;
  std::string reason;
};

// Turns the raw bytes of a request body into UTF-8 text: undoes the codings that Content-Encoding
// lists (gzip, x-gzip, deflate, br, zstd, identity), then converts from the Content-Type's charset
// (UTF-8 when none is named). No stage may produce more than `limit` bytes; decoding stops as soon as
// one would. A UTF-8 byte-order mark is kept as text. Safe to call from any thread.
[[nodiscard]] Result<std::string, BodyRefusal> decode_request_body(
    std::string_view raw, std::optional<std::string_view> content_encoding,
    std::optional<std::string_view> content_type, std::size_t limit = kBodyLimit);

}  // namespace velk::web

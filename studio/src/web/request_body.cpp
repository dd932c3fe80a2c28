#include "web/request_body.h"

#include <brotli/decode.h>
#include <iconv.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/text.h"
#include "web/http_types.h"

namespace velk::web {
namespace {

using namespace std::string_view_literals;

using Decoded = Result<std::string, BodyRefusal>;

// Each decoder call writes at most this much before its output is handed on.
constexpr std::size_t kChunk = 16384;

// More layers than any real client sends; each layer costs up to a full decode of the limit.
constexpr std::size_t kMaxCodings = 4;

// RFC 9659: a zstd content coding never needs a window above 8 MiB (libzstd would allow 128 MiB).
constexpr int kZstdWindowLogMax = 23;

Failure<BodyRefusal> refuse(unsigned status, std::string reason) {
  return {BodyRefusal{status, std::move(reason)}};
}

Failure<BodyRefusal> too_large(std::size_t limit) {
  return refuse(413, "request body is larger than " + std::to_string(limit) + " bytes");
}

Failure<BodyRefusal> corrupt(std::string_view coding) {
  return refuse(400, "request body is not valid " + std::string(coding) + " data");
}

[[nodiscard]] std::string_view trim_ows(std::string_view text) {
  const auto is_ows = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

// Decoded output that stops at the limit and never reserves more memory than the limit.
class CappedText {
 public:
  explicit CappedText(std::size_t limit) : limit_(limit) {}

  // How much the next decoder call may write: one byte beyond what still fits, so an overflow shows
  // without decoding further.
  [[nodiscard]] std::size_t room() const {
    const std::size_t left = limit_ - text_.size();
    return left < kChunk ? left + 1 : kChunk;
  }

  // False once the text would pass the limit; nothing is kept then.
  [[nodiscard]] bool append(const void* data, std::size_t size) {
    if (size > limit_ - text_.size()) return false;
    const std::size_t needed = text_.size() + size;
    if (needed > text_.capacity()) {
      // std::string's own growth may double past the limit; reserve exactly instead.
      std::string bigger;
      bigger.reserve(std::min(limit_, std::max(needed, 2 * text_.capacity())));
      bigger.append(text_);
      text_.swap(bigger);
    }
    text_.append(static_cast<const char*>(data), size);
    return true;
  }

  [[nodiscard]] std::string take() && { return std::move(text_); }

 private:
  std::size_t limit_;
  std::string text_;
};

// ---- Content codings ----

enum class Coding { gzip, deflate, brotli, zstd };

[[nodiscard]] Result<std::vector<Coding>, BodyRefusal> parse_codings(std::string_view header) {
  std::vector<Coding> codings;
  while (true) {
    const auto comma = header.find(',');
    const auto token = trim_ows(header.substr(0, comma));
    if (token.empty() || equals_ignoring_case(token, "identity"sv)) {
      // Empty list elements are allowed and mean nothing; identity changes nothing.
    } else if (equals_ignoring_case(token, "gzip"sv) || equals_ignoring_case(token, "x-gzip"sv)) {
      codings.push_back(Coding::gzip);
    } else if (equals_ignoring_case(token, "deflate"sv)) {
      codings.push_back(Coding::deflate);
    } else if (equals_ignoring_case(token, "br"sv)) {
      codings.push_back(Coding::brotli);
    } else if (equals_ignoring_case(token, "zstd"sv)) {
      codings.push_back(Coding::zstd);
    } else {
      return refuse(415, "unsupported content coding \"" + std::string(token) + "\"");
    }
    if (codings.size() > kMaxCodings) {
      return refuse(415, "more than " + std::to_string(kMaxCodings) + " content codings");
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return codings;
}

class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }

  [[nodiscard]] bool init(int window_bits) {
    ready_ = inflateInit2(&stream_, window_bits) == Z_OK;
    return ready_;
  }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// RFC 9110's deflate is the zlib format, but some clients send bare deflate data; the two-byte zlib
// header (method 8, window at most 32 KiB, check bits) tells them apart.
[[nodiscard]] bool has_zlib_header(std::string_view data) {
  if (data.size() < 2) return false;
  const auto cmf = static_cast<unsigned char>(data[0]);
  const auto flg = static_cast<unsigned char>(data[1]);
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

[[nodiscard]] Decoded inflate_body(std::string_view input, Coding coding, std::size_t limit) {
  const bool gzip = coding == Coding::gzip;
  const auto name = gzip ? "gzip"sv : "deflate"sv;
  const int window_bits = gzip ? 16 + MAX_WBITS : has_zlib_header(input) ? MAX_WBITS : -MAX_WBITS;

  Inflater inflater;
  if (!inflater.init(window_bits)) return corrupt(name);
  z_stream& zs = inflater.stream();
  // zlib never writes through next_in; its type is just not const.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());

  CappedText out(limit);
  std::array<Bytef, kChunk> chunk;
  while (true) {
    const std::size_t room = out.room();
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (!out.append(chunk.data(), room - zs.avail_out)) return too_large(limit);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return std::move(out).take();
      // A gzip body may hold several members one after another; anything else after the end is junk.
      if (!gzip || inflateReset(&zs) != Z_OK) return corrupt(name);
    } else if (rc != Z_OK) {
      // Z_BUF_ERROR here means the input ran out before the stream ended.
      return corrupt(name);
    }
  }
}

struct BrotliDecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The brotli decoder fills its ring buffer before it hands out any output, and that buffer grows with
// what the stream announces, up to a 16 MiB window: a bomb would cost 16 MiB however small the limit.
// The ring buffer is the smallest power of two that holds the output so far plus the current
// meta-block, so data within the limit never needs more than twice the limit. Its other allocations
// are Huffman tables, the largest group 256 trees of 1080 four-byte entries (about 1.1 MiB).
constexpr std::size_t kBrotliLargestTableGroup = 1280 * 1024;

struct BrotliBudget {
  std::size_t largest = 0;
  bool refused = false;
};

void* brotli_allocate(void* opaque, std::size_t size) {
  auto* budget = static_cast<BrotliBudget*>(opaque);
  if (size > budget->largest) {
    budget->refused = true;
    return nullptr;
  }
  return std::malloc(size);
}

void brotli_free(void* /*opaque*/, void* address) { std::free(address); }

[[nodiscard]] Decoded unbrotli_body(std::string_view input, std::size_t limit) {
  BrotliBudget budget{std::max(kBrotliLargestTableGroup, 2 * limit + 4096)};
  const std::unique_ptr<BrotliDecoderState, BrotliDecoderDeleter> state(
      BrotliDecoderCreateInstance(brotli_allocate, brotli_free, &budget));
  if (!state) return corrupt("br");

  std::size_t available_in = input.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  CappedText out(limit);
  std::array<std::uint8_t, kChunk> chunk;
  while (true) {
    const std::size_t room = out.room();
    std::size_t available_out = room;
    std::uint8_t* next_out = chunk.data();
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    if (!out.append(chunk.data(), room - available_out)) return too_large(limit);
    switch (result) {
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in == 0) return std::move(out).take();
        return corrupt("br");
      default:  // an error, or the input ended inside the stream
        if (budget.refused) return too_large(limit);
        return corrupt("br");
    }
  }
}

struct ZstdDecoderDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

[[nodiscard]] Decoded unzstd_body(std::string_view input, std::size_t limit) {
  const std::unique_ptr<ZSTD_DCtx, ZstdDecoderDeleter> context(ZSTD_createDCtx());
  if (!context || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
    return corrupt("zstd");
  }

  ZSTD_inBuffer in{input.data(), input.size(), 0};
  CappedText out(limit);
  std::array<char, kChunk> chunk;
  while (true) {
    ZSTD_outBuffer piece{chunk.data(), out.room(), 0};
    const std::size_t hint = ZSTD_decompressStream(context.get(), &piece, &in);
    if (ZSTD_isError(hint)) return corrupt("zstd");
    if (!out.append(chunk.data(), piece.pos)) return too_large(limit);
    if (in.pos < in.size) continue;  // further frames may follow one another
    // 0: the last frame is complete and flushed. Otherwise, room left over means it wants more input.
    if (hint == 0) return std::move(out).take();
    if (piece.pos < piece.size) return corrupt("zstd");
  }
}

[[nodiscard]] Decoded undo_coding(Coding coding, std::string_view input, std::size_t limit) {
  switch (coding) {
    case Coding::gzip:
    case Coding::deflate:
      return inflate_body(input, coding, limit);
    case Coding::brotli:
      return unbrotli_body(input, limit);
    case Coding::zstd:
      return unzstd_body(input, limit);
  }
  return corrupt("coded");
}

// ---- Charsets ----

[[nodiscard]] bool is_token(std::string_view text) {
  constexpr auto kSymbols = "!#$%&'*+-.^_`|~"sv;
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// The charset parameter of a Content-Type, unquoted; nullopt when there is none.
[[nodiscard]] std::optional<std::string> charset_parameter(std::string_view content_type) {
  auto rest = content_type.substr(std::min(content_type.find(';'), content_type.size()));
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ';'
    const auto name_end = std::min(rest.find_first_of(";="sv), rest.size());
    const auto name = trim_ows(rest.substr(0, name_end));
    rest.remove_prefix(name_end);
    std::string value;
    if (!rest.empty() && rest.front() == '=') {
      rest.remove_prefix(1);
      rest = trim_ows(rest);
      if (!rest.empty() && rest.front() == '"') {
        // A quoted string may hold ';' and backslash escapes.
        std::size_t i = 1;
        for (; i < rest.size() && rest[i] != '"'; ++i) {
          if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
          value += rest[i];
        }
        rest.remove_prefix(std::min(i + 1, rest.size()));
        rest.remove_prefix(std::min(rest.find(';'), rest.size()));
      } else {
        const auto value_end = std::min(rest.find(';'), rest.size());
        value = trim_ows(rest.substr(0, value_end));
        rest.remove_prefix(value_end);
      }
    }
    if (equals_ignoring_case(name, "charset"sv)) return value;
  }
  return std::nullopt;
}

struct IconvCloser {
  void operator()(iconv_t descriptor) const { iconv_close(descriptor); }
};
using IconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

[[nodiscard]] Decoded to_utf8(std::string bytes, std::optional<std::string> charset) {
  if (!charset || equals_ignoring_case(*charset, "utf-8"sv) || equals_ignoring_case(*charset, "utf8"sv)) {
    if (!is_valid_utf8(bytes)) return refuse(400, "request body is not valid UTF-8 text");
    return bytes;
  }
  // Only a plain name: iconv would read "//IGNORE" or "//TRANSLIT" as orders to hide bad bytes.
  if (!is_token(*charset)) return refuse(400, "unknown charset \"" + *charset + "\"");
  const iconv_t descriptor = iconv_open("UTF-8", charset->c_str());
  if (descriptor == reinterpret_cast<iconv_t>(-1)) return refuse(400, "unknown charset \"" + *charset + "\"");
  const IconvHandle converter(descriptor);
  const auto not_text = [&] { return refuse(400, "request body is not valid " + *charset + " text"); };

  std::string text(bytes.size() * 2 + 16, '\0');
  char* in = bytes.data();
  std::size_t in_left = bytes.size();
  std::size_t written = 0;
  // The second pass, with no input, ends any shift state the charset keeps.
  for (bool flushing = false;;) {
    char* out = text.data() + written;
    std::size_t out_left = text.size() - written;
    const std::size_t rc =
        flushing ? iconv(converter.get(), nullptr, nullptr, &out, &out_left)
                 : iconv(converter.get(), &in, &in_left, &out, &out_left);
    written = static_cast<std::size_t>(out - text.data());
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno != E2BIG) return not_text();  // EILSEQ: a bad sequence; EINVAL: cut off at the end
      text.resize(text.size() * 2);
      continue;
    }
    if (flushing) break;
    flushing = true;
  }
  text.resize(written);
  if (!is_valid_utf8(text)) return not_text();
  return text;
}

}  // namespace

Result<std::string, BodyRefusal> decode_request_body(std::string_view raw,
                                                     std::optional<std::string_view> content_encoding,
                                                     std::optional<std::string_view> content_type,
                                                     std::size_t limit) {
  if (raw.size() > limit) return too_large(limit);

  std::vector<Coding> codings;
  if (content_encoding) {
    auto parsed = parse_codings(*content_encoding);
    if (!parsed) return Failure<BodyRefusal>{parsed.error()};
    codings = std::move(*parsed);
  }

  // Codings are listed in the order they were applied; undo the last one first.
  std::string decoded;
  std::string_view bytes = raw;
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    auto stage = undo_coding(*coding, bytes, limit);
    if (!stage) return stage;
    decoded = std::move(*stage);
    bytes = decoded;
  }

  return to_utf8(codings.empty() ? std::string(raw) : std::move(decoded),
                 content_type ? charset_parameter(*content_type) : std::nullopt);
}

}  // namespace velk::web

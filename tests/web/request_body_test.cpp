#include "web/request_body.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "support/brotli_stream.h"

namespace velk::web {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// ---- Encoders: the same libraries, driven from the compressing side ----

std::string zlib_encode(std::string_view text, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string gzip_encode(std::string_view text) { return zlib_encode(text, 16 + MAX_WBITS); }
std::string zlib_format_encode(std::string_view text) { return zlib_encode(text, MAX_WBITS); }
std::string raw_deflate_encode(std::string_view text) { return zlib_encode(text, -MAX_WBITS); }

std::string brotli_encode(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Brotli from the streaming encoder, fed in pieces so it never learns the size, with the window given.
std::string brotli_stream_encode(std::string_view text, int window_bits) {
  testing_support::BrotliStream encoder(5, window_bits);
  for (std::size_t done = 0; done < text.size(); done += 4096) encoder.feed(text.substr(done, 4096));
  return encoder.finish();
}

std::string zstd_encode(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// A zstd frame made by the streaming encoder with the size left unknown, so the frame header carries
// the window it was compressed with instead of the content size.
std::string zstd_stream_encode(std::string_view text, int window_log) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log);
  std::string out;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  for (ZSTD_EndDirective mode : {ZSTD_e_flush, ZSTD_e_end}) {
    std::size_t left = 0;
    do {
      ZSTD_outBuffer piece{buffer.data(), buffer.size(), 0};
      left = ZSTD_compressStream2(cctx.get(), &piece, &in, mode);
      EXPECT_FALSE(ZSTD_isError(left));
      out.append(buffer.data(), piece.pos);
    } while (left != 0 && !ZSTD_isError(left));
  }
  return out;
}

// A text that compresses, with multibyte characters, of exactly `size` bytes.
std::string sample_text(std::size_t size) {
  std::string text;
  for (unsigned i = 0; text.size() < size; ++i) text += "Grüße, node " + std::to_string(i * 7919 % 1000) + " — ";
  text.resize(size);
  while (!is_valid_utf8(text)) text.pop_back();  // a character cut in two
  text.resize(size, 'x');
  return text;
}

void expect_text(const Result<std::string, BodyRefusal>& result, std::string_view expected) {
  ASSERT_TRUE(result.ok()) << result.error().status << " " << result.error().reason;
  EXPECT_EQ(*result, expected);
}

void expect_refused(const Result<std::string, BodyRefusal>& result, unsigned status) {
  ASSERT_FALSE(result.ok()) << "decoded to " << result.value().size() << " bytes";
  EXPECT_EQ(result.error().status, status) << result.error().reason;
  EXPECT_FALSE(result.error().reason.empty());
}

// ---- Content codings ----

struct CodingCase {
  const char* header;
  std::function<std::string(std::string_view)> encode;
};

const std::vector<CodingCase>& single_codings() {
  static const std::vector<CodingCase> cases = {
      {"gzip", gzip_encode},
      {"x-gzip", gzip_encode},
      {"GZip", gzip_encode},
      {"deflate", zlib_format_encode},
      {"deflate", raw_deflate_encode},  // bare deflate data, as some clients send it
      {"br", brotli_encode},
      {"zstd", zstd_encode},
      {" ZSTD ", zstd_encode},
      {"identity", [](std::string_view text) { return std::string(text); }},
      {"", [](std::string_view text) { return std::string(text); }},
      {"identity, br", brotli_encode},
      {" , gzip,", gzip_encode},  // empty list elements mean nothing
  };
  return cases;
}

TEST(RequestBodyCodings, EachCodingRoundTrips) {
  const std::string text = sample_text(20000);
  for (const auto& c : single_codings()) {
    SCOPED_TRACE(c.header);
    const std::string coded = c.encode(text);
    expect_text(decode_request_body(coded, c.header, std::nullopt), text);
  }
}

TEST(RequestBodyCodings, StackedCodingsAreUndoneLastFirst) {
  const std::string text = sample_text(5000);
  const std::string gzip_then_br = brotli_encode(gzip_encode(text));
  expect_text(decode_request_body(gzip_then_br, "gzip, br"sv, std::nullopt), text);
  expect_refused(decode_request_body(gzip_then_br, "br, gzip"sv, std::nullopt), 400);

  const std::string three = gzip_encode(zstd_encode(raw_deflate_encode(text)));
  expect_text(decode_request_body(three, "deflate,zstd ,  gzip"sv, std::nullopt), text);
}

TEST(RequestBodyCodings, GzipMembersAndZstdFramesFollowOneAnother) {
  expect_text(decode_request_body(gzip_encode("first ") + gzip_encode("second"), "gzip"sv, std::nullopt),
              "first second");
  expect_text(decode_request_body(zstd_encode("first ") + zstd_encode("") + zstd_encode("second"), "zstd"sv,
                                  std::nullopt),
              "first second");
}

TEST(RequestBodyCodings, UnknownCodingIs415) {
  const std::string coded = gzip_encode("{}");
  for (auto header : {"compress"sv, "x-compress"sv, "gzip, lz4"sv, "gzip;q=1"sv, "*"sv, "gzip br"sv,
                      "gzip, gzip, gzip, gzip, gzip"sv}) {
    SCOPED_TRACE(header);
    expect_refused(decode_request_body(coded, header, std::nullopt), 415);
  }
}

TEST(RequestBodyCodings, CorruptOrTruncatedDataIs400) {
  const std::string text = sample_text(3000);
  const auto cut = [](std::string s, std::size_t n) { return s.substr(0, s.size() - n); };
  const auto flip = [](std::string s) {
    s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x55);
    return s;
  };
  std::string bad_adler = zlib_format_encode(text);
  bad_adler.back() = static_cast<char>(bad_adler.back() ^ 1);
  std::string bad_crc = gzip_encode(text);
  bad_crc[bad_crc.size() - 5] = static_cast<char>(bad_crc[bad_crc.size() - 5] ^ 1);

  const struct {
    const char* name;
    const char* header;
    std::string raw;
  } cases[] = {
      {"gzip truncated in the trailer", "gzip", cut(gzip_encode(text), 2)},
      {"gzip truncated in the data", "gzip", cut(gzip_encode(text), 100)},
      {"gzip flipped byte", "gzip", flip(gzip_encode(text))},
      {"gzip bad checksum", "gzip", bad_crc},
      {"gzip trailing junk", "gzip", gzip_encode(text) + "junk"},
      {"gzip of nothing at all", "gzip", ""},
      {"plain text said to be gzip", "gzip", text},
      {"deflate truncated", "deflate", cut(zlib_format_encode(text), 10)},
      {"deflate bad adler", "deflate", bad_adler},
      {"bare deflate truncated", "deflate", cut(raw_deflate_encode(text), 10)},
      {"deflate trailing junk", "deflate", zlib_format_encode(text) + "x"},
      {"deflate of nothing", "deflate", ""},
      {"br truncated", "br", cut(brotli_encode(text), 10)},
      {"br flipped byte", "br", flip(brotli_encode(text))},
      {"br trailing junk", "br", brotli_encode(text) + "x"},
      {"br of nothing", "br", ""},
      {"zstd truncated", "zstd", cut(zstd_encode(text), 10)},
      {"zstd trailing junk", "zstd", zstd_encode(text) + "junk"},
      {"zstd of nothing", "zstd", ""},
      {"plain text said to be zstd", "zstd", text},
      {"a layer not undone", "gzip", gzip_encode(gzip_encode(text))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(decode_request_body(c.raw, c.header, std::nullopt), 400);
  }
}

TEST(RequestBodyCodings, ZstdWindowIsHeldTo8MiB) {
  const std::string text = sample_text(1000);
  for (const int window_log : {23, 24}) {
    SCOPED_TRACE(window_log);
    const std::string frame = zstd_stream_encode(text, window_log);
    // The frame must ask for the window under test: no single-segment flag (bit 5 of the descriptor
    // after the magic number), then a window descriptor of exponent window_log - 10 and no mantissa.
    ASSERT_GE(frame.size(), 6u);
    ASSERT_EQ(static_cast<unsigned char>(frame[4]) & 0x20, 0);
    ASSERT_EQ(static_cast<unsigned char>(frame[5]), (window_log - 10) << 3);
    const auto result = decode_request_body(frame, "zstd"sv, std::nullopt);
    if (window_log <= 23) {
      expect_text(result, text);
    } else {
      expect_refused(result, 400);
    }
  }
}

// ---- The limit ----

TEST(RequestBodyLimit, ExactlyTheLimitPassesAndOneMoreByteIsRefused) {
  static_assert(kBodyLimit == 262144);
  const std::string at_limit = sample_text(kBodyLimit);
  const std::string over_limit = sample_text(kBodyLimit + 1);
  ASSERT_EQ(at_limit.size(), kBodyLimit);
  ASSERT_EQ(over_limit.size(), kBodyLimit + 1);

  expect_text(decode_request_body(at_limit, std::nullopt, std::nullopt), at_limit);
  expect_refused(decode_request_body(over_limit, std::nullopt, std::nullopt), 413);
  // The size on the wire is checked before anything else.
  expect_refused(decode_request_body(over_limit, "lz4"sv, "text/plain; charset=klingon"sv), 413);

  for (const auto& c : single_codings()) {
    SCOPED_TRACE(c.header);
    const std::string coded_at = c.encode(at_limit);
    const std::string coded_over = c.encode(over_limit);
    if (coded_over.size() > kBodyLimit) continue;  // identity: covered above
    expect_text(decode_request_body(coded_at, c.header, std::nullopt), at_limit);
    expect_refused(decode_request_body(coded_over, c.header, std::nullopt), 413);
  }
}

TEST(RequestBodyLimit, BrotliWithTheLargestWindowStillDecodesAtTheLimit) {
  // The decoder's memory is held to what data within the limit needs, whatever window the stream
  // announces; a stream that fits must not be refused for its window.
  const std::string at_limit = sample_text(kBodyLimit);
  const std::string coded = brotli_stream_encode(at_limit, BROTLI_MAX_WINDOW_BITS);
  // The stream header's first four bits, 1 then 111, announce a window of 2^(17 + 7) bytes.
  ASSERT_EQ(static_cast<unsigned char>(coded[0]) & 0x0F, 0x0F) << "the stream must announce a 16 MiB window";
  expect_text(decode_request_body(coded, "br"sv, std::nullopt), at_limit);
  expect_refused(decode_request_body(brotli_stream_encode(sample_text(kBodyLimit + 1), BROTLI_MAX_WINDOW_BITS),
                                     "br"sv, std::nullopt),
                 413);
}

TEST(RequestBodyLimit, TheLimitArgumentIsHonoured) {
  const std::string at(16, 'z');
  const std::string over(17, 'z');
  expect_text(decode_request_body(at, std::nullopt, std::nullopt, 16), at);
  expect_refused(decode_request_body(over, std::nullopt, std::nullopt, 16), 413);
  for (const auto& c : single_codings()) {
    SCOPED_TRACE(c.header);
    const std::string coded_over = c.encode(over);
    if (coded_over.size() > 16) continue;
    expect_text(decode_request_body(c.encode(at), c.header, std::nullopt, 16), at);
    expect_refused(decode_request_body(coded_over, c.header, std::nullopt, 16), 413);
  }
}

TEST(RequestBodyLimit, CharsetConversionMayGrowTheTextPastTheLimit) {
  // The limit is on the body's bytes; Latin-1 doubles in UTF-8, and that is still the same body.
  const std::string latin1(kBodyLimit, '\xE9');
  const auto result = decode_request_body(latin1, std::nullopt, "text/plain; charset=iso-8859-1"sv);
  ASSERT_TRUE(result.ok()) << result.error().reason;
  EXPECT_EQ(result->size(), 2 * kBodyLimit);
  EXPECT_EQ(result->substr(0, 4), "\xC3\xA9\xC3\xA9");
}

// ---- Bombs ----

// Raw deflate data for `mebibytes` MiB of zeros. Each MiB is compressed once and ended with a full
// flush, which leaves it byte-aligned and independent of what came before, so it can be repeated:
// compressing a gigabyte for real takes seconds.
struct ZeroDeflate {
  std::string data;
  uLong crc = 0;
  uLong adler = 1;
  std::size_t size = 0;
};
ZeroDeflate zero_deflate(std::size_t mebibytes) {
  const std::string zeros(kMiB, '\0');
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string buffer(2 * deflateBound(&zs, kMiB), '\0');
  const auto run = [&](std::string_view in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    deflate(&zs, flush);
    EXPECT_EQ(zs.avail_in, 0u);
    return buffer.substr(0, buffer.size() - zs.avail_out);
  };
  const std::string segment = run(zeros, Z_FULL_FLUSH);
  const std::string end = run({}, Z_FINISH);
  deflateEnd(&zs);

  ZeroDeflate bomb;
  const uLong segment_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kMiB);
  const uLong segment_adler = adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), kMiB);
  for (std::size_t i = 0; i < mebibytes; ++i) {
    bomb.data += segment;
    bomb.crc = crc32_combine(bomb.crc, segment_crc, kMiB);
    bomb.adler = adler32_combine(bomb.adler, segment_adler, kMiB);
  }
  bomb.data += end;
  bomb.size = mebibytes * kMiB;
  return bomb;
}

std::string little_endian32(uLong value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}
std::string big_endian32(uLong value) {
  std::string out;
  for (int i = 3; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string as_gzip(const ZeroDeflate& bomb) {
  return "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"s + bomb.data + little_endian32(bomb.crc) +
         little_endian32(bomb.size & 0xFFFFFFFFu);
}
std::string as_zlib(const ZeroDeflate& bomb) { return "\x78\xda"s + bomb.data + big_endian32(bomb.adler); }

// Feeds `total` zeros through a streaming encoder one MiB at a time.
std::string brotli_zero_bomb(std::size_t total) {
  const std::string zeros(kMiB, '\0');
  testing_support::BrotliStream encoder(1);
  for (std::size_t done = 0; done < total; done += kMiB) encoder.feed(zeros);
  return encoder.finish();
}

std::string zstd_zero_bomb(std::size_t total) {
  const std::string zeros(kMiB, '\0');
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3);
  std::string out;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  for (std::size_t done = 0; done <= total; done += kMiB) {
    const bool last = done == total;
    ZSTD_inBuffer in{zeros.data(), last ? 0 : kMiB, 0};
    std::size_t left = 0;
    do {
      ZSTD_outBuffer piece{buffer.data(), buffer.size(), 0};
      left = ZSTD_compressStream2(cctx.get(), &piece, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      EXPECT_FALSE(ZSTD_isError(left));
      out.append(buffer.data(), piece.pos);
    } while (in.pos < in.size || (last && left != 0 && !ZSTD_isError(left)));
  }
  return out;
}

// The kernel's high-water mark of this process's resident memory, in bytes.
std::optional<std::size_t> resident_peak() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

// Hands freed heap pages back first, so that what the decoder takes shows as growth rather than
// reuse; then lowers the high-water mark to what is resident now (Linux 4.0 and later).
bool reset_resident_peak() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(RequestBodyBombs, EveryCodingStopsAtTheLimitQuicklyAndSmall) {
  // One deflate layer expands at most about 1032 times, so under the limit it holds about 250 MiB;
  // a gigabyte needs two layers.
  const ZeroDeflate deflate_250 = zero_deflate(250);
  const ZeroDeflate deflate_1g = zero_deflate(1024);
  // Resident memory a decode may add: the text held at the limit (briefly with the half-size copy it
  // grew from) and the decoder's own state: zlib's 32 KiB window, zstd's window as far as it has
  // been written, brotli's ring buffer, which is filled before anything comes out (up to 1 MiB).
  constexpr std::size_t kInflateBound = 3 * kBodyLimit;
  constexpr std::size_t kZstdBound = 5 * kBodyLimit;
  constexpr std::size_t kBrotliBound = 9 * kBodyLimit;
  const struct {
    const char* header;
    std::size_t expands_to;
    std::string raw;
    std::size_t resident_bound;
  } bombs[] = {
      {"gzip", deflate_250.size, as_gzip(deflate_250), kInflateBound},
      {"deflate", deflate_250.size, as_zlib(deflate_250), kInflateBound},
      {"deflate", deflate_250.size, deflate_250.data, kInflateBound},
      {"gzip, gzip", deflate_1g.size, gzip_encode(as_gzip(deflate_1g)), kInflateBound},
      {"deflate, br", deflate_1g.size, brotli_encode(as_zlib(deflate_1g)), kBrotliBound},
      {"br", 1024 * kMiB, brotli_zero_bomb(1024 * kMiB), kBrotliBound},
      {"zstd", 1024 * kMiB, zstd_zero_bomb(1024 * kMiB), kZstdBound},
  };

  // The hand-assembled deflate bombs are well-formed: a small one decodes whole under a larger limit.
  const ZeroDeflate small = zero_deflate(3);
  for (const auto& [header, raw] : {std::pair{"gzip", as_gzip(small)}, std::pair{"deflate", as_zlib(small)},
                                    std::pair{"deflate", small.data}}) {
    const auto whole = decode_request_body(raw, header, std::nullopt, 4 * kMiB);
    ASSERT_TRUE(whole.ok()) << header << ": " << whole.error().reason;
    ASSERT_EQ(*whole, std::string(3 * kMiB, '\0'));
  }

#if defined(__SANITIZE_ADDRESS__)
  const bool can_measure = false;  // freed memory stays resident in the sanitizer's quarantine
#else
  const bool can_measure = reset_resident_peak() && resident_peak().has_value();
#endif
  for (const auto& bomb : bombs) {
    SCOPED_TRACE(bomb.header);
    ASSERT_LE(bomb.raw.size(), kBodyLimit) << "a bomb must pass the size check on the wire";
    ASSERT_GE(bomb.expands_to, 250 * kMiB);

    if (can_measure) reset_resident_peak();
    const auto before = resident_peak();
    const auto start = thread_cpu_time();
    const auto result = decode_request_body(bomb.raw, bomb.header, std::nullopt);
    const auto elapsed = thread_cpu_time() - start;
    const auto after = resident_peak();

    expect_refused(result, 413);
    RecordProperty(std::string("decode_microseconds_") + bomb.header,
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    // Decoding the whole bomb takes a quarter of a second of CPU or more; stopping at the limit, a
    // millisecond. CPU time, not the clock, so a busy machine does not make it fail.
    EXPECT_LT(elapsed, std::chrono::milliseconds(100));
    if (can_measure) {
      const std::size_t growth = *after - *before;
      RecordProperty(std::string("peak_growth_bytes_") + bomb.header, std::to_string(growth));
      EXPECT_LT(growth, bomb.resident_bound);
    }
  }
}

// ---- Charsets ----

TEST(RequestBodyCharsets, DecodesByTheContentTypeCharset) {
  const std::string hello = "h\xC3\xA9llo \xE2\x82\xAC";  // "héllo €" in UTF-8
  const struct {
    std::optional<std::string_view> content_type;
    std::string raw;
    std::string expected;
  } cases[] = {
      {std::nullopt, hello, hello},
      {"text/plain", hello, hello},
      {"application/json; charset=utf-8", hello, hello},
      {"application/json;charset=\"UTF-8\"", hello, hello},
      {"text/plain; CHARSET=Utf8", hello, hello},
      {"image/png", hello, hello},  // the media type itself is not looked at
      {"text/plain; charset=iso-8859-1", "h\xE9llo", "h\xC3\xA9llo"},
      {"text/plain; charset=\"ISO-8859-1\"", "h\xE9llo", "h\xC3\xA9llo"},
      {"text/plain; charset=windows-1252", "h\xE9llo \x80", hello},
      {"text/plain; charset=utf-16le", "h\0\xE9\0l\0l\0o\0 \0\xAC\x20"s, hello},
      {"text/plain;format=flowed;  charset = latin1 ", "\xE9", "\xC3\xA9"},
      {"multipart/form-data; boundary=\"a;charset=klingon\"; charset=iso-8859-1", "\xE9", "\xC3\xA9"},
      {"text/plain; charset=\"iso\\-8859-1\"", "\xE9", "\xC3\xA9"},  // a quoted-pair
      {std::nullopt, "\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},          // the byte-order mark stays
      {"text/plain; charset=utf-16le", "\xFF\xFE{\0}\0"s, "\xEF\xBB\xBF{}"},
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(no Content-Type)"));
    expect_text(decode_request_body(c.raw, std::nullopt, c.content_type), c.expected);
  }
}

TEST(RequestBodyCharsets, UnknownCharsetOrInvalidTextIs400) {
  const struct {
    std::optional<std::string_view> content_type;
    std::string raw;
  } cases[] = {
      {"text/plain; charset=klingon", "qapla'"},
      {"text/plain; charset=", "x"},
      {"text/plain; charset", "x"},
      {"text/plain; charset=\"\"", "x"},
      // A name with iconv's suffixes would make it drop or replace bad bytes instead of failing.
      {"text/plain; charset=\"iso-8859-1//TRANSLIT\"", "x"},
      {"text/plain; charset=\"utf-16le//IGNORE\"", "x\0"s},
      {std::nullopt, "\xC3\x28"},                            // a broken two-byte sequence
      {std::nullopt, "ok \xED\xA0\x80"},                     // an encoded surrogate
      {std::nullopt, "\xC0\xAF"},                            // overlong
      {"application/json; charset=utf-8", "\xF4\x90\x80\x80"},  // above U+10FFFF
      {std::nullopt, "h\xE9llo"},                            // Latin-1 sent without saying so
      {"text/plain; charset=us-ascii", "caf\xE9"},
      {"text/plain; charset=windows-1252", "\x81"},          // unassigned in Windows-1252
      {"text/plain; charset=utf-16le", "h\0e"s},             // cut off inside a character
      {"text/plain; charset=utf-16le", "\x00\xD8!\0"s},       // a lone surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw) + " as " + std::string(c.content_type.value_or("(none)")));
    expect_refused(decode_request_body(c.raw, std::nullopt, c.content_type), 400);
  }
}

TEST(RequestBodyCharsets, CodingIsUndoneBeforeTheCharset) {
  expect_text(decode_request_body(zstd_encode("caf\xE9"), "zstd"sv, "text/plain; charset=ISO-8859-1"sv),
              "caf\xC3\xA9");
  expect_refused(decode_request_body(gzip_encode("caf\xE9"), "gzip"sv, std::nullopt), 400);
}

// ---- Threads ----

TEST(RequestBody, ManyThreadsAtOnceGetTheirOwnAnswers) {
  const std::string text = sample_text(4000);
  std::string latin1;
  for (int i = 0; i < 4000; ++i) latin1 += static_cast<char>(0xC0 + i % 64);
  const std::string latin1_gzip = gzip_encode(latin1);
  const auto expected_latin1 = decode_request_body(latin1, std::nullopt, "text/plain; charset=latin1"sv);
  ASSERT_TRUE(expected_latin1.ok());
  const std::string text_br = brotli_encode(text);
  const std::string text_zstd = zstd_encode(text);

  std::vector<int> failures(8, 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const auto a = decode_request_body(latin1_gzip, "gzip"sv, "text/plain; charset=ISO-8859-1"sv);
          const auto b = decode_request_body(text_br, "br"sv, std::nullopt);
          const auto c = decode_request_body(text_zstd, "zstd"sv, "text/plain; charset=utf-8"sv);
          const auto d = decode_request_body(text_zstd, "zstd"sv, "text/plain; charset=klingon"sv);
          if (!a.ok() || *a != *expected_latin1 || !b.ok() || *b != text || !c.ok() || *c != text || d.ok()) {
            ++failures[t];
          }
        }
      });
    }
  }
  for (const int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace velk::web

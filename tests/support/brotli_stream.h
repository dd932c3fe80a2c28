/*
 * Compresses text with Brotli's streaming encoder, for tests. feed() and finish() both go through
 * run(), which hands the encoder its input and appends what it produces to out_. Settings are made
 * in the constructor, ahead of all input; then come the feed() calls and one finish(), which moves
 * the result out.
 */
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::testing_support {

// Brotli from the streaming encoder, fed piece by piece so that it never learns the size; the
// window is the encoder's default unless given.
class BrotliStream {
 public:
  explicit BrotliStream(int quality, std::optional<int> window_bits = std::nullopt) {
    BrotliEncoderSetParameter(encoder_.get(), BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
    if (window_bits) {
      BrotliEncoderSetParameter(encoder_.get(), BROTLI_PARAM_LGWIN, static_cast<std::uint32_t>(*window_bits));
    }
  }

  void feed(std::string_view piece) { run(BROTLI_OPERATION_PROCESS, piece); }

  // The whole stream, ended.
  std::string finish() {
    run(BROTLI_OPERATION_FINISH, {});
    return std::move(out_);
  }

 private:
  void run(BrotliEncoderOperation operation, std::string_view piece) {
    std::size_t available_in = piece.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(piece.data());
    // The body runs at least once, since finishing passes no input yet has to reach the encoder.
    // With no output space given, the encoder keeps its output inside and BrotliEncoderTakeOutput
    // hands it over; a size of 0 asks for all there is.
    do {
      std::size_t available_out = 0;
      EXPECT_TRUE(BrotliEncoderCompressStream(encoder_.get(), operation, &available_in, &next_in, &available_out,
                                              nullptr, nullptr));
      std::size_t size = 0;
      const std::uint8_t* produced = BrotliEncoderTakeOutput(encoder_.get(), &size);
      out_.append(reinterpret_cast<const char*>(produced), size);
    } while (available_in > 0 || BrotliEncoderHasMoreOutput(encoder_.get()) ||
             (operation == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(encoder_.get())));
  }

  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder_{
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance};
  std::string out_;
};

}  // namespace velk::testing_support

/*
 * Pins the exact bytes of the RLP encoders, compared as hex text. Lists are built from the inside
 * out: rlp_list takes items that are already encoded and puts a header before them, so passing it
 * raw bytes would give a different meaning.
 */
#include "wallet/rlp.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::eth {
namespace {

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hex(const Bytes& bytes) { return to_hex(bytes); }

// The count must not exceed the size of the bytes, because first() on a span does not promise a
// check.
std::string prefix_hex(const Bytes& bytes, std::size_t count) { return to_hex(std::span(bytes).first(count)); }

// The examples of the RLP definition in the Ethereum yellow paper and wiki.
TEST(Rlp, EncodesTheReferenceExamples) {
  // Three bytes give the header 0x80 + 3 = 0x83.
  EXPECT_EQ(hex(rlp_bytes(text_bytes("dog"))), "83646f67");
  EXPECT_EQ(hex(rlp_list({rlp_bytes(text_bytes("cat")), rlp_bytes(text_bytes("dog"))})), "c88363617483646f67");
  EXPECT_EQ(hex(rlp_bytes({})), "80");
  EXPECT_EQ(hex(rlp_list({})), "c0");
  EXPECT_EQ(hex(rlp_uint(0)), "80");
  EXPECT_EQ(hex(rlp_bytes(Bytes{0x00})), "00");
  EXPECT_EQ(hex(rlp_uint(15)), "0f");
  EXPECT_EQ(hex(rlp_uint(1024)), "820400");
  EXPECT_EQ(hex(rlp_bytes(Bytes{0x7f})), "7f");
  EXPECT_EQ(hex(rlp_bytes(Bytes{0x80})), "8180");
  // The set-theoretic representation of three: [ [], [[]], [ [], [[]] ] ].
  const Bytes empty = rlp_list({});
  const Bytes one = rlp_list({empty});
  // The three items take 1, 2 and 4 bytes, so the outer header is 0xc0 + 7 = 0xc7.
  EXPECT_EQ(hex(rlp_list({empty, one, rlp_list({empty, one})})), "c7c0c1c0c3c0c1c0");
  EXPECT_EQ(hex(rlp_bytes(text_bytes("Lorem ipsum dolor sit amet, consectetur adipisicing elit"))),
            "b8384c6f72656d20697073756d20646f6c6f722073697420616d65742c20636f6e7365637465747572206164697069736963696e6720656c6974");
}

TEST(Rlp, SwitchesToLongFormsAfterFiftyFiveBytes) {
  const Bytes fifty_five(55, 'a');
  const Bytes fifty_six(56, 'a');
  EXPECT_EQ(rlp_bytes(fifty_five).front(), 0x80 + 55);
  EXPECT_EQ(rlp_bytes(fifty_five).size(), 56u);
  EXPECT_EQ(prefix_hex(rlp_bytes(fifty_six), 2), "b838");
  const Bytes long_text(1024, 'b');
  // 1024 is 0x0400, a length of two bytes, hence 0xb7 + 2 = 0xb9 before it.
  EXPECT_EQ(prefix_hex(rlp_bytes(long_text), 3), "b90400");
  // Lists: a 55-byte payload keeps the short form, a 56-byte one takes 0xf8 and a length byte.
  const Bytes short_list = rlp_list({rlp_bytes(Bytes(54, 'c'))});
  // 54 letters and their header b6 make a payload of 55, and 0xc0 + 55 is 0xf7.
  EXPECT_EQ(prefix_hex(short_list, 2), "f7b6");
  EXPECT_EQ(short_list.size(), 56u);
  const Bytes long_list = rlp_list({rlp_bytes(Bytes(55, 'c'))});
  EXPECT_EQ(prefix_hex(long_list, 3), "f838b7");
  EXPECT_EQ(long_list.size(), 58u);
}

TEST(Rlp, EncodesIntegersWithoutLeadingZeros) {
  EXPECT_EQ(hex(rlp_uint(0x80)), "8180");
  EXPECT_EQ(hex(rlp_uint(0x0100)), "820100");
  // All 32 bytes are significant here, so the header is 0x80 + 32 = 0xa0.
  EXPECT_EQ(hex(rlp_uint(std::numeric_limits<U256>::max())), "a0" + std::string(64, 'f'));
}

}  // namespace
}  // namespace velk::eth

/*
 * Checks base64Encode and base64EncodedSize against the standard test vectors, a full zero chunk
 * and bit placement at both ends of the alphabet. It also round-trips random bytes at lengths
 * 0–199 through the test decoder, which requires padded output with no line breaks.
 */
#include "protocol/Base64.h"
#include "support/Base64Decode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrix {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case { std::string_view input; std::string_view expected; };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.input), c.expected) << '"' << c.input << '"';
    // The size function must agree with the real output: four characters per started group of
    // three bytes, so 4 bytes give 8.
    EXPECT_EQ(base64EncodedSize(c.input.size()), c.expected.size()) << '"' << c.input << '"';
  }
}

TEST(Base64, FullAudioChunkOfZerosIsAllA) {
  const std::vector<unsigned char> chunk(4092, 0);
  const std::string encoded = base64Encode(chunk.data(), chunk.size());
  EXPECT_EQ(encoded, std::string(5456, 'A'));
}

TEST(Base64, EveryByteValueAndBothAlphabetEnds) {
  // 0xFB 0xFF 0xFF -> "+///", 0xFF 0xFF 0xFF -> "////": the two characters that differ
  // between base64 alphabets must be the standard ones, and all bits must land in place.
  EXPECT_EQ(base64Encode(std::string_view("\xFB\xFF\xFF", 3)), "+///");
  EXPECT_EQ(base64Encode(std::string_view("\xFF\xFF\xFF", 3)), "////");
  // 0x00 0x10 0x83 split into the sextets 0, 1, 2, 3, giving "ABCD". 0x10 0x51 0x87 split into 4,
  // 5, 6, 7, giving "EFGH".
  EXPECT_EQ(base64Encode(std::string_view("\x00\x10\x83\x10\x51\x87", 6)), "ABCDEFGH");
  // 0xFF gives sextets 63 and 48 (the last four bits are zero), which are '/' and 'w', followed by
  // two pad characters.
  EXPECT_EQ(base64Encode(std::string_view("\xFF", 1)), "/w==");
  // Two 0xFF bytes give sextets 63, 63, 60, which are "//8", plus one pad character.
  EXPECT_EQ(base64Encode(std::string_view("\xFF\xFF", 2)), "//8=");
}

TEST(Base64, RandomRoundTripsAtEveryLengthRemainder) {
  std::mt19937 rng(7);
  for (std::size_t size = 0; size < 200; ++size) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
    const std::string encoded = base64Encode(bytes);
    ASSERT_EQ(encoded.size(), base64EncodedSize(size));
    ASSERT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    // ASSERT stops at the first failing length, and the message names it.
    ASSERT_EQ(testing::decodeBase64(encoded), bytes) << "size " << size;
  }
}

}  // namespace
}  // namespace kestrix

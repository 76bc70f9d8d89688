/*
 * Checks renderAudioLine, which writes the complete audio JSON line for a byte chunk into a string
 * the caller owns, against the general path that base64-encodes the chunk and passes an
 * AudioDataMessage through encodeToJson. The cases cover zero bytes, all-0xFF bytes, random chunks
 * of many sizes, and one string reused for lines that shrink and grow, so leftover content or a
 * stale length would show as a mismatch.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/Base64.h"
#include "protocol/Json.h"

namespace kestrix {
namespace {

// Reference line for comparisons. A failed encode becomes a marker text, so the comparison fails
// instead of the test reading an empty optional.
std::string viaEncoder(const std::vector<unsigned char>& chunk) {
  const auto line =
      encodeToJson(AudioDataMessage{"audio", "stereo", base64Encode(chunk.data(), chunk.size())});
  return line.value_or("<encoding failed>");
}

TEST(RenderAudioLine, ZeroChunkGivesFiveThousandFourHundredFiftySixA) {
  const std::vector<unsigned char> chunk(4092, 0);
  std::string out;
  renderAudioLine(chunk.data(), chunk.size(), out);
  // 4092 bytes make 1364 groups of three, giving 1364 × 4 = 5456 characters with no padding. Zero
  // bits map to 'A'.
  EXPECT_EQ(out, R"({"channels":"stereo","data":")" + std::string(5456, 'A') + R"(","type":"audio"})");
}

TEST(RenderAudioLine, AllOnesChunkEscapesEverySlash) {
  // 0xFF bytes encode to nothing but "/": the worst case for the escaped length.
  const std::vector<unsigned char> chunk(4092, 0xFF);
  std::string out;
  renderAudioLine(chunk.data(), chunk.size(), out);
  std::string data;
  // Each of the 5456 slashes is escaped as backslash plus slash, so the data field holds 10912
  // characters.
  for (int i = 0; i < 5456; ++i) data += "\\/";
  EXPECT_EQ(out, R"({"channels":"stereo","data":")" + data + R"(","type":"audio"})");
  EXPECT_EQ(out, viaEncoder(chunk));
}

TEST(RenderAudioLine, MatchesTheGeneralEncoderOnRandomChunks) {
  std::mt19937 rng(2024);
  // The string starts out longer than any line rendered here, so renderAudioLine must replace its
  // content rather than append to it.
  std::string out = "left over from an earlier, much longer line " + std::string(20000, 'x');
  for (int round = 0; round < 300; ++round) {
    // Every length remainder, the real chunk size, and chunks biased towards bytes that give
    // many "/" characters (six set bits in a row).
    std::size_t size = round < 60 ? static_cast<std::size_t>(round) : (round % 2 ? 4092u : rng() % 5000u);
    std::vector<unsigned char> chunk(size);
    const bool slashHeavy = round % 3 == 0;
    for (auto& b : chunk) {
      b = static_cast<unsigned char>(rng() & 0xFF);
      // OR-ing with 0xFC sets the top six bits, so the first sextet of every group is 63, which
      // encodes as '/'.
      if (slashHeavy) b = static_cast<unsigned char>(b | 0xFC);
    }
    renderAudioLine(chunk.data(), chunk.size(), out);
    ASSERT_EQ(out, viaEncoder(chunk)) << "round " << round << " size " << size;
  }
}

TEST(RenderAudioLine, ReusedStringShrinksAndGrows) {
  std::string out;
  const std::vector<unsigned char> big(4092, 0xFF);
  const std::vector<unsigned char> small{0xFF};
  renderAudioLine(big.data(), big.size(), out);
  renderAudioLine(small.data(), small.size(), out);
  // The single byte 0xFF encodes to "/w==", and its slash is escaped.
  EXPECT_EQ(out, R"({"channels":"stereo","data":"\/w==","type":"audio"})");
  // A null pointer with size zero yields an empty data field.
  renderAudioLine(nullptr, 0, out);
  EXPECT_EQ(out, R"({"channels":"stereo","data":"","type":"audio"})");
  renderAudioLine(big.data(), big.size(), out);
  EXPECT_EQ(out, viaEncoder(big));
}

}  // namespace
}  // namespace kestrix

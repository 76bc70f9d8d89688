#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "InputPipe.h"
#include "runtime/StdinLineReader.h"

namespace kestrix {
namespace {

using Pipe = testing::InputPipe;

std::vector<InputLine> readAll(LineReader& reader) {
  std::vector<InputLine> lines;
  while (auto line = reader.next()) lines.push_back(std::move(*line));
  return lines;
}

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
  std::vector<bool> valid;  // empty: all valid
};

TEST(LineReader, SplitsLinesAsTheTableSays) {
  const std::vector<LineCase> cases = {
      {"two lines, last without newline", "a\nb", {"a", "b"}, {}},
      {"CRLF", "a\r\n", {"a"}, {}},
      {"only one CR stripped", "a\r\r\n", {"a\r"}, {}},
      {"CR alone at end of input", "a\r", {"a"}, {}},
      {"CR inside a line is kept", "a\rb\n", {"a\rb"}, {}},
      {"empty lines", "\n\n", {"", ""}, {}},
      {"empty line between", "a\n\nb\n", {"a", "", "b"}, {}},
      {"lone CRLF", "\r\n", {""}, {}},
      {"nothing", "", {}, {}},
      {"trailing newline gives no extra line", "x\n", {"x"}, {}},
      {"NUL byte kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}, {}},
      {"invalid byte flagged, bytes kept", "ok\n\xFFz\nend", {"ok", "\xFFz", "end"},
       {true, false, true}},
      {"truncated sequence before newline", "\xE2\x82\n", {"\xE2\x82"}, {false}},
      {"multibyte text valid", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x8E\xA4\n",
       {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x8E\xA4"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.write(c.input);
    pipe.closeWriteEnd();
    LineReader reader(pipe.readEnd());
    const auto lines = readAll(reader);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, c.lines[i]) << "line " << i;
      EXPECT_EQ(lines[i].validUtf8, c.valid.empty() ? true : static_cast<bool>(c.valid[i]))
          << "line " << i;
    }
    EXPECT_FALSE(reader.next().has_value()) << "end of input is sticky";
  }
}

TEST(LineReader, PiecesArrivingInSeparateReadsFormOneLine) {
  Pipe pipe;
  LineReader reader(pipe.readEnd());
  std::thread feeder([&] {
    // "€" split after its first byte, and a CRLF split between CR and LF: each piece is
    // taken by a read of its own before the next is written.
    for (const std::string piece : {"a\xE2", "\x82\xAC" "b\r", "\nnext", "\n"}) {
      pipe.write(piece);
      pipe.waitUntilDrained();
    }
    pipe.closeWriteEnd();
  });
  const auto lines = readAll(reader);
  feeder.join();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].text, "a\xE2\x82\xAC" "b");
  EXPECT_TRUE(lines[0].validUtf8);
  EXPECT_EQ(lines[1].text, "next");
}

TEST(LineReader, LongLinesAndManyLinesComeBackIntact) {
  Pipe pipe;
  std::string longLine(300 * 1024, 'x');  // spans several reads
  for (size_t i = 0; i < longLine.size(); i += 997) longLine[i] = static_cast<char>('a' + i % 26);
  constexpr int kShortLines = 50000;
  std::thread feeder([&] {
    pipe.write(longLine + "\n");
    std::string batch;
    for (int i = 0; i < kShortLines; ++i) batch += std::to_string(i) + "\n";
    pipe.write(batch);
    pipe.write(longLine);  // last line, no newline
    pipe.closeWriteEnd();
  });
  LineReader reader(pipe.readEnd());
  const auto lines = readAll(reader);
  feeder.join();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kShortLines) + 2);
  EXPECT_EQ(lines.front().text, longLine);
  for (int i = 0; i < kShortLines; ++i) {
    ASSERT_EQ(lines[static_cast<size_t>(i) + 1].text, std::to_string(i));
  }
  EXPECT_EQ(lines.back().text, longLine);
}

struct CutLineCase {
  const char* name;
  // Written in turn, each taken by a read of its own before the next; then the input ends.
  std::vector<std::string> pieces;
  // Each line read: its text, and its whole length when it was cut (0: not cut).
  std::vector<std::pair<std::string, std::uint64_t>> lines;
};

// With a limit of 8 bytes (4 kept of a longer line): a line is cut when it holds the newline
// in one read, when it outgrows the limit across reads, and when the input ends inside it;
// the line end ("\n" or "\r\n") is never part of the length, and what follows is read as ever.
TEST(LineReader, CutsEveryLineLongerThanItsLimit) {
  const LineLimit limit{8, 4};
  const std::string big(3 * 64 * 1024 + 5, 'x');  // spans several reads while it is skipped
  const std::vector<CutLineCase> cases = {
      {"at the limit", {"12345678\n"}, {{"12345678", 0}}},
      {"at the limit, CRLF", {"12345678\r\n"}, {{"12345678", 0}}},
      {"at the limit, CR and LF in separate reads", {"12345678\r", "\n"}, {{"12345678", 0}}},
      {"one over, in one read", {"123456789\nnext\n"}, {{"1234", 9}, {"next", 0}}},
      {"one over, CRLF, in one read", {"123456789\r\nnext"}, {{"1234", 9}, {"next", 0}}},
      {"outgrows the limit across reads", {"12345", "6789a", "bc\nnext\n"}, {{"1234", 12}, {"next", 0}}},
      {"CR in one read, LF in the next", {"123456789a\r", "\nnext\n"}, {{"1234", 10}, {"next", 0}}},
      {"CR inside, not before the newline", {"123456789a\r", "b\n"}, {{"1234", 12}}},
      {"input ends inside it", {"123456789abc"}, {{"1234", 12}}},
      {"input ends inside it after a CR", {"123456789abc\r"}, {{"1234", 12}}},
      {"many reads long", {big + "\n", "next\n"}, {{"xxxx", big.size()}, {"next", 0}}},
      {"two in a row", {"123456789\n", "abcdefghij\n"}, {{"1234", 9}, {"abcd", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    std::thread feeder([&] {
      for (const auto& piece : c.pieces) {
        pipe.write(piece);
        pipe.waitUntilDrained();
      }
      pipe.closeWriteEnd();
    });
    LineReader reader(pipe.readEnd(), nullptr, limit);
    const auto lines = readAll(reader);
    feeder.join();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, c.lines[i].first) << "line " << i;
      EXPECT_EQ(lines[i].cutLength.value_or(0), c.lines[i].second) << "line " << i;
    }
  }
}

TEST(LineReader, ReadFailureIsAReadErrorThatSaysWhy) {
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  LineReader fromDirectory(dir);
  try {
    fromDirectory.next();
    FAIL() << "no ReadError";
  } catch (const ReadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to read input (descriptor " + std::to_string(dir) + "): Is a directory");
  }
  ::close(dir);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  LineReader fromClosed(fds[0]);
  EXPECT_THROW(fromClosed.next(), ReadError);
}

void ignoreSignal(int) {}

TEST(LineReader, InterruptedReadsAreRetried) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignoreSignal;
  action.sa_flags = 0;  // no SA_RESTART: a blocked read fails with EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Pipe pipe;
  std::atomic<bool> finished{false};
  std::vector<InputLine> lines;
  std::thread readerThread([&] {
    LineReader reader(pipe.readEnd());
    try {
      lines = readAll(reader);
    } catch (const ReadError& e) {
      ADD_FAILURE() << e.what();
    }
    finished = true;
  });
  // Interrupt the blocked read a number of times before any data arrives.
  for (int i = 0; i < 50; ++i) {
    ::pthread_kill(readerThread.native_handle(), SIGUSR1);
    std::this_thread::yield();
  }
  pipe.write("after signals\n");
  pipe.closeWriteEnd();
  readerThread.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(finished);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].text, "after signals");
}

// A stop request ends the reader as the end of input does: a read that waits wakes up, and
// lines already read but not yet handed out are not handed out.
TEST(LineReader, AStopRequestEndsTheReaderAsTheEndOfInputDoes) {
  for (const bool raisedWhileWaiting : {true, false}) {
    SCOPED_TRACE(raisedWhileWaiting ? "raised while waiting" : "raised with lines buffered");
    Pipe pipe;  // its write end stays open: the input never ends by itself
    StopRequest stop;
    LineReader reader(pipe.readEnd(), &stop);
    pipe.write("first\nsecond\n");
    ASSERT_TRUE(reader.next().has_value());
    if (raisedWhileWaiting) {
      ASSERT_TRUE(reader.next().has_value());
      std::thread raiser([&] { stop.raise(); });
      EXPECT_FALSE(reader.next().has_value());
      raiser.join();
    } else {
      stop.raise();
      EXPECT_FALSE(reader.next().has_value());
    }
    EXPECT_FALSE(reader.next().has_value()) << "the end is sticky";
  }
}

}  // namespace
}  // namespace kestrix

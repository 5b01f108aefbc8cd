// Failure messages as a person reads them: real GoogleTest failures, caught
// before they count, then made readable.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "ReadableFailures.h"

namespace {

// The message of the failure that the check produces.
template <typename Check>
std::string FailureOf(Check check) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                         &results);
    // The reporter catches failures only while it lives, so the check has to run inside this
    // block; after it, failures count against the running test again.
    check();
  }
  // A check that passes, or fails more than once, gives this fixed text instead of reading an
  // entry that may not exist.
  return results.size() == 1 ? results.GetTestPartResult(0).message() : std::string("(no single failure)");
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Narrow literals are GBK at run time; u8 ones stay UTF-8, for the expected output.
std::string U8(const char* text) { return text; }

TEST(ReadableFailures, GbkTextsShowAsUtf8WithTheFirstDifferenceMarked) {
  const std::string sent = "发送失败\r\n原因：消息被拒绝\r\n错误码：305";
  const std::string raw = FailureOf([&] { EXPECT_EQ(sent, "发送失败\r\n原因：消息被拒绝\r\n错误码：304"); });
  const std::string readable = readable::ReadableFailure(raw);
  // The doubled backslashes are meant: line breaks stay visible as \r\n escapes, and only the GBK
  // bytes turn into characters.
  const std::string want1 = U8(u8"\"发送失败\\r\\n原因：消息被拒绝\\r\\n错误码：305\"");
  EXPECT_TRUE(Has(readable, want1)) << readable;
  const std::string want2 = U8(u8"\"发送失败\\r\\n原因：消息被拒绝\\r\\n错误码：304\"");
  EXPECT_TRUE(Has(readable, want2)) << readable;
  EXPECT_FALSE(Has(readable, "\\x")) << readable;
  // The literal's own "Which is:" line, the same as the literal once readable, is left out.
  const std::string valueOfSent = U8(u8"    Which is: \"发送失败\\r\\n原因：消息被拒绝\\r\\n错误码：305\"");
  const std::string valueOfLiteral = U8(u8"    Which is: \"发送失败\\r\\n原因：消息被拒绝\\r\\n错误码：304\"");
  // The failure names this side by its expression, sent, so the "Which is:" line tells something
  // new and has to stay.
  EXPECT_TRUE(Has(readable, valueOfSent)) << readable;
  EXPECT_FALSE(Has(readable, valueOfLiteral)) << readable;
  // CR and LF count as one character each: 4 + 2 + 8 + 2 come before the third line, whose seventh
  // character is the differing digit, so 16 + 7 = 23.
  EXPECT_TRUE(Has(readable, "First difference at character 23 (line 3, column 7): '5' U+0035 against '4' U+0034"))
      << readable;
  const std::string want3 = U8(u8"错误码：30⟦5⟧");
  EXPECT_TRUE(Has(readable, want3)) << readable;
  const std::string want4 = U8(u8"错误码：30⟦4⟧");
  EXPECT_TRUE(Has(readable, want4)) << readable;
}

TEST(ReadableFailures, ANearlyIdenticalCharacterIsNamed) {
  const std::string sent = "原因:拒绝";
  const std::string readable =
      readable::ReadableFailure(FailureOf([&] { EXPECT_EQ(sent, "原因：拒绝"); }));
  // The searched text stops before the full-width colon, because a narrow literal would hold that
  // in GBK while the readable message is UTF-8. Its code point is looked for separately below.
  EXPECT_TRUE(Has(readable, "(line 1, column 3): ':' U+003A against")) << readable;
  EXPECT_TRUE(Has(readable, "U+FF1A")) << readable;
  const std::string want5 = U8(u8"原因⟦:⟧拒绝");
  EXPECT_TRUE(Has(readable, want5)) << readable;
}

TEST(ReadableFailures, AShorterTextEndsAtTheMark) {
  const std::string sent = "开始";
  const std::string readable = readable::ReadableFailure(FailureOf([&] { EXPECT_EQ(sent, "开始了"); }));
  // The first text has two characters and the second three, so the difference lies at position 3,
  // one past the end of the shorter text.
  EXPECT_TRUE(Has(readable, "First difference at character 3 (line 1, column 3): (end of text) against")) << readable;
  const std::string want6 = U8(u8"开始⟦(end)⟧");
  EXPECT_TRUE(Has(readable, want6)) << readable;
  const std::string want7 = U8(u8"开始⟦了⟧");
  EXPECT_TRUE(Has(readable, want7)) << readable;
}

TEST(ReadableFailures, OtherFailuresKeepTheirMessage) {
  const std::string numbers = FailureOf([] { EXPECT_EQ(1 + 1, 3); });
  // Neither side is a quoted text, so the message must come back unchanged to the byte.
  EXPECT_EQ(readable::ReadableFailure(numbers), numbers);
  const std::string ascii = FailureOf([] { EXPECT_EQ(std::string("abc"), "abd"); });
  EXPECT_TRUE(Has(readable::ReadableFailure(ascii), "abc")) << readable::ReadableFailure(ascii);
  // Plain ASCII needs no decoding but is still compared: "abc" and "abd" part at the third
  // character, which gets the mark.
  const std::string want8 = U8(u8"ab⟦c⟧");
  EXPECT_TRUE(Has(readable::ReadableFailure(ascii), want8)) << readable::ReadableFailure(ascii);
}

TEST(ReadableFailures, GbkInOtherAssertionsToo) {
  const std::string sent = "撤回繁忙";
  // EXPECT_NE fails because the texts are equal, so there is no difference to mark and only the
  // decoding is at stake.
  const std::string readable = readable::ReadableFailure(FailureOf([&] { EXPECT_NE(sent, "撤回繁忙"); }));
  const std::string want9 = U8(u8"撤回繁忙");
  EXPECT_TRUE(Has(readable, want9)) << readable;
  EXPECT_FALSE(Has(readable, "\\x")) << readable;
}

TEST(ReadableFailures, PrintedLiterals) {
  struct Case {
    const char* printed;
    bool ok;
    std::string bytes;
  };
  // The raw strings hold literals as GoogleTest prints them. It closes and reopens the quotes when
  // a hex digit follows a \x escape, since \xA2A would read as one escape; the decoder has to join
  // the pieces, here into the bytes B7 A2 41. Text without an opening or a closing quote is turned
  // down.
  const Case cases[] = {
      {R"("a\r\nb")", true, "a\r\nb"},
      {R"("\xB7\xA2" "A")", true, "\xB7\xA2" "A"},
      {R"("say \"hi\" \\ ok")", true, "say \"hi\" \\ ok"},
      {R"("")", true, ""},
      {"42", false, ""},
      {R"("open)", false, ""},
  };
  for (const Case& c : cases) {
    std::string bytes;
    EXPECT_EQ(readable::DecodePrintedLiteral(c.printed, bytes), c.ok) << c.printed;
    // After a refusal only the result counts; what bytes then holds is left open.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.printed;
    }
  }
}

}  // namespace

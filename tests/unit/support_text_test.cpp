/*
 * Checks the GBK text helpers and the date texts against fixed tables. Searching, splitting and
 * removing must agree on where a character starts, so their tests share byte sequences in which a
 * match would begin inside a two-byte character. Dates are built field by field, which keeps the
 * results independent of the clock; one test at the end reads the current time and checks its form
 * instead of a value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/TextHelpers.h"
#include "support/TimeText.h"
#include "TextOracles.h"

namespace {

using Pieces = std::vector<std::string>;

// The name labels the case in a failure message, since texts such as "" or "," say little there. A
// limit of 0 means no limit.
struct SplitCase {
  const char* name;
  std::string text;
  std::string separator;
  std::size_t limit;
  Pieces pieces;
};

TEST(SplitText, CutsAtEverySeparator) {
  // Empty pieces are kept except one at the very end: "a,b," gives two pieces, and ",," gives two
  // empty ones, not three. Reaching the limit drops the rest of the text; it isn't left attached
  // to the last piece. An empty separator gives the whole text as one piece.
  const SplitCase cases[] = {
      {"empty piece between", "a,,b", ",", 0, {"a", "", "b"}},
      {"no final empty piece", "a,b,", ",", 0, {"a", "b"}},
      {"empty piece at start", ",a", ",", 0, {"", "a"}},
      {"only a separator", ",", ",", 0, {""}},
      {"two separators", ",,", ",", 0, {"", ""}},
      {"limit drops the rest", "a b c", " ", 2, {"a", "b"}},
      {"limit above count", "a b", " ", 5, {"a", "b"}},
      {"limit one", "a b c", " ", 1, {"a"}},
      {"no separator", "abc", ",", 0, {"abc"}},
      {"empty text", "", ",", 0, {}},
      {"empty separator", "a,b", "", 0, {"a,b"}},
      {"long separator", "内容:::目标:::123", ":::", 0, {"内容", "目标", "123"}},
      {"record", "123456:ABCDEF:2", ":", 0, {"123456", "ABCDEF", "2"}},
      {"chinese separator", "回复7 你好", " ", 2, {"回复7", "你好"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitText(c.text, c.separator, c.limit), c.pieces);
  }
}

TEST(SplitText, NeverMatchesInsideATwoByteCharacter) {
  // 0x81 0x7C is one character whose second byte is "|".
  EXPECT_EQ(SplitText("\x81\x7C|b", "|"), (Pieces{"\x81\x7C", "b"}));
  EXPECT_EQ(SplitText("\x81\x7C", "|"), (Pieces{"\x81\x7C"}));
  // 0xB0 0xA1 0xB0 0xA1 holds 0xA1 0xB0 across the two characters.
  EXPECT_EQ(SplitText("\xB0\xA1\xB0\xA1", "\xA1\xB0"), (Pieces{"\xB0\xA1\xB0\xA1"}));
  // Trail bytes 0x5B 0x5C 0x5D and 0x40 are no separators either.
  EXPECT_EQ(SplitText("x\x81\x5Cy\\z", "\\"), (Pieces{"x\x81\x5Cy", "z"}));
  // The first "@" byte (0x40) belongs to the character. The second is a real separator, and the
  // empty piece after it is dropped.
  EXPECT_EQ(SplitText("\x81\x40@", "@"), (Pieces{"\x81\x40"}));
}

TEST(FindText, StartsOnlyAtCharacterStarts) {
  EXPECT_EQ(FindText("\x81\x7C|", "|"), 2u);
  EXPECT_EQ(FindText("\xB0\xA1\xB0\xA1", "\xA1\xB0"), std::string::npos);
  // Positions are byte offsets. From offset 2 the search starts right at the second character, so
  // a match at the start position counts.
  EXPECT_EQ(FindText("\xB0\xA1\xB0\xA1", "\xB0\xA1", 1 + 1), 2u);
  EXPECT_EQ(FindText("abc", "c", 3), std::string::npos);
  // An empty search text is found where the search starts.
  EXPECT_EQ(FindText("abc", "", 1), 1u);
  EXPECT_EQ(FindText("abc", "a", 4), std::string::npos);
}

struct IntCase {
  const char* text;
  std::int32_t value;
};

TEST(TextToInt, ReadsLikeAtoiWithFullWidthForms) {
  // Leading white space, a full-width space included, and one sign are skipped, then digits of
  // either width are read up to the first other character. Values too large keep their low 32 bits
  // instead of stopping at a limit: 4294967297 is 2^32 + 1 and gives 1, and 2147483648 gives the
  // minimum.
  const IntCase cases[] = {
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"１２３", 123},
      {"１２3４x", 1234},
      {"－５", -5},
      {"＋７", 7},
      {"　１２", 12},
      {"  \t\n-42", -42},
      {"+7", 7},
      {"- 5", 0},
      {"--5", 0},
      {"中1", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"2147483648", std::numeric_limits<std::int32_t>::min()},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"4294967297", 1},
      {"-4294967295", 1},
      {"99999999999", 1215752191},
      {"12345678901234567890", -350287150},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextToInt(c.text), c.value);
  }
}

TEST(StartsWith, ComparesLeadingBytes) {
  EXPECT_TRUE(StartsWith("监控", "监控"));
  EXPECT_TRUE(StartsWith("回复7 你好", "回复"));
  EXPECT_TRUE(StartsWith("abc", ""));
  // A text shorter than the prefix is no match.
  EXPECT_FALSE(StartsWith("回", "回复"));
  EXPECT_FALSE(StartsWith("Abc", "a"));
  EXPECT_FALSE(StartsWith("", "a"));
}

TEST(RemoveFirst, RemovesOnlyTheFirstOccurrence) {
  EXPECT_EQ(RemoveFirst("复读复读", "复读"), "复读");
  EXPECT_EQ(RemoveFirst("回复7 你好", "回复"), "7 你好");
  EXPECT_EQ(RemoveFirst("abc", "x"), "abc");
  EXPECT_EQ(RemoveFirst("abc", ""), "abc");
  // The bytes 0xA1 0xB0 straddle two characters and are not an occurrence.
  EXPECT_EQ(RemoveFirst("\xB0\xA1\xB0\xA1", "\xA1\xB0"), "\xB0\xA1\xB0\xA1");
}

TEST(RemoveAllSpaces, RemovesHalfAndFullWidthSpaces) {
  EXPECT_EQ(RemoveAllSpaces("甲　乙 丙"), "甲乙丙");
  EXPECT_EQ(RemoveAllSpaces(" 回 复 7　"), "回复7");
  // A tab stays, as only the two kinds of space are removed.
  EXPECT_EQ(RemoveAllSpaces("\t"), "\t");
  EXPECT_EQ(RemoveAllSpaces(""), "");
  // 0xA1 0xA1 across a character boundary is no full-width space.
  EXPECT_EQ(RemoveAllSpaces("\xB0\xA1\xA1\xB0"), "\xB0\xA1\xA1\xB0");
}

TEST(ExtractDigits, KeepsAsciiDigitsInOrder) {
  // Full-width digits are dropped here, although TextToInt reads them.
  const std::pair<const char*, const char*> cases[] = {
      {"a0b7c0", "070"}, {"abc", ""}, {"", ""}, {"１２３", ""}, {"撤回12 3", "123"}, {"中1文2", "12"},
  };
  for (const auto& [text, digits] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ExtractDigits(text), digits);
  }
}

TEST(TextWithoutLast, CutsBytesFromTheEnd) {
  const std::string id = "0123456789ABCDEF0123456789ABCDEF";
  // The cuts below count on 32 bytes: taking 31 off leaves one, and 40 is more than there is,
  // which gives "" without wrapping below zero.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(TextWithoutLast(id, 11), id.substr(0, 21));
  EXPECT_EQ(TextWithoutLast(id, 31), "0");
  EXPECT_EQ(TextWithoutLast(id, 32), "");
  EXPECT_EQ(TextWithoutLast(id, 40), "");
  EXPECT_EQ(TextWithoutLast(id, 0), id);
  EXPECT_EQ(TextWithoutLast("", 0), "");
}

TEST(ShortIdText, FramesTheShortenedId) {
  const std::string id = "0123456789ABCDEF0123456789ABCDEF";
  // The second argument is how many bytes to cut off, not how many to keep: 32 less 11 leaves 21.
  // An id no longer than the cut leaves just the frame and the dots.
  EXPECT_EQ(ShortIdText(id, 11), "┃" + id.substr(0, 21) + "...");
  EXPECT_EQ(ShortIdText("12345678901", 11), "┃...");
  EXPECT_EQ(ShortIdText("", 10), "┃...");
  EXPECT_EQ(ShortIdText("12345678901", 10), "┃1...");
}

LocalDateTime At(int year, int month, int day, int hour, int minute, int second) {
  LocalDateTime when;
  when.year = year;
  when.month = month;
  when.day = day;
  when.hour = hour;
  when.minute = minute;
  when.second = second;
  return when;
}

TEST(DateTimeText, DropsTrailingZeroFields) {
  // Seconds are dropped when zero, minutes only if the seconds went too, and hours only if both
  // did. So 0:00:07 keeps its zeros in front, while midnight shows the date alone.
  const std::pair<LocalDateTime, const char*> cases[] = {
      {At(2025, 3, 1, 9, 5, 7), "2025年3月1日9时5分7秒"},
      {At(2025, 3, 1, 9, 5, 0), "2025年3月1日9时5分"},
      {At(2025, 3, 1, 9, 0, 0), "2025年3月1日9时"},
      {At(2025, 3, 1, 0, 0, 0), "2025年3月1日"},
      {At(2025, 3, 1, 0, 0, 7), "2025年3月1日0时0分7秒"},
      {At(2025, 3, 1, 0, 30, 0), "2025年3月1日0时30分"},
      {At(2025, 12, 31, 23, 59, 59), "2025年12月31日23时59分59秒"},
  };
  for (const auto& [when, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DateTimeText(when), text);
  }
}

TEST(UnixTimeText, CountsFromEightOClockOnNewYear1970) {
  // The fields are read as UTC+8, so eight o'clock on the first day is 0 and a day and a second
  // later is 86401. The 2024 pair lies 86399 seconds apart across the end of February 29, and the
  // 2100 case covers a century year without a leap day.
  const std::pair<LocalDateTime, const char*> cases[] = {
      {At(2025, 3, 1, 8, 0, 0), "1740787200"},
      {At(1970, 1, 1, 8, 0, 0), "0"},
      {At(1970, 1, 2, 8, 0, 1), "86401"},
      {At(2000, 3, 1, 8, 0, 0), "951868800"},
      {At(2024, 2, 29, 8, 0, 0), "1709164800"},
      {At(2024, 3, 1, 7, 59, 59), "1709251199"},
      {At(2100, 3, 1, 8, 0, 0), "4107542400"},
      {At(2286, 11, 21, 1, 46, 40), "1000000000"},  // 10000000000 cut to 10 characters
  };
  for (const auto& [when, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UnixTimeText(when), text);
  }
}

TEST(UnixTimeText, NowHasTenDigits) {
  const LocalDateTime now = CurrentLocalDateTime();
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  const std::string text = UnixTimeText(now);
  EXPECT_EQ(text.size(), 10u);
  // Taking out the digits changes nothing, so the text holds no sign or other character.
  EXPECT_EQ(ExtractDigits(text), text);
}

}  // namespace

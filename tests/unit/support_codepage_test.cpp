#include <gtest/gtest.h>

#include <string>

#include "support/CodePage.h"

namespace {

bool IsWellFormedUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    std::size_t size = 1;
    if (b >= 0xC2 && b <= 0xDF) {
      size = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      size = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      size = 4;
    } else if (b >= 0x80) {
      return false;
    }
    if (i + size > text.size()) return false;
    for (std::size_t k = 1; k < size; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += size;
  }
  return true;
}

struct ConversionCase {
  const char* name;
  std::string gbk;
  std::string utf8;
};

TEST(CodePage, ConvertsBothWays) {
  const ConversionCase cases[] = {
      {"ascii", "message", "message"},
      {"chinese", "输出日志", u8"输出日志"},
      {"mixed", "a中b", u8"a中b"},
      {"frame", "┃可用「回复", u8"┃可用「回复"},
      {"full-width forms", "１２　３", u8"１２　３"},
      {"nul inside", std::string("a\0中", 4), std::string(u8"a\0中", 5)},
      {"empty", "", ""},
      // The user-defined areas and the unassigned codes, kept in the private use area as Windows does.
      {"first user-defined area", "\xAA\xA1\xAF\xFE", "\xEE\x80\x80\xEE\x88\xB3"},      // U+E000, U+E233
      {"second user-defined area", "\xF8\xA1\xFE\xFE", "\xEE\x88\xB4\xEE\x93\x85"},     // U+E234, U+E4C5
      {"third user-defined area", "\xA1\x40\xA7\xA0", "\xEE\x93\x86\xEE\x9D\xA5"},      // U+E4C6, U+E765
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8);
    EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk);
  }
}

TEST(CodePage, CharactersOutsideGbkBecomeOneQuestionMarkEach) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  EXPECT_EQ(Utf8ToGbk("a" + emoji + "b"), "a?b");
  EXPECT_EQ(Utf8ToGbk(emoji + emoji), "??");
  EXPECT_EQ(Utf8ToGbk("\xEF\xBF\xBD"), "?");  // U+FFFD itself
}

TEST(CodePage, InvalidUtf8BecomesQuestionMarks) {
  const std::string out = Utf8ToGbk("a\xFF" "b");
  EXPECT_EQ(out.front(), 'a');
  EXPECT_EQ(out.back(), 'b');
  EXPECT_NE(out.find('?'), std::string::npos);
}

TEST(CodePage, BrokenGbkKeepsTheAsciiAfterIt) {
  const std::string replacement = "\xEF\xBF\xBD";
  // A lead byte at the end, and a lead byte before an ASCII byte, lose only themselves.
  EXPECT_EQ(GbkToUtf8("ab\x81"), "ab" + replacement);
  EXPECT_EQ(GbkToUtf8("\x81\"x"), replacement + "\"x");
  EXPECT_EQ(GbkToUtf8("\x81,"), replacement + ",");
  EXPECT_EQ(GbkToUtf8("中\x81\x20文"), u8"中" + replacement + u8" 文");
}

TEST(CodePage, AnyBytesGiveValidUtf8) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all += static_cast<char>(b);
    all += static_cast<char>(255 - b);
  }
  const std::string utf8 = GbkToUtf8(all);
  EXPECT_TRUE(IsWellFormedUtf8(utf8));
  // What comes back is valid GBK throughout: nothing in it decodes as broken.
  const std::string back = Utf8ToGbk(utf8);
  EXPECT_FALSE(back.empty());
  EXPECT_EQ(GbkToUtf8(back).find("\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace

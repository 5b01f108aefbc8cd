// The DLL's own code-page converters (the Windows ones) against the portable
// build's (iconv), on every input there is: each byte, each pair of bytes, and
// each BMP code point the other way. The native fuzzers and tests run on the
// portable converters, so what they find holds for the DLL only where the two
// agree. The table comes from native/GbkTable (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/CodePage.h"

namespace {

std::string TablePath() {
  const char* path = std::getenv("LUMARET_GBK_TABLE");
  return path ? path : "gbk-table.bin";
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  return out.empty() ? "(empty)" : out;
}

std::string Utf8Of(unsigned code) {
  std::string text;
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
  return text;
}

class Table {
public:
  explicit Table(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return;
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes_.append(buffer, n);
    std::fclose(file);
    ok_ = bytes_.compare(0, 5, "GBKT1") == 0;
    at_ = 5;
  }
  bool Ok() const { return ok_; }
  bool Next(std::string& entry) {
    if (at_ >= bytes_.size()) return false;
    const std::size_t size = static_cast<unsigned char>(bytes_[at_]);
    if (at_ + 1 + size > bytes_.size()) return false;
    entry.assign(bytes_, at_ + 1, size);
    at_ += 1 + size;
    return true;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

private:
  std::string bytes_;
  std::size_t at_ = 0;
  bool ok_ = false;
};

struct Mismatches {
  std::size_t count = 0;
  std::vector<std::string> shown;
  void Add(const std::string& input, const std::string& want, const std::string& got) {
    if (++count <= 40) shown.push_back("in " + Hex(input) + ": iconv " + Hex(want) + "| Windows " + Hex(got));
  }
  std::string Text() const {
    std::string text;
    for (const std::string& line : shown) text += "\n  " + line;
    return text;
  }
};

TEST(CodePageExhaustive, EveryByteEveryPairAndEveryBmpCodePointConvertAsInThePortableBuild) {
  Table table(TablePath());
  ASSERT_TRUE(table.Ok()) << "no code-page table at " << TablePath()
                          << ": it is written by native/GbkTable (ctest fixture gbk_table)";
  Mismatches toUtf8, toGbk;
  std::string want;
  for (unsigned b = 0; b < 0x100; ++b) {
    const std::string input(1, static_cast<char>(b));
    ASSERT_TRUE(table.Next(want));
    const std::string got = GbkToUtf8(input);
    if (got != want) toUtf8.Add(input, want, got);
  }
  for (unsigned pair = 0; pair < 0x10000; ++pair) {
    const char bytes[2] = {static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF)};
    const std::string input(bytes, 2);
    ASSERT_TRUE(table.Next(want));
    const std::string got = GbkToUtf8(input);
    if (got != want) toUtf8.Add(input, want, got);
  }
  for (unsigned code = 0; code < 0x10000; ++code) {
    const std::string input = Utf8Of(code);
    ASSERT_TRUE(table.Next(want));
    const std::string got = Utf8ToGbk(input);
    if (code >= 0xD800 && code <= 0xDFFF) {
      // Not UTF-8: the two converters cut such a sequence into different
      // numbers of broken characters. Either way, only question marks; the
      // plugin never meets one, as its UTF-8 comes from the JSON parser.
      const bool onlyMarks = !got.empty() && got.find_first_not_of('?') == std::string::npos;
      if (!onlyMarks || want.empty() || want.find_first_not_of('?') != std::string::npos) toGbk.Add(input, want, got);
      continue;
    }
    if (got != want) toGbk.Add(input, want, got);
  }
  EXPECT_TRUE(table.AtEnd());
  EXPECT_EQ(toUtf8.count, 0u) << "GBK to UTF-8 differs on " << toUtf8.count << " inputs:" << toUtf8.Text();
  EXPECT_EQ(toGbk.count, 0u) << "UTF-8 to GBK differs on " << toGbk.count << " code points:" << toGbk.Text();
}

}  // namespace

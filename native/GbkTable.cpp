// Writes the code-page table of the portable (iconv) build to stdout, for the
// exhaustive comparison with the DLL's Windows converters under Wine:
//   "GBKT1", then one entry per input, each a length byte and the output:
//   GbkToUtf8 of every byte 0x00..0xFF, then of every two bytes 0x0000..0xFFFF
//   (first byte high), then Utf8ToGbk of every BMP code point 0x0000..0xFFFF in
//   UTF-8 (the surrogates as their three-byte forms, which are not UTF-8).
#include <cstdio>
#include <string>

#include "support/CodePage.h"

namespace {

void Put(const std::string& out) {
  std::fputc(static_cast<int>(out.size()), stdout);
  std::fwrite(out.data(), 1, out.size(), stdout);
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

}  // namespace

int main() {
  std::fwrite("GBKT1", 1, 5, stdout);
  for (unsigned b = 0; b < 0x100; ++b) Put(GbkToUtf8(std::string(1, static_cast<char>(b))));
  for (unsigned pair = 0; pair < 0x10000; ++pair) {
    const char bytes[2] = {static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF)};
    Put(GbkToUtf8(std::string(bytes, 2)));
  }
  for (unsigned code = 0; code < 0x10000; ++code) Put(Utf8ToGbk(Utf8Of(code)));
  return std::fflush(stdout) == 0 ? 0 : 1;
}

#ifndef _WIN32
// GBK <-> UTF-8 through iconv, so that the support library also builds and runs
// natively. Behaves like the Windows converters: U+FFFD for broken GBK, "?" for
// whatever GBK cannot hold.
#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/CodePage.h"

namespace {

constexpr const char* kReplacementUtf8 = "\xEF\xBF\xBD";

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

class Converter {
public:
  // The second pair of names is tried when iconv lacks the first.
  Converter(const char* to, const char* from, const char* otherTo, const char* otherFrom)
      : handle_(iconv_open(to, from)) {
    if (handle_ == Invalid()) handle_ = iconv_open(otherTo, otherFrom);
  }
  ~Converter() {
    if (handle_ != Invalid()) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool Valid() const { return handle_ != Invalid(); }

  // Converts as much as it can; stops at the first bad or incomplete sequence and
  // leaves *input pointing at it. Returns false when it stopped early.
  bool Run(const char*& input, std::size_t& left, std::string& out) {
    char buffer[4096];
    while (left > 0) {
      char* in = const_cast<char*>(input);
      char* target = buffer;
      std::size_t room = sizeof buffer;
      const std::size_t result = iconv(handle_, &in, &left, &target, &room);
      out.append(buffer, static_cast<std::size_t>(target - buffer));
      input = in;
      if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
        iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        return false;
      }
    }
    return true;
  }

private:
  static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }
  iconv_t handle_;
};

bool IsGbkLead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

// Length of the UTF-8 sequence at text[0] when it is well formed, else 1.
std::size_t Utf8SequenceLength(const char* text, std::size_t left) {
  const unsigned char b = static_cast<unsigned char>(text[0]);
  std::size_t size = 1;
  if (b >= 0xC2 && b <= 0xDF) {
    size = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    size = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    size = 4;
  }
  if (size > left) return 1;
  for (std::size_t i = 1; i < size; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return size;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  Converter converter("UTF-8", "CP936", "UTF-8", "GBK");
  std::string out;
  if (!converter.Valid()) return out;
  const char* input = gbk.data();
  std::size_t left = gbk.size();
  while (!converter.Run(input, left, out)) {
    // As on Windows: a lead byte before an ASCII byte loses only itself.
    const unsigned char b = static_cast<unsigned char>(*input);
    std::size_t skip = 1;
    if (IsGbkLead(b) && left >= 2 && static_cast<unsigned char>(input[1]) >= 0x80) skip = 2;
    out += kReplacementUtf8;
    input += skip;
    left -= skip;
  }
  return out;
}

std::string Utf8ToGbk(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  Converter converter("CP936", "UTF-8", "GBK", "UTF-8");
  std::string out;
  if (!converter.Valid()) return out;
  const char* input = utf8.data();
  std::size_t left = utf8.size();
  while (!converter.Run(input, left, out)) {
    const std::size_t skip = Utf8SequenceLength(input, left);
    out += '?';
    input += skip;
    left -= skip;
  }
  return out;
}

#endif  // _WIN32

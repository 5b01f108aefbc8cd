#ifndef _WIN32
// GBK <-> UTF-8 through iconv, so that the support library also builds and runs
// natively. Behaves like the Windows converters: U+FFFD for broken GBK, "?" for
// whatever GBK cannot hold, and the private use area for the double-byte codes
// that GBK leaves to users or unassigned.
#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

bool IsGbkTrail(unsigned char b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

constexpr char32_t kFirstPrivateUse = 0xE000;
constexpr char32_t kWindowsByteFF = 0xF8F5;  // Windows writes it as the single byte 0xFF

// Windows' code page 936 gives the double-byte codes that GBK leaves to users
// or unassigned the code points U+E000 onwards, and takes them back; iconv
// rejects them. The same mapping here: the three user-defined areas in turn
// (AAA1-AFFE, F8A1-FEFE, A140-A7A0), then every other double-byte code that
// iconv rejects, in the order of the codes.
class PrivateUseCodes {
public:
  static const PrivateUseCodes& Get() {
    static const PrivateUseCodes codes;
    return codes;
  }
  // 0 when the code is not mapped.
  char32_t FromGbk(unsigned code) const { return code < privateOf_.size() ? privateOf_[code] : 0; }
  unsigned ToGbk(char32_t point) const {
    return point >= kFirstPrivateUse && point - kFirstPrivateUse < gbkOf_.size() ? gbkOf_[point - kFirstPrivateUse] : 0;
  }

private:
  PrivateUseCodes() : privateOf_(0x10000, 0) {
    for (unsigned lead = 0xAA; lead <= 0xAF; ++lead) {
      for (unsigned trail = 0xA1; trail <= 0xFE; ++trail) Add(lead << 8 | trail);
    }
    for (unsigned lead = 0xF8; lead <= 0xFE; ++lead) {
      for (unsigned trail = 0xA1; trail <= 0xFE; ++trail) Add(lead << 8 | trail);
    }
    for (unsigned lead = 0xA1; lead <= 0xA7; ++lead) {
      for (unsigned trail = 0x40; trail <= 0xA0; ++trail) {
        if (trail != 0x7F) Add(lead << 8 | trail);
      }
    }
    iconv_t converter = iconv_open("UTF-8", "CP936");
    if (converter == reinterpret_cast<iconv_t>(-1)) converter = iconv_open("UTF-8", "GBK");
    if (converter == reinterpret_cast<iconv_t>(-1)) return;
    for (unsigned code = 0x8140; code <= 0xFEFE; ++code) {
      if (!IsGbkLead(static_cast<unsigned char>(code >> 8)) || !IsGbkTrail(static_cast<unsigned char>(code & 0xFF)) ||
          privateOf_[code] != 0) {
        continue;
      }
      char bytes[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
      char out[8];
      char* in = bytes;
      char* to = out;
      std::size_t left = 2, room = sizeof out;
      if (iconv(converter, &in, &left, &to, &room) == static_cast<std::size_t>(-1)) {
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
        Add(code);
      }
    }
    iconv_close(converter);
  }

  void Add(unsigned code) {
    privateOf_[code] = kFirstPrivateUse + static_cast<char32_t>(gbkOf_.size());
    gbkOf_.push_back(static_cast<std::uint16_t>(code));
  }

  std::vector<char32_t> privateOf_;    // by GBK code
  std::vector<std::uint16_t> gbkOf_;  // by code point - U+E000
};

void AppendUtf8(char32_t point, std::string& out) {
  out += static_cast<char>(0xE0 | (point >> 12));
  out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (point & 0x3F));
}

// The private-use code point (U+E000 to U+FFFF) of a three-byte UTF-8 sequence at text, or 0.
char32_t PrivateUseAt(const char* text, std::size_t left) {
  if (left < 3 || (static_cast<unsigned char>(text[0]) != 0xEE && static_cast<unsigned char>(text[0]) != 0xEF)) return 0;
  const unsigned char b1 = static_cast<unsigned char>(text[1]);
  const unsigned char b2 = static_cast<unsigned char>(text[2]);
  if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
  return static_cast<char32_t>((static_cast<unsigned char>(text[0]) & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F));
}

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
    const unsigned char b = static_cast<unsigned char>(*input);
    if (IsGbkLead(b) && left >= 2) {
      const char32_t point =
          PrivateUseCodes::Get().FromGbk(static_cast<unsigned>(b) << 8 | static_cast<unsigned char>(input[1]));
      if (point != 0) {
        AppendUtf8(point, out);
        input += 2;
        left -= 2;
        continue;
      }
    }
    // As on Windows: a lead byte before an ASCII byte loses only itself.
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
    const char32_t point = PrivateUseAt(input, left);
    if (point == kWindowsByteFF) {
      out += '\xFF';
      input += 3;
      left -= 3;
      continue;
    }
    const unsigned code = PrivateUseCodes::Get().ToGbk(point);
    if (code != 0) {
      out += static_cast<char>(code >> 8);
      out += static_cast<char>(code & 0xFF);
      input += 3;
      left -= 3;
      continue;
    }
    const std::size_t skip = Utf8SequenceLength(input, left);
    out += '?';
    input += skip;
    left -= skip;
  }
  return out;
}

#endif  // _WIN32

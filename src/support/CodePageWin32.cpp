#ifdef _WIN32
// GBK <-> UTF-8 through the Windows converters. The code page is named
// explicitly: the host speaks GBK whatever the machine's ANSI code page is.
#include "support/CodePage.h"

#include <windows.h>

#include <string>
#include <string_view>

namespace {

constexpr UINT kGbkCodePage = 936;
constexpr wchar_t kReplacement = 0xFFFD;

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool IsGbkLead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

// A text in a 32-bit process never reaches 2 GB, so its length fits an int.
int Length(std::size_t size) { return static_cast<int>(size); }

// Converts one character on its own; 0 when the code page rejects it.
int DecodeOne(const char* bytes, std::size_t size, wchar_t* out) {
  return MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, bytes, Length(size), out, 2);
}

std::wstring GbkToWide(std::string_view gbk) {
  std::wstring wide;
  const int needed = MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, gbk.data(), Length(gbk.size()), nullptr, 0);
  if (needed > 0) {
    wide.resize(static_cast<std::size_t>(needed));
    MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, gbk.data(), Length(gbk.size()), wide.data(), needed);
    return wide;
  }
  // Some sequence is invalid: go character by character. A lead byte followed by an
  // ASCII byte loses only itself, so a quotation mark or bracket after a broken
  // character keeps its meaning.
  wide.reserve(gbk.size());
  std::size_t i = 0;
  while (i < gbk.size()) {
    const unsigned char b = static_cast<unsigned char>(gbk[i]);
    if (b < 0x80) {
      wide.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
    const std::size_t size = IsGbkLead(b) && i + 1 < gbk.size() ? 2 : 1;
    wchar_t out[2];
    const int produced = DecodeOne(gbk.data() + i, size, out);
    if (produced > 0) {
      wide.append(out, static_cast<std::size_t>(produced));
      i += size;
      continue;
    }
    wide.push_back(kReplacement);
    i += size == 2 && static_cast<unsigned char>(gbk[i + 1]) >= 0x80 ? 2 : 1;
  }
  return wide;
}

std::string WideToUtf8(const std::wstring& wide) {
  std::string utf8;
  if (wide.empty()) return utf8;
  const int needed = WideCharToMultiByte(CP_UTF8, 0, wide.data(), Length(wide.size()), nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return utf8;
  utf8.resize(static_cast<std::size_t>(needed));
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), Length(wide.size()), utf8.data(), needed, nullptr, nullptr);
  return utf8;
}

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring wide;
  const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), Length(utf8.size()), nullptr, 0);
  if (needed <= 0) return wide;
  wide.resize(static_cast<std::size_t>(needed));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), Length(utf8.size()), wide.data(), needed);
  return wide;
}

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// GBK has nothing outside the BMP: a surrogate pair is one character and becomes
// one "?", not one per UTF-16 unit.
void CollapseSurrogates(std::wstring& wide) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = wide[i];
    if (IsHighSurrogate(c) && i + 1 < wide.size() && IsLowSurrogate(wide[i + 1])) {
      wide[out++] = L'?';
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      wide[out++] = L'?';
    } else {
      wide[out++] = c;
    }
  }
  wide.resize(out);
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  return WideToUtf8(GbkToWide(gbk));
}

std::string Utf8ToGbk(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  std::wstring wide = Utf8ToWide(utf8);
  CollapseSurrogates(wide);
  std::string gbk;
  if (wide.empty()) return gbk;
  // No best fit: a character GBK lacks becomes "?", never a look-alike.
  const int needed = WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide.data(), Length(wide.size()), nullptr,
                                         0, "?", nullptr);
  if (needed <= 0) return gbk;
  gbk.resize(static_cast<std::size_t>(needed));
  WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide.data(), Length(wide.size()), gbk.data(), needed, "?",
                      nullptr);
  return gbk;
}

#endif  // _WIN32

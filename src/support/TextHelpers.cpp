/*
 * Searches, splits, trims and converts GBK text held as raw bytes. The scanning functions step
 * over a lead byte together with the byte after it, so a trail byte is never mistaken for a
 * separator, space or digit. SplitText relies on FindText for its cuts, and ShortIdText on
 * TextWithoutLast. Nothing here keeps state between calls.
 */
#include "support/TextHelpers.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool IsGbkLead(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return b >= 0x81 && b <= 0xFE;
}

// Bytes of the character that starts at i: a lead byte takes the byte after it along.
std::size_t CharacterSize(std::string_view text, std::size_t i) {
  // A lead byte that ends the text counts as one byte, which keeps callers' substr and index steps
  // within range.
  return IsGbkLead(text[i]) && i + 1 < text.size() ? 2 : 1;
}

bool IsFullWidthSpace(std::string_view text, std::size_t i) {
  return i + 1 < text.size() && static_cast<unsigned char>(text[i]) == 0xA1 &&
         static_cast<unsigned char>(text[i + 1]) == 0xA1;
}

// 0xA3 0xA1..0xFE are the full-width forms of "!" to "~".
bool IsFullWidthAscii(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size() || static_cast<unsigned char>(text[i]) != 0xA3) return false;
  const unsigned char second = static_cast<unsigned char>(text[i + 1]);
  return second >= 0xA1 && second <= 0xFE;
}

bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// The offset must fall on a character boundary, or the walk pairs bytes wrongly. Searching for "A"
// in the bytes 81 41 41 gives 2, since the 41 at 1 is a trail byte.
std::size_t FindText(std::string_view text, std::string_view word, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  if (word.empty()) return from;
  // A tight loop over the bytes: the short-ID files are scanned whole on every store.
  const char first = word[0];
  const std::size_t size = text.size();
  const char* data = text.data();
  // Testing i < size first keeps size - i from wrapping.
  for (std::size_t i = from; i < size && word.size() <= size - i;) {
    const char c = data[i];
    if (c == first && text.compare(i, word.size(), word) == 0) return i;
    i += (IsGbkLead(c) && i + 1 < size) ? 2 : 1;
  }
  return std::string_view::npos;
}

// Empty pieces are kept except a last one: ",a,," gives "", "a", "". A nonzero limit drops the
// rest of the text, so "a,b,c" with limit 2 gives "a" and "b".
std::vector<std::string> SplitText(std::string_view text, std::string_view separator, std::size_t limit) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  std::size_t start = 0;
  while (limit == 0 || pieces.size() < limit) {
    const std::size_t found = FindText(text, separator, start);
    if (found == std::string_view::npos) {
      if (start < text.size()) pieces.emplace_back(text.substr(start));
      break;
    }
    pieces.emplace_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  return pieces;
}

std::int32_t TextToInt(std::string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (IsFullWidthAscii(text, i)) {
      // For example, A3 B1 becomes 31, the digit "1".
      ascii += static_cast<char>(static_cast<unsigned char>(text[i + 1]) - 0x80);
      i += 2;
    } else if (IsFullWidthSpace(text, i)) {
      ascii += ' ';
      i += 2;
    } else {
      const std::size_t size = CharacterSize(text, i);
      ascii.append(text.substr(i, size));
      i += size;
    }
  }

  std::size_t i = 0;
  while (i < ascii.size() && IsCSpace(ascii[i])) ++i;
  bool negative = false;
  if (i < ascii.size() && (ascii[i] == '+' || ascii[i] == '-')) {
    negative = ascii[i] == '-';
    ++i;
  }
  // Unsigned arithmetic wraps without undefined behaviour, exactly as 32-bit
  // two's complement does.
  std::uint32_t value = 0;
  for (; i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9'; ++i) {
    value = value * 10u + static_cast<std::uint32_t>(ascii[i] - '0');
  }
  if (negative) value = 0u - value;
  if (value <= 0x7FFFFFFFu) return static_cast<std::int32_t>(value);
  // Negates without overflowing: for 0x80000000, ~value is 0x7FFFFFFF, and -2147483647 - 1 is the
  // smallest int32.
  return -static_cast<std::int32_t>(~value) - 1;
}

bool StartsWith(std::string_view text, std::string_view word) { return text.substr(0, word.size()) == word; }

std::string RemoveAllSpaces(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
    } else if (IsFullWidthSpace(text, i)) {
      // The pair A1 A1 is tested only at character starts, so B0 A1 A1 A2 stays whole.
      i += 2;
    } else {
      const std::size_t size = CharacterSize(text, i);
      result.append(text.substr(i, size));
      i += size;
    }
  }
  return result;
}

// The count is in bytes, so a two-byte character uses up two of it.
std::string TextWithoutLast(std::string_view text, std::size_t count) {
  if (text.size() <= count) return {};
  return std::string(text.substr(0, text.size() - count));
}

// An id of count bytes or fewer leaves just the mark and the dots.
std::string ShortIdText(std::string_view id, std::size_t count) { return "┃" + TextWithoutLast(id, count) + "..."; }

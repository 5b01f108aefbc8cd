// The GBK-aware text helpers on any text and word. Checks what must hold for
// every input: searches match only at character starts and find the first such
// match; pieces of SplitText joined with the separator give the text back; the
// edits keep or drop exactly what they say; TextToInt reads the numbers it is
// given in any mix of half-width and full-width forms.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/TextHelpers.h"
#include "support/TimeText.h"
#include "TextOracles.h"

namespace {

// Aborting ends the process, which libFuzzer reports as a crash and saves the input for; the text
// printed first tells which property failed.
void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// The casts matter where char is signed: a byte such as 0x81 would otherwise compare as negative.
// 0x80 and 0xFF count as characters of one byte.
bool IsLead(char c) { return static_cast<unsigned char>(c) >= 0x81 && static_cast<unsigned char>(c) != 0xFF; }

// The characters of a GBK text: a lead byte takes the byte after it along.
std::vector<std::string_view> Characters(std::string_view text) {
  std::vector<std::string_view> characters;
  for (std::size_t i = 0; i < text.size();) {
    // A lead byte with nothing after it stands alone, so 0x81 0x41 0x81 gives sizes 2 and 1. The
    // second byte is taken whatever its value.
    const std::size_t size = IsLead(text[i]) && i + 1 < text.size() ? 2 : 1;
    // The pieces are views into text, so the text must outlive the vector.
    characters.push_back(text.substr(i, size));
    i += size;
  }
  return characters;
}

// starts[i]: whether a character starts at byte i; the end counts as one.
std::vector<bool> CharacterStarts(std::string_view text) {
  std::vector<bool> starts(text.size() + 1, false);
  std::size_t i = 0;
  for (const std::string_view c : Characters(text)) {
    starts[i] = true;
    i += c.size();
  }
  starts[text.size()] = true;
  return starts;
}

bool MatchesAt(std::string_view text, std::string_view word, std::size_t at) {
  // The bound on at comes first because substr throws beyond the end. An empty word matches at
  // every position, the end included.
  return at <= text.size() && text.substr(at, word.size()) == word && word.size() <= text.size() - at;
}

// A word whose characters, once inside a text, end where the word ends.
bool EndsWhole(std::string_view word) { return word.empty() || Characters(word).back().size() == 2 || !IsLead(word.back()); }

// Only the ASCII space and the full-width one count here; tabs and line breaks do not.
bool IsSpace(std::string_view character) { return character == " " || character == "\xA1\xA1"; }

std::string Join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += separator;
    joined += pieces[i];
  }
  return joined;
}

// Goes byte by byte, not by character, so a digit that follows a lead byte counts too.
std::string Digits(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

// Searches the plain way, trying each character start in turn. The starts are counted from the
// beginning of the text, not from the given offset, so an offset inside a character finds nothing
// before the next start.
void CheckFind(std::string_view text, std::string_view word, std::size_t from) {
  const std::vector<bool> starts = CharacterStarts(text);
  const std::size_t found = FindText(text, word, from);
  std::size_t first = std::string_view::npos;
  // The end is tried as well, since an empty word matches there.
  for (std::size_t i = from; i <= text.size(); ++i) {
    if (starts[i] && MatchesAt(text, word, i)) {
      first = i;
      break;
    }
  }
  Require(found == first, "FindText gives the first match at a character start");
  Require(StartsWith(text, word) == (FindText(text, word) == 0), "StartsWith is a match at 0");
}

void CheckSplit(std::string_view text, std::string_view separator, std::size_t limit) {
  const std::vector<std::string> pieces = SplitText(text, separator);
  if (text.empty()) {
    Require(pieces.empty(), "an empty text has no pieces");
    return;
  }
  if (separator.empty()) {
    Require(pieces.size() == 1 && pieces[0] == text, "no separator: the text is one piece");
    return;
  }
  const std::string joined = Join(pieces, separator);
  // For "a:" split at ":", both the pieces "a" and "" and the single piece "a" pass: the first
  // joins to the text itself, the second does so once one more separator is added.
  const bool droppedEmpty = joined + std::string(separator) == text;
  Require(joined == text || droppedEmpty, "the pieces joined give the text, but for a final empty piece");
  // A separator ending in a lone lead byte can match the first half of a two-byte character. What
  // follows then starts in mid-character and divides into characters differently when searched by
  // itself, so the property is not asked of it.
  if (EndsWhole(separator)) {
    for (const std::string& piece : pieces) {
      Require(FindText(piece, separator) == std::string::npos, "no piece holds the separator");
    }
  }
  const std::vector<std::string> limited = SplitText(text, separator, limit);
  // A limit of 0 means no limit. With three pieces, limits 0 and 4 expect all three and limit 2
  // the first two.
  const std::size_t expected = limit == 0 || limit > pieces.size() ? pieces.size() : limit;
  Require(limited == std::vector<std::string>(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(expected)),
          "a limit keeps the first pieces");
}

void CheckEdits(std::string_view text, std::string_view word) {
  const std::size_t found = FindText(text, word);
  std::string removed(text);
  if (!word.empty() && found != std::string_view::npos) removed.erase(found, word.size());
  Require(RemoveFirst(text, word) == removed, "RemoveFirst drops the first match");
  // Offset 0 is a character start whatever the word ends with, so both checks hold even when its
  // last byte is a lead that pairs with the first byte of the text.
  const std::string prefixed = std::string(word) + std::string(text);
  Require(StartsWith(prefixed, word), "a text starts with its leading word");
  Require(RemoveFirst(prefixed, word) == text, "RemoveFirst drops the leading word");

  const std::string spaceless = RemoveAllSpaces(text);
  std::vector<std::string_view> kept;
  // A space byte taken along by a lead byte is part of that character and stays: 0x20 0x81 0x20
  // loses only its first byte.
  for (const std::string_view c : Characters(text)) {
    if (!IsSpace(c)) kept.push_back(c);
  }
  // Comparing characters instead of bytes also shows that dropping spaces leaves the other
  // characters divided as before.
  Require(Characters(spaceless) == kept, "RemoveAllSpaces drops the spaces and keeps every other character");
  Require(ExtractDigits(spaceless) == ExtractDigits(text), "spaces hold no digits");

  const std::string digits = ExtractDigits(text);
  Require(digits == Digits(text), "ExtractDigits keeps every ASCII digit in order");
  Require(ExtractDigits(digits) == digits, "ExtractDigits of digits is the same");
  // This holds for any word because digits are picked by byte: a word ending in 0x81 before a text
  // starting with "5" still leaves the 5 a digit.
  Require(ExtractDigits(prefixed) == ExtractDigits(word) + digits, "ExtractDigits works piece by piece");
}

// The count is in bytes, so the cut may fall inside a two-byte character.
void CheckCuts(std::string_view text, std::size_t count) {
  const std::string cut = TextWithoutLast(text, count);
  if (text.size() <= count) {
    Require(cut.empty(), "a text of count bytes or fewer is cut to nothing");
  } else {
    Require(cut == text.substr(0, text.size() - count), "TextWithoutLast keeps the first bytes");
  }
  Require(ShortIdText(text, count) == "\xA9\xA7" + cut + "...", "ShortIdText frames the cut ID");  // "┃" in GBK
}

// A number written with leading white space, a sign and digits in any mix of
// half-width and full-width forms, then something that is no digit.
void CheckTextToInt(FuzzedDataProvider& input) {
  static const char* const kSpaces[] = {" ", "\t", "\n", "\v", "\f", "\r", "\xA1\xA1"};
  std::string text;
  for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 3); n > 0; --n) {
    text += kSpaces[input.ConsumeIntegralInRange<std::size_t>(0, 6)];
  }
  const int sign = input.ConsumeIntegralInRange<int>(0, 4);  // none, +, -, full-width + and -
  const char* const kSigns[] = {"", "+", "-", "\xA3\xAB", "\xA3\xAD"};
  text += kSigns[sign];
  const bool negative = sign == 2 || sign == 4;
  std::uint32_t expected = 0;
  // Up to 24 digits go well past 32 bits, and with none the expected value is 0, even after a
  // sign.
  for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 24); n > 0; --n) {
    const unsigned digit = input.ConsumeIntegralInRange<unsigned>(0, 9);
    if (input.ConsumeBool()) {
      text += static_cast<char>('0' + digit);
    } else {
      text += "\xA3";
      // The full-width digits are 0xA3 followed by 0xB0 to 0xB9, so 7 is written 0xA3 0xB7.
      text += static_cast<char>(0xB0 + digit);
    }
    expected = expected * 10 + digit;  // wraps in 32 bits, as TextToInt does
  }
  // Negating in unsigned arithmetic cannot overflow: 5 becomes 4294967295 - 4, the same bits as
  // -5.
  if (negative) expected = 0u - expected;
  // The "x" ends the number; without it, random bytes that begin with a digit would extend it.
  text += "x" + input.ConsumeRandomLengthString(16);
  Require(static_cast<std::uint32_t>(TextToInt(text)) == expected, "TextToInt reads the written number");
}

// The fields take any int, so months and hours far out of range are tried. Only the form of the
// result is checked; a minus sign would fail, as Digits drops it.
void CheckTimes(FuzzedDataProvider& input) {
  LocalDateTime when;
  when.year = input.ConsumeIntegral<int>();
  when.month = input.ConsumeIntegral<int>();
  when.day = input.ConsumeIntegral<int>();
  when.hour = input.ConsumeIntegral<int>();
  when.minute = input.ConsumeIntegral<int>();
  when.second = input.ConsumeIntegral<int>();
  const std::string seconds = UnixTimeText(when);
  Require(!seconds.empty() && seconds.size() <= 10 && Digits(seconds) == seconds, "UnixTimeText is up to 10 digits");
  Require(!DateTimeText(when).empty(), "DateTimeText gives a text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The provider hands out its bytes in the order of the calls, so moving, adding or resizing a
  // draw changes what saved inputs mean.
  FuzzedDataProvider input(data, size);
  const std::string word = input.ConsumeRandomLengthString(8);
  const std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 40);
  const std::size_t fromCharacter = input.ConsumeIntegralInRange<std::size_t>(0, 16);
  const std::string text = input.ConsumeRandomLengthString(1024);

  std::size_t from = 0;
  const std::vector<std::string_view> characters = Characters(text);
  // Turns a number of characters into a byte offset that is a character start, stopping at the
  // end: for 0xA1 0xA1 "a", 1 gives 2 and 2 or more gives 3.
  for (std::size_t i = 0; i < fromCharacter && i < characters.size(); ++i) from += characters[i].size();
  CheckFind(text, word, from);
  CheckSplit(text, word, limit);
  CheckEdits(text, word);
  CheckCuts(text, count);
  Require(TextToInt(text) == TextToInt(text + "x"), "TextToInt stops at the first non-digit");
  CheckTextToInt(input);
  CheckTimes(input);
  return 0;
}

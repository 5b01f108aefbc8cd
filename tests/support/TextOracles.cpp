#include "TextOracles.h"

#include <cstdint>

#include "support/TextHelpers.h"

std::string RemoveFirst(std::string_view text, std::string_view word) {
  std::string result(text);
  if (word.empty()) return result;
  const std::size_t found = FindText(text, word);
  if (found != std::string_view::npos) result.erase(found, word.size());
  return result;
}

std::string ExtractDigits(std::string_view text) {
  // No byte of a GBK two-byte character lies in "0".."9", so bytes will do.
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

namespace {

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
// Plain calendar arithmetic: no time zone, no daylight saving.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

std::int64_t CalendarSeconds(const LocalDateTime& when) {
  return DaysFromCivil(when.year, when.month, when.day) * 86400 + std::int64_t{when.hour} * 3600 +
         std::int64_t{when.minute} * 60 + when.second;
}

}  // namespace

std::string UnixTimeText(const LocalDateTime& when) {
  LocalDateTime origin;
  origin.hour = 8;
  const std::int64_t seconds = CalendarSeconds(when) - CalendarSeconds(origin);
  // A clock set before the origin would need a sign, which the text never has.
  if (seconds <= 0) return "0";
  std::string text = std::to_string(seconds);
  if (text.size() > 10) text.resize(10);
  return text;
}

#include "support/TimeText.h"

#include <cstdint>
#include <ctime>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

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

#ifdef _WIN32
// GetLocalTime, not time() and localtime(): the 32-bit toolchain's time_t ends
// in January 2038, and the calendar fields are all the texts need anyway.
LocalDateTime CurrentLocalDateTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  LocalDateTime when;
  when.year = now.wYear;
  when.month = now.wMonth;
  when.day = now.wDay;
  when.hour = now.wHour;
  when.minute = now.wMinute;
  when.second = now.wSecond;
  return when;
}
#else
LocalDateTime CurrentLocalDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (localtime_r(&now, &parts) == nullptr) return {};
  LocalDateTime when;
  when.year = parts.tm_year + 1900;
  when.month = parts.tm_mon + 1;
  when.day = parts.tm_mday;
  when.hour = parts.tm_hour;
  when.minute = parts.tm_min;
  when.second = parts.tm_sec;
  return when;
}
#endif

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

std::string UnixTimeText() { return UnixTimeText(CurrentLocalDateTime()); }

std::string DateTimeText(const LocalDateTime& when) {
  std::string text = std::to_string(when.year) + "年" + std::to_string(when.month) + "月" + std::to_string(when.day) + "日";
  if (when.second != 0) {
    text += std::to_string(when.hour) + "时" + std::to_string(when.minute) + "分" + std::to_string(when.second) + "秒";
  } else if (when.minute != 0) {
    text += std::to_string(when.hour) + "时" + std::to_string(when.minute) + "分";
  } else if (when.hour != 0) {
    text += std::to_string(when.hour) + "时";
  }
  return text;
}

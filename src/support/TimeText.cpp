/*
 * Reads the local clock into calendar fields and formats such fields as Chinese text. The clock
 * reader has one body per platform, chosen at compile time; both fill the struct that DateTimeText
 * takes.
 */
#include "support/TimeText.h"

#include <ctime>
#include <string>

#ifdef _WIN32
#include <windows.h>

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
  // tm counts years from 1900 and months from 0, so 125 and 2 become 2025 and 3.
  when.year = parts.tm_year + 1900;
  when.month = parts.tm_mon + 1;
  when.day = parts.tm_mday;
  when.hour = parts.tm_hour;
  when.minute = parts.tm_min;
  when.second = parts.tm_sec;
  return when;
}
#endif

std::string DateTimeText(const LocalDateTime& when) {
  std::string text = std::to_string(when.year) + "年" + std::to_string(when.month) + "月" + std::to_string(when.day) + "日";
  // The smallest nonzero field decides how much is shown, and zeros above it stay: 0:00:07 gives
  // 0时0分7秒, 9:05:00 gives 9时5分, midnight the date alone.
  if (when.second != 0) {
    text += std::to_string(when.hour) + "时" + std::to_string(when.minute) + "分" + std::to_string(when.second) + "秒";
  } else if (when.minute != 0) {
    text += std::to_string(when.hour) + "时" + std::to_string(when.minute) + "分";
  } else if (when.hour != 0) {
    text += std::to_string(when.hour) + "时";
  }
  return text;
}

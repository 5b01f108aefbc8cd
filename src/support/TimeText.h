#pragma once
// Local wall-clock time as the chat texts show it.
#include <string>

struct LocalDateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

LocalDateTime CurrentLocalDateTime();

// "2025年3月1日9时5分7秒", dropping trailing zero fields of the time.
std::string DateTimeText(const LocalDateTime& when);

#pragma once
// The one place where texts change encoding. The host speaks GBK (code page 936);
// the JSON document keeps UTF-8 inside.
#include <string>
#include <string_view>

// GBK bytes to UTF-8. Invalid GBK sequences come out as U+FFFD.
std::string GbkToUtf8(std::string_view gbk);

// UTF-8 to GBK. A character that GBK cannot represent comes out as "?".
std::string Utf8ToGbk(std::string_view utf8);

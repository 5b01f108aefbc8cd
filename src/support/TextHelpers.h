#pragma once
// Byte-exact text operations on GBK texts. Searches step over a two-byte GBK
// character whole, so a match only ever starts where a character starts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Position of the first occurrence of word at or after from (a character start), or npos.
std::size_t FindText(std::string_view text, std::string_view word, std::size_t from = 0);

// Pieces between the separators; no final empty piece; limit 0 means no limit.
std::vector<std::string> SplitText(std::string_view text, std::string_view separator, std::size_t limit = 0);

// atoi after turning full-width ASCII forms into ASCII; wraps in 32 bits.
std::int32_t TextToInt(std::string_view text);

bool StartsWith(std::string_view text, std::string_view word);
std::string RemoveAllSpaces(std::string_view text);
std::string TextWithoutLast(std::string_view text, std::size_t count);
std::string ShortIdText(std::string_view id, std::size_t count);

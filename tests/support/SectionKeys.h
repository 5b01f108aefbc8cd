#pragma once
// The key scan of the short-ID files: which keys a section holds, as the
// numbering of new short IDs counts them, and which values would change a
// file's structure. Portable: no file access here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Key names of a section, scanned from the file text. The body starts after the
// header's "]" and its CR LF and ends before the next "["; without one it runs
// to the end less the file's last byte. Every "=" of the body ends a key: the
// key is what follows the chunk's last CR LF.
std::vector<std::string> ListSectionKeysInText(std::string_view text, std::string_view section);
// How many keys that scan finds, without making them.
std::size_t CountSectionKeysInText(std::string_view text, std::string_view section);

// A value that would change the structure of the file it is written into.
bool BreaksFileStructure(std::string_view value);

/*
 * Finds a section's key names by cutting the file text at its "=" signs, not line by line, so
 * stray text before an "=" counts as a key too. Both public scans run on the same joined string of
 * keys, the list by splitting it and the count by walking its separators, which keeps the two in
 * step. A "|" inside a key therefore counts as two keys for both.
 */
#include "SectionKeys.h"

#include "support/TextHelpers.h"

namespace {

// The section's keys joined by "|".
std::string JoinedSectionKeys(std::string_view text, std::string_view section) {
  const std::string header = "[" + std::string(section) + "]";
  const std::size_t headerAt = FindText(text, header);
  if (headerAt == std::string_view::npos) return {};
  const std::size_t sectionLength = section.size();
  const std::size_t nextBracket = FindText(text, "[", headerAt + sectionLength + 1);
  // Length + 4 skips "[", "]", CR and LF: for "[msgid]" at 0 the body starts at 9.
  const std::size_t bodyStart = headerAt + sectionLength + 4;
  const std::size_t bodyEnd = nextBracket != std::string_view::npos ? nextBracket : text.size() - 1;
  if (bodyEnd <= bodyStart || bodyStart >= text.size()) return {};
  const std::string_view body = text.substr(bodyStart, bodyEnd - bodyStart);
  // Without this, a body of notes alone would be one chunk and come back as a key.
  if (body.find('=') == std::string_view::npos) return {};

  // The chunks between the "=" of the body, as SplitText cuts them.
  std::vector<std::string_view> chunks;
  for (std::size_t start = 0;;) {
    const std::size_t found = FindText(body, "=", start);
    if (found == std::string_view::npos) {
      if (start < body.size()) chunks.push_back(body.substr(start));
      break;
    }
    chunks.push_back(body.substr(start, found - start));
    start = found + 1;
  }
  // A file that ends with CR LF ends with the last key's value, which is no key.
  const bool endsWithLineBreak = text.size() >= 2 && text.substr(text.size() - 2) == "\r\n";
  std::size_t keyChunks = endsWithLineBreak ? chunks.size() - 1 : chunks.size();
  // In "1=[x" before a final CR LF the only chunk is "1", and taking one off would lose it.
  if (keyChunks < 1) keyChunks = 1;

  std::string joined;
  joined.reserve(chunks.size() * 8);
  for (std::size_t i = 0; i < keyChunks && i < chunks.size(); ++i) {
    const std::string_view chunk = chunks[i];
    const std::size_t lineBreak = chunk.rfind("\r\n");
    if (i > 0) joined += '|';
    joined.append(lineBreak == std::string_view::npos ? chunk : chunk.substr(lineBreak + 2));
  }
  return joined;
}

// How many pieces SplitText would give, without making them.
std::size_t CountPieces(std::string_view text, std::string_view separator) {
  std::size_t count = 0;
  // A trailing separator adds no piece: "1|b|" counts 2.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t found = FindText(text, separator, start);
    ++count;
    if (found == std::string_view::npos) break;
    start = found + separator.size();
  }
  return count;
}

}  // namespace

std::vector<std::string> ListSectionKeysInText(std::string_view text, std::string_view section) {
  return SplitText(JoinedSectionKeys(text, section), "|");
}

std::size_t CountSectionKeysInText(std::string_view text, std::string_view section) {
  return CountPieces(JoinedSectionKeys(text, section), "|");
}

bool BreaksFileStructure(std::string_view value) {
  // The length 3 is needed: read as a C string, the set would end before its NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

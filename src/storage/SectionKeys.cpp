/*
 * Reads and writes "key=value" lines under a section header in two ways. The lenient way cuts a
 * section's body at its "=" signs, joins the keys with "|", then splits or counts them. The strict
 * way, ParsePlainRecordFile, accepts a fixed header with simple numbered records and notes in a
 * PlainRecordFile where each value lies. NextFreeKey and AppendRecordLine work from that index,
 * which must keep matching the file's bytes.
 */
#include "storage/SectionKeys.h"

#include "support/TextHelpers.h"

namespace {

// The section's keys joined by "|".
std::string JoinedSectionKeys(std::string_view text, std::string_view section) {
  const std::string header = "[" + std::string(section) + "]";
  const std::size_t headerAt = FindText(text, header);
  if (headerAt == std::string_view::npos) return {};
  const std::size_t sectionLength = section.size();
  const std::size_t nextBracket = FindText(text, "[", headerAt + sectionLength + 1);
  // The 4 covers "[", "]" and CR LF: with section "S" at offset 0 the body starts at 5.
  const std::size_t bodyStart = headerAt + sectionLength + 4;
  const std::size_t bodyEnd = nextBracket != std::string_view::npos ? nextBracket : text.size() - 1;
  if (bodyEnd <= bodyStart || bodyStart >= text.size()) return {};
  const std::string_view body = text.substr(bodyStart, bodyEnd - bodyStart);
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
  // For "[S]\r\n1=x\r\n2=y\r\n" the chunks are "1", "x\r\n2" and "y\r"; leaving out the last gives
  // "1|2".
  std::size_t keyChunks = endsWithLineBreak ? chunks.size() - 1 : chunks.size();
  // A body such as "1=", ended by a "[" right after the sign, gives a single chunk, and that one
  // is a key.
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
  // A separator at the very end adds no piece: "1|2|" counts 2, while "1||2" counts 3.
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

// Nothing is escaped, so the parts must hold no ":" if ParseMessageRecord is to get them back.
std::string MessageRecordText(const MessageRecord& record) {
  return record.conversationId + ":" + record.messageId + ":" + record.kind;
}

bool ParseMessageRecord(std::string_view text, MessageRecord& record) {
  const std::vector<std::string> fields = SplitText(text, ":");
  // Fields after the third are ignored; on failure record stays unchanged.
  if (fields.size() < 3) return false;
  record = MessageRecord{fields[0], fields[1], fields[2]};
  return true;
}

bool BreaksFileStructure(std::string_view value) {
  // The length is given because a view built from the literal alone would end before the NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// An empty value passes. The refused marks include "=" and "[", at which the key scan cuts.
bool IsPlainRecordValue(std::string_view value) {
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return false;
  for (char c : value) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
    if (c == '=' || c == '[' || c == ']' || c == ';' || c == '|' || c == '"' || c == '\'') return false;
  }
  return true;
}

// 0 means "not a plain number". Refusing a leading zero gives each number one spelling, so "7" and
// "07" cannot both stand for 7.
std::uint64_t PlainKeyNumber(std::string_view key) {
  // 18 digits always fit; longer keys are left to the profile functions.
  if (key.empty() || key.size() > 18 || key.front() == '0') return 0;
  std::uint64_t number = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

bool ParsePlainRecordFile(std::string_view text, PlainRecordFile& file) {
  // After a false return, file may hold the records before the bad line, so its contents count
  // only after true.
  file = PlainRecordFile{};
  file.size = text.size();
  // An empty file is valid: its size of 0 makes AppendRecordLine write the header first.
  if (text.empty()) return true;
  if (text.substr(0, kRecordHeader.size()) != kRecordHeader) return false;
  for (std::size_t at = kRecordHeader.size(); at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) return false;  // a last line without its line end
    const std::string_view line = text.substr(at, end - at);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    const std::uint64_t key = PlainKeyNumber(line.substr(0, equals));
    const std::string_view value = line.substr(equals + 1);
    if (key == 0 || !IsPlainRecordValue(value) || value.size() > 0xFFFFFFFFu) return false;
    // Offsets count from the start of the text: for "12=abc" at 100 the value lies at 103, length
    // 3.
    const PlainRecordFile::Span span{at + equals + 1, static_cast<std::uint32_t>(value.size())};
    if (!file.values.emplace(key, span).second) return false;  // a key twice
    at = end + 2;
  }
  return true;
}

std::uint64_t NextFreeKey(const PlainRecordFile& file) {
  // Keys 1 to n give n + 1 at once; with keys 1 and 3 the search starts at 3 and gives 4.
  std::uint64_t key = static_cast<std::uint64_t>(file.values.size()) + 1;
  while (file.values.count(key) != 0) ++key;
  return key;
}

// The index changes before anything is written, so the caller must put the returned bytes at the
// file's end. A key already in use, or a value IsPlainRecordValue refuses, makes
// ParsePlainRecordFile reject the file later.
std::string AppendRecordLine(PlainRecordFile& file, std::uint64_t key, std::string_view value) {
  std::string bytes;
  if (file.size == 0) bytes = kRecordHeader;
  const std::string keyText = std::to_string(key);
  bytes += keyText;
  bytes += '=';
  // Taken before the value is added, so bytes holds just the key, its "=" and any new header.
  const std::uint64_t valueOffset = file.size + bytes.size();
  bytes.append(value);
  bytes += "\r\n";
  file.values[key] = PlainRecordFile::Span{valueOffset, static_cast<std::uint32_t>(value.size())};
  file.size += bytes.size();
  return bytes;
}

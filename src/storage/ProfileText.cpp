/*
 * Turns a file's bytes into lines with offsets, answers look-ups from them, and builds edited
 * copies by splicing. The constructor settles the form and the readable range, textStart_ to
 * textEnd_, on which all later steps rely. Lines() then splits that range afresh for each call,
 * FindSection() picks the section's lines, and the readers or writers work on those. Parsed names
 * and values are views into bytes_, which nothing changes after construction, so a view's address
 * gives its place in the file. Writers return new bytes and leave the object as it was, so a
 * caller that wants to see an edit must build a new ProfileText from the result.
 */
#include "storage/ProfileText.h"

#include <cstring>

#include "support/CodePage.h"

namespace {

constexpr char kMark[] = "\xEF\xBB\xBF";

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A lone CR counts too, since Lines() splits there; a writer adds CR LF before a new section only
// when this is false.
bool EndsWithLineEnd(std::string_view text) { return !text.empty() && (text.back() == '\n' || text.back() == '\r'); }

}  // namespace

bool IsStorableText(std::string_view text) {
  // The length 3 is needed: built from the literal alone, the view would stop at its NUL and a NUL
  // in the text would go unnoticed.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsProfileSpace(char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x1A || c == ' '; }

std::string_view TrimProfileSpace(std::string_view text) {
  while (!text.empty() && IsProfileSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsProfileSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Folds only A to Z and compares other bytes exactly, so both names must already be in the same
// encoding; hence FindSection() and Value() convert the wanted name to the file's form first.
bool EqualNamesNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Walks character by character: a byte below 0x80 stands alone, and a lead of 0x81 to 0xFE takes
// the next byte as its trail, which must be 0x40 to 0xFE but not 0x7F. A lead as the last byte
// fails.
bool IsWellFormedGbk(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b == 0) return false;
    if (b < 0x80) continue;
    if (b == 0x80 || b == 0xFF || i + 1 >= text.size()) return false;
    // Stepping i here uses up the trail byte, so it is never judged as a lead of its own.
    const unsigned char t = static_cast<unsigned char>(text[++i]);
    if (t < 0x40 || t == 0x7F || t == 0xFF) return false;
  }
  return true;
}

ProfileLine ParseProfileLine(std::string_view line) {
  ProfileLine parsed;
  const std::string_view text = TrimProfileSpace(line);
  if (text.empty()) return parsed;
  if (text.front() == '[') {
    // The last "]" closes the name, so "[a]b] x" names "a]b" and what follows is ignored. Without
    // any "]" the line falls through and is read as a key.
    const std::size_t close = text.rfind(']');
    if (close != std::string_view::npos && close > 0) {
      parsed.kind = ProfileLine::Kind::Section;
      parsed.name = TrimProfileSpace(text.substr(1, close - 1));
      return parsed;
    }
  }
  parsed.kind = ProfileLine::Kind::Key;
  // The first "=" splits, so "a=b=c" is the key "a" with the value "b=c".
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    parsed.name = text;
    return parsed;
  }
  parsed.name = TrimProfileSpace(text.substr(0, equals));
  // Even an empty value keeps its address: as the whole line was trimmed first, "k=  " gives a
  // view just after the "=", where WithValue() inserts.
  parsed.value = TrimProfileSpace(text.substr(equals + 1));
  parsed.hasValue = true;
  return parsed;
}

std::string_view ReadableValue(std::string_view rawValue) {
  // Only one outer pair is taken off, and a single quote character, being shorter than two, stays
  // as it is.
  if (rawValue.size() >= 2 && (rawValue.front() == '\'' || rawValue.front() == '"') &&
      rawValue.back() == rawValue.front()) {
    rawValue = rawValue.substr(1, rawValue.size() - 2);
  }
  return rawValue.substr(0, kProfileReadLimit);
}

// Undoes what ReadableValue() and trimming would do: a value already in quotes, such as 'a', is
// written as "'a'", and reading takes off only the outer pair. A value with a quote at one end
// only needs nothing.
std::string WritableValue(std::string_view value) {
  const bool trimmed = !value.empty() && (IsProfileSpace(value.front()) || IsProfileSpace(value.back()));
  const bool quoted =
      value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front();
  if (!trimmed && !quoted) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

ProfileText::ProfileText(std::string bytes) : bytes_(std::move(bytes)) {
  textEnd_ = bytes_.size();
  // UTF-16, with its mark or without (a NUL among the first two bytes).
  if (bytes_.compare(0, 2, "\xFF\xFE") == 0 || bytes_.compare(0, 2, "\xFE\xFF") == 0 ||
      bytes_.substr(0, 2).find('\0') != std::string::npos) {
    form_ = TextForm::Unreadable;
    return;
  }
  if (bytes_.compare(0, 3, kMark) == 0) {
    form_ = TextForm::Utf8Marked;
    textStart_ = 3;
  }
  // With no NUL at the end the whole file is text, even if its last line lacks a line end.
  if (bytes_.empty() || bytes_.back() != '\0') return;
  // A torn end: the NULs at the end, and the line they start in.
  const std::size_t text = bytes_.find_last_not_of('\0');
  const std::size_t nul = text == std::string::npos ? 0 : text + 1;
  // For "a=1", CR LF, "b=2" and two NULs, nul is 8 and the last line end is at 4, so textEnd_
  // becomes 5 and "b=2" goes too. NULs right after a line end cost no line.
  const std::size_t lineEnd = nul == 0 ? std::string::npos : bytes_.find_last_of("\r\n", nul - 1);
  textEnd_ = (lineEnd == std::string::npos || lineEnd < textStart_) ? textStart_ : lineEnd + 1;
  if (textEnd_ < textStart_) textEnd_ = textStart_;
}

// Offsets count from the start of bytes_, mark included, so they also fit the writers' copy cut at
// textEnd_. The parsed views are valid only while this object lives.
std::vector<ProfileText::Line> ProfileText::Lines() const {
  std::vector<Line> lines;
  if (form_ == TextForm::Unreadable) return lines;
  const std::string_view text(bytes_);
  for (std::size_t start = textStart_; start < textEnd_;) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos || end > textEnd_) end = textEnd_;
    Line line;
    line.start = start;
    line.end = end;
    // CR LF is one line end: an edit after the line goes after both.
    line.next = end >= textEnd_ ? end : (text[end] == '\r' && end + 1 < textEnd_ && text[end + 1] == '\n') ? end + 2 : end + 1;
    // A line with a NUL is torn or garbled, and reads as nothing.
    const std::string_view raw = text.substr(start, end - start);
    // A skipped line stays Blank but is still listed, so the lines cover the text without gaps.
    if (raw.find('\0') == std::string_view::npos) line.parsed = ParseProfileLine(raw);
    lines.push_back(line);
    start = line.next;
  }
  return lines;
}

std::optional<std::string> ProfileText::InFileForm(std::string_view gbk) const {
  if (form_ != TextForm::Utf8Marked) return std::string(gbk);
  std::string utf8 = GbkToUtf8(gbk);
  // A character that cannot be converted comes back different, so comparing the round trip catches
  // it before altered text is written or looked up.
  if (Utf8ToGbk(utf8) != gbk) return std::nullopt;  // not GBK that converts both ways
  return utf8;
}

std::string ProfileText::FromFileForm(std::string_view raw) const {
  return form_ == TextForm::Utf8Marked ? Utf8ToGbk(raw) : std::string(raw);
}

bool ProfileText::FindSection(const std::vector<Line>& lines, std::string_view section, std::size_t& header,
                              std::size_t& end) const {
  const std::optional<std::string> name = InFileForm(section);
  if (!name) return false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].parsed.kind != ProfileLine::Kind::Section || !EqualNamesNoCase(lines[i].parsed.name, *name)) continue;
    header = i;
    // The body runs to the next header of any name; a later section of the same name is therefore
    // never reached.
    end = i + 1;
    while (end < lines.size() && lines[end].parsed.kind != ProfileLine::Kind::Section) ++end;
    return true;
  }
  return false;
}

std::optional<std::string> ProfileText::Value(std::string_view section, std::string_view key) const {
  const std::vector<Line> lines = Lines();
  std::size_t header = 0, end = 0;
  if (!FindSection(lines, section, header, end)) return std::nullopt;
  const std::optional<std::string> name = InFileForm(TrimProfileSpace(key));
  if (!name) return std::nullopt;
  for (std::size_t i = header + 1; i < end; ++i) {
    const ProfileLine& line = lines[i].parsed;
    if (line.kind != ProfileLine::Kind::Key || !EqualNamesNoCase(line.name, *name)) continue;
    // The first line of that name decides, even without "=": a later "key=value" is not consulted.
    if (!line.hasValue) return std::nullopt;
    std::string value = FromFileForm(ReadableValue(line.value));
    // ReadableValue() cut the file's bytes; conversion may change the length, so the limit is
    // applied again to the GBK.
    if (value.size() > kProfileReadLimit) value.resize(kProfileReadLimit);
    return value;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> ProfileText::Values(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> values;
  const std::vector<Line> lines = Lines();
  std::size_t header = 0, end = 0;
  if (!FindSection(lines, section, header, end)) return values;
  std::vector<std::string_view> seen;
  for (std::size_t i = header + 1; i < end; ++i) {
    const ProfileLine& line = lines[i].parsed;
    if (line.kind != ProfileLine::Kind::Key) continue;
    bool first = true;
    for (std::string_view earlier : seen) first = first && !EqualNamesNoCase(earlier, line.name);
    if (!first) continue;
    // Noted before hasValue is checked, so after a bare "1" a later "1=x" is left out, in
    // agreement with Value(). Each name is compared with all earlier ones, so the cost grows with
    // the square of the number of keys.
    seen.push_back(line.name);
    if (line.hasValue) values.emplace_back(FromFileForm(line.name), FromFileForm(ReadableValue(line.value)));
  }
  return values;
}

std::optional<std::string> ProfileText::WithValue(std::string_view section, std::string_view key,
                                                  std::string_view value) const {
  if (form_ == TextForm::Unreadable || !IsStorableText(section) || !IsStorableText(key) || !IsStorableText(value)) {
    return std::nullopt;
  }
  const std::optional<std::string> fileSection = InFileForm(section);
  const std::optional<std::string> fileKey = InFileForm(key);
  const std::optional<std::string> fileValue = InFileForm(WritableValue(value));
  // Past this point the section name is known to convert, so a false from FindSection() can only
  // mean that the section is absent.
  if (!fileSection || !fileKey || !fileValue) return std::nullopt;

  const std::string text = bytes_.substr(0, textEnd_);  // a torn last line is dropped
  const std::vector<Line> lines = Lines();
  std::size_t header = 0, end = 0;
  if (!FindSection(lines, section, header, end)) {
    // The added CR LF keeps the new header from joining an unfinished last line; a file that is
    // empty or holds only the mark gets none.
    std::string written = text.size() > textStart_ && !EndsWithLineEnd(text) ? text + "\r\n" : text;
    if (written.empty() && form_ == TextForm::Utf8Marked) written = kMark;
    return written + "[" + *fileSection + "]\r\n" + *fileKey + "=" + *fileValue + "\r\n";
  }
  const std::string_view wanted = TrimProfileSpace(*fileKey);
  // Tracks the last line that is not blank, so a new key goes before the blank lines that separate
  // this section from the next; in an empty section it goes right after the header.
  std::size_t last = header;
  for (std::size_t i = header + 1; i < end; ++i) {
    const Line& line = lines[i];
    if (line.parsed.kind == ProfileLine::Kind::Blank) continue;
    last = i;
    if (line.parsed.kind != ProfileLine::Kind::Key || !EqualNamesNoCase(line.parsed.name, wanted)) continue;
    if (line.parsed.hasValue) {
      // The view's distance from the start of bytes_ is the value's offset. Only the raw value
      // with its quotes is replaced: k = "old" becomes k = new, with the spaces around "=" and the
      // line end kept.
      const std::size_t at = static_cast<std::size_t>(line.parsed.value.data() - bytes_.data());
      return text.substr(0, at) + *fileValue + text.substr(at + line.parsed.value.size());
    }
    // There is no "=" to write behind, so the whole line is replaced, indentation included, up to
    // its line end.
    return text.substr(0, line.start) + *fileKey + "=" + *fileValue + text.substr(line.end);
  }
  const Line& after = lines[last];
  // False only for a last line without its line end, which must get one before the key is added.
  const bool ended = after.next > after.end;
  return text.substr(0, after.next) + (ended ? "" : "\r\n") + *fileKey + "=" + *fileValue + "\r\n" +
         text.substr(after.next);
}

std::optional<std::string> ProfileText::WithSection(
    std::string_view section, const std::vector<std::pair<std::string, std::string>>& values) const {
  if (form_ == TextForm::Unreadable || !IsStorableText(section)) return std::nullopt;
  std::string body;
  // The list is written as given: names are not checked for duplicates, and of equal names
  // Values() would read back only the first.
  for (const auto& [key, value] : values) {
    if (!IsStorableText(key) || !IsStorableText(value)) return std::nullopt;
    const std::optional<std::string> fileKey = InFileForm(key);
    const std::optional<std::string> fileValue = InFileForm(WritableValue(value));
    if (!fileKey || !fileValue) return std::nullopt;
    body += *fileKey + "=" + *fileValue + "\r\n";
  }
  const std::optional<std::string> fileSection = InFileForm(section);
  if (!fileSection) return std::nullopt;
  const std::string text = bytes_.substr(0, textEnd_);
  const std::vector<Line> lines = Lines();
  std::size_t header = 0, end = 0;
  if (!FindSection(lines, section, header, end)) {
    std::string written = text.size() > textStart_ && !EndsWithLineEnd(text) ? text + "\r\n" : text;
    if (written.empty() && form_ == TextForm::Utf8Marked) written = kMark;
    return written + "[" + *fileSection + "]\r\n" + body;
  }
  const Line& head = lines[header];
  const std::size_t bodyStart = head.next;
  // Everything between the header and the next one is replaced, comments and blank lines included.
  // An empty list leaves the bare header.
  const std::size_t bodyEnd = end < lines.size() ? lines[end].start : text.size();
  // A header that ends the file without a line end would otherwise have the first key on its own
  // line, where it reads as part of the header.
  const std::string headerEnd = head.next > head.end ? "" : "\r\n";
  return text.substr(0, bodyStart) + headerEnd + body + text.substr(bodyEnd);
}

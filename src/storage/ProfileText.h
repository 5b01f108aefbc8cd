#pragma once
// How an INI file's bytes read and how one key is written into them: the one
// model of the data files, used for every file Lumaret keeps. Portable: no file
// access here, so that it is built, tested and fuzzed natively too.
//
// Reading follows the Windows profile functions: lines split at CR or LF;
// names and values trimmed of tab, LF, VT, FF, CR, Ctrl-Z and space; the first
// section of a name in any ASCII case; in it the first key of a name in any
// ASCII case; a value in matching quotes read without them; at most 10239
// bytes. Where Windows and Wine differ the rule here is Windows', except for a
// leading UTF-8 byte order mark (Notepad's "UTF-8"), which always means that
// the text behind it is UTF-8: names and values are converted to and from GBK
// at this seam, so that callers see GBK whatever the file's form.
//
// A line that holds a NUL reads as nothing. NULs at the very end are a torn
// end (a power cut leaves them where data was never written): the line they
// start in is dropped at the next write. A NUL among the first two bytes is
// UTF-16 without its mark, which like UTF-16 is not read at all and never
// written over.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr std::size_t kProfileReadLimit = 10239;  // a 10240-byte buffer, its terminating zero included

enum class TextForm { Ansi, Utf8Marked, Unreadable };

// The profile functions' trimming set.
bool IsProfileSpace(char c);
std::string_view TrimProfileSpace(std::string_view text);
bool EqualNamesNoCase(std::string_view a, std::string_view b);
// Whether a text may go into a data file: none with CR, LF or NUL does, which
// would end the line early and plant keys or sections of its own.
bool IsStorableText(std::string_view text);
// Whether the bytes are well-formed GBK (and hold no NUL).
bool IsWellFormedGbk(std::string_view text);

// One line, as the readers split it, trimmed.
struct ProfileLine {
  enum class Kind { Blank, Section, Key } kind = Kind::Blank;
  std::string_view name;   // a section's name, or a key's
  std::string_view value;  // a key's raw value, trimmed, quotes still on
  bool hasValue = false;   // a key line with "="
};
ProfileLine ParseProfileLine(std::string_view line);
// A raw value as read: without matching quotes, cut to the read limit.
std::string_view ReadableValue(std::string_view rawValue);
// The bytes that read back as the value: quoted when trimming or quotes would change it.
std::string WritableValue(std::string_view value);

// A whole small file, held as its bytes.
class ProfileText {
public:
  explicit ProfileText(std::string bytes = {});

  TextForm Form() const { return form_; }
  const std::string& Bytes() const { return bytes_; }

  // The value of the key, in GBK; nothing when the section or key is missing,
  // or the key has no "=".
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;
  // Every key with a value in the section, in file order, the first of equal names only.
  std::vector<std::pair<std::string, std::string>> Values(std::string_view section) const;

  // The file's bytes after writing the key, in the file's own form; every
  // other byte is kept as it stands. Nothing for an unreadable form, or for a
  // text that the form cannot hold (CR, LF or NUL; GBK that does not convert).
  std::optional<std::string> WithValue(std::string_view section, std::string_view key, std::string_view value) const;
  // The file's bytes as a whole new list of one section's values, in the
  // file's own form (a file with a mark keeps it); other sections stay.
  std::optional<std::string> WithSection(std::string_view section,
                                         const std::vector<std::pair<std::string, std::string>>& values) const;

private:
  struct Line {
    std::size_t start = 0, end = 0;  // the line's bytes, without its line end
    std::size_t next = 0;            // where the next line starts
    ProfileLine parsed;
  };
  // The lines of the readable text, body of the first matching section marked.
  std::vector<Line> Lines() const;
  std::optional<std::string> InFileForm(std::string_view gbk) const;
  std::string FromFileForm(std::string_view raw) const;
  // Index of the first matching section's header, and one past its last line.
  bool FindSection(const std::vector<Line>& lines, std::string_view section, std::size_t& header,
                   std::size_t& end) const;

  std::string bytes_;
  TextForm form_ = TextForm::Ansi;
  std::size_t textStart_ = 0;  // after a mark
  std::size_t textEnd_ = 0;    // before a torn line
};

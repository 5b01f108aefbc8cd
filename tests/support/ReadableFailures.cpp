/*
 * Makes GoogleTest failure messages readable when they hold Chinese text: escaped bytes become
 * characters, GBK becomes UTF-8, and a failed equality of two string literals gains a note that
 * marks the first differing character. A global environment, registered during static
 * initialization, wraps the default printer once the run is set up, and the wrapper sends each
 * failure's text through ReadableFailure. That function converts the whole message for display,
 * but goes back to the raw message for the comparison, since literals have to be decoded to their
 * exact bytes. Comparison then works on code points, so positions count characters, not bytes.
 */
#include "ReadableFailures.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace readable {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Expects a character that passed IsHex. Setting bit 0x20 lowers the case of a letter: 'B' becomes
// 'b', which gives 1 + 10 = 11.
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// An empty result for input that is not empty means the bytes are invalid in that code page, and
// callers rely on this to tell encodings apart. MB_ERR_INVALID_CHARS makes it work; without the
// flag bad bytes would be replaced and accepted.
std::wstring Decode(UINT codePage, const std::string& bytes) {
  if (bytes.empty()) return {};
  const int length =
      MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), &wide[0], length);
  return wide;
}

// UTF-8 output requires the last two arguments to be null. The explicit input size keeps a
// terminator out of the length.
std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                         nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], length, nullptr, nullptr);
  return out;
}

// The characters of a text, as code points: UTF-8 if it is valid UTF-8, else GBK.
std::u32string CodePoints(const std::string& bytes) {
  std::wstring wide = Decode(CP_UTF8, bytes);
  // 936 is the code page of GBK. It comes second because many UTF-8 sequences also pass as GBK,
  // while GBK text is seldom valid UTF-8.
  if (wide.empty() && !bytes.empty()) wide = Decode(936, bytes);
  if (wide.empty() && !bytes.empty()) {  // neither: one character per byte
    // Read as unsigned char, so 0xB7 becomes U+00B7 and not a sign-extended value.
    for (unsigned char c : bytes) wide += static_cast<wchar_t>(c);
  }
  std::u32string points;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char32_t c = wide[i];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Counted as
    // two units, such a character would shift every later position by one.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size()) {
      points += 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(wide[++i]) - 0xDC00);
    } else {
      points += c;
    }
  }
  return points;
}

// The reverse of the joining in CodePoints: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
// give D83D and lower ten bits 0x200 give DE00.
std::string Utf8Of(const std::u32string& points) {
  std::wstring wide;
  for (char32_t c : points) {
    if (c >= 0x10000) {
      wide += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      wide += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      wide += static_cast<wchar_t>(c);
    }
  }
  return Utf8(wide);
}

// A character as the marker shows it: line breaks and tabs as escapes.
std::string Shown(const std::u32string& points) {
  std::string out;
  for (char32_t c : points) {
    if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x20) {
      // Other control characters are spelled out too, as \x01, so an excerpt stays on one line.
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned>(c));
      out += code;
    } else {
      out += Utf8Of(std::u32string(1, c));
    }
  }
  return out;
}

// A position at the end is valid input: it occurs when one text is the beginning of the other.
// Otherwise the result looks like 'A' U+0041.
std::string Describe(const std::u32string& text, std::size_t at) {
  if (at >= text.size()) return "(end of text)";
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(text[at]));
  return "'" + Shown(text.substr(at, 1)) + "' " + code;
}

// Bytes of 0x80 and above, which GoogleTest escapes as \xHH, back as bytes, and
// runs of such bytes that are no UTF-8 turned from GBK into UTF-8.
std::string GbkAsUtf8(const std::string& message) {
  std::string bytes;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Escapes below 0x80, such as \x01, stay as printed: the first hex digit must be 8 or more.
    if (message[i] == '\\' && i + 3 < message.size() && message[i + 1] == 'x' && IsHex(message[i + 2]) &&
        IsHex(message[i + 3]) && HexValue(message[i + 2]) >= 8) {
      bytes += static_cast<char>(HexValue(message[i + 2]) * 16 + HexValue(message[i + 3]));
      // Leaves i on the last hex digit. For "\xB7" "A" the skip below then moves it to the second
      // opening quote and the loop steps on to A, so B7 and 41, one GBK character, become
      // neighbours.
      i += 3;
      // GoogleTest ends a literal after \xHH that a hex digit follows: "\xB7" "A".
      if (message.compare(i + 1, 3, "\" \"") == 0 && i + 4 < message.size() && IsHex(message[i + 4])) i += 3;
      continue;
    }
    bytes += message[i];
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out += bytes[i++];
      continue;
    }
    std::size_t end = i;
    while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) >= 0x80) ++end;
    const std::string run = bytes.substr(i, end - i);
    // UTF-8 is tried on the whole unbroken run, so one bad byte in it sends the run to the GBK
    // branch.
    if (!Decode(CP_UTF8, run).empty()) {
      out += run;
      i = end;
      continue;
    }
    // GBK: a lead byte takes the next byte with it, which may be ASCII.
    std::size_t gbkEnd = i;
    // Takes lead and trail bytes in pairs and may go past end, as a trail byte can be ASCII from
    // 0x40 up. A closing quote is 0x22, below that limit, so it is not swallowed.
    while (gbkEnd < bytes.size() && static_cast<unsigned char>(bytes[gbkEnd]) >= 0x81 && gbkEnd + 1 < bytes.size() &&
           static_cast<unsigned char>(bytes[gbkEnd + 1]) >= 0x40) {
      gbkEnd += 2;
    }
    const std::wstring wide = gbkEnd > i ? Decode(936, bytes.substr(i, gbkEnd - i)) : std::wstring();
    if (!wide.empty()) {
      out += Utf8(wide);
      i = gbkEnd;
    } else {
      // Neither encoding fits: one byte goes back to its escaped form and the scan tries again
      // from the next, so each round moves on.
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(bytes[i]));
      out += code;
      ++i;
    }
  }
  return out;
}

// A text with n line breaks gives n + 1 pieces, with a last empty one for "a\n", so joining them
// with '\n' restores the text exactly.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The two sides of "Expected equality of these values:": each its expression
// and the value printed for it (the expression itself when gtest printed none).
struct Side {
  std::string expression, value;
};

// Reads GoogleTest's layout by its indents: the heading, then for each side the expression at two
// spaces and its details at four. A message without the heading runs off the end and gives false.
bool EqualitySides(const std::vector<std::string>& lines, Side& left, Side& right) {
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != "Expected equality of these values:") ++i;
  Side* sides[] = {&left, &right};
  ++i;
  for (Side* side : sides) {
    // Four spaces would be a detail line where an expression is due, so the layout is not the
    // expected one.
    if (i >= lines.size() || !StartsWith(lines[i], "  ") || StartsWith(lines[i], "    ")) return false;
    side->expression = side->value = lines[i].substr(2);
    ++i;
    // 14 is the length of the prefix, four spaces and ten characters.
    if (i < lines.size() && StartsWith(lines[i], "    Which is: ")) side->value = lines[i++].substr(14);
    while (i < lines.size() && StartsWith(lines[i], "    As Text: ")) ++i;
  }
  return true;
}

// Cuts by characters, so no UTF-8 sequence is split. Above 40 characters, 39 and the ellipsis
// remain, again 40.
std::string Shortened(const std::string& utf8Expression) {
  const std::u32string points = CodePoints(utf8Expression);
  return points.size() <= 40 ? utf8Expression : Utf8Of(points.substr(0, 39)) + u8"…";
}

// "First difference at character 19 (line 3, column 5): ..." with both texts
// around it, the differing character marked.
std::string FirstDifference(const Side& left, const Side& right) {
  std::string leftBytes, rightBytes;
  // Numbers, pointers and other values not printed as a bare quoted literal fail here, and the
  // empty result means no note is added.
  if (!DecodePrintedLiteral(left.value, leftBytes) || !DecodePrintedLiteral(right.value, rightBytes)) return {};
  const std::u32string a = CodePoints(leftBytes), b = CodePoints(rightBytes);
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  // Both texts decode to the same characters, so there is no position to show.
  if (at == a.size() && at == b.size()) return {};
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (a[i] == U'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  // The marks are UTF-8 (u8), as the printed message is.
  const std::size_t before = 24, after = 16;
  // At position 30 the excerpt starts at 6 and opens with an ellipsis; up to position 24 it starts
  // with the text itself.
  const std::size_t from = at > before ? at - before : 0;
  auto around = [&](const std::u32string& text) {
    std::string shown = from > 0 ? u8"…" : "";
    // The search stopped within the shorter text, so neither from nor at exceeds the size of
    // either text and substr cannot throw.
    shown += Shown(text.substr(from, at - from < text.size() - from ? at - from : text.size() - from));
    shown += u8"⟦" + (at < text.size() ? Shown(text.substr(at, 1)) : std::string("(end)")) + u8"⟧";
    // Nothing follows when the marked character is the last one or the text has already ended.
    if (at + 1 < text.size()) {
      shown += Shown(text.substr(at + 1, after));
      if (at + 1 + after < text.size()) shown += u8"…";
    }
    return shown;
  };
  std::string out = "First difference at character " + std::to_string(at + 1) + " (line " + std::to_string(line) +
                    ", column " + std::to_string(column) + "): " + Describe(a, at) + " against " + Describe(b, at) +
                    "\n";
  // The sides come from the raw message, so the expressions still need their conversion here.
  out += "  " + Shortened(GbkAsUtf8(left.expression)) + "\n    " + around(a) + "\n";
  out += "  " + Shortened(GbkAsUtf8(right.expression)) + "\n    " + around(b) + "\n";
  return out;
}

// The default printer, with every failure message made readable first.
class ReadablePrinter : public ::testing::TestEventListener {
public:
  // Takes ownership of the printer it wraps.
  explicit ReadablePrinter(::testing::TestEventListener* inner) : inner_(inner) {}

  void OnTestProgramStart(const ::testing::UnitTest& u) override { inner_->OnTestProgramStart(u); }
  void OnTestIterationStart(const ::testing::UnitTest& u, int i) override { inner_->OnTestIterationStart(u, i); }
  void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsSetUpStart(u); }
  void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsSetUpEnd(u); }
  void OnTestSuiteStart(const ::testing::TestSuite& s) override { inner_->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  // The older case events are forwarded beside the suite events, since the wrapped printer may
  // handle either; the types are gone when the macro is defined.
  void OnTestCaseStart(const ::testing::TestCase& s) override { inner_->OnTestCaseStart(s); }
  void OnTestCaseEnd(const ::testing::TestCase& s) override { inner_->OnTestCaseEnd(s); }
#endif
  void OnTestStart(const ::testing::TestInfo& t) override { inner_->OnTestStart(t); }
  void OnTestDisabled(const ::testing::TestInfo& t) override { inner_->OnTestDisabled(t); }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    const std::string message = result.message();
    const std::string readable = ReadableFailure(message);
    if (readable == message) {
      inner_->OnTestPartResult(result);
      return;
    }
    // Keeps the type, file and line and changes only the text. The result GoogleTest passed in is
    // const and stays as it was.
    inner_->OnTestPartResult(
        ::testing::TestPartResult(result.type(), result.file_name(), result.line_number(), readable.c_str()));
  }
  void OnTestEnd(const ::testing::TestInfo& t) override { inner_->OnTestEnd(t); }
  void OnTestSuiteEnd(const ::testing::TestSuite& s) override { inner_->OnTestSuiteEnd(s); }
  void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsTearDownStart(u); }
  void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override { inner_->OnEnvironmentsTearDownEnd(u); }
  void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override { inner_->OnTestIterationEnd(u, i); }
  void OnTestProgramEnd(const ::testing::UnitTest& u) override { inner_->OnTestProgramEnd(u); }

private:
  std::unique_ptr<::testing::TestEventListener> inner_;
};

// Puts the readable printer in place of the default one once the flags are
// read (--gtest_brief chooses another default printer), before the first test.
class Installer : public ::testing::Environment {
public:
  void SetUp() override {
    // SetUp can run again when the tests are repeated, and the printer must be wrapped only once.
    if (installed_) return;
    installed_ = true;
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    ::testing::TestEventListener* printer = listeners.default_result_printer();
    // There is nothing to wrap if the default printer has already been removed.
    if (printer == nullptr) return;
    // Release hands over ownership without deleting the printer. Without it the listener list and
    // the wrapper would both own it, and each event would be printed twice.
    listeners.Release(printer);
    listeners.Append(new ReadablePrinter(printer));
  }

private:
  bool installed_ = false;
};

// Exists for its initializer, which registers the environment before main runs the tests.
// GoogleTest owns the Installer and deletes it.
[[maybe_unused]] ::testing::Environment* const installer = ::testing::AddGlobalTestEnvironment(new Installer);

}  // namespace

// True only if the whole text is one or more quoted pieces with single spaces between them: "\xB7"
// "A" gives the bytes B7 41. On false, bytes may hold what was decoded so far and must not be
// used.
bool DecodePrintedLiteral(const std::string& text, std::string& bytes) {
  bytes.clear();
  std::size_t i = 0;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return false;
    ++i;
    for (;;) {
      if (i >= text.size()) return false;
      const char c = text[i++];
      if (c == '"') break;
      if (c != '\\') {
        bytes += c;
        continue;
      }
      if (i >= text.size()) return false;
      const char e = text[i++];
      switch (e) {
        case 'r': bytes += '\r'; break;
        case 'n': bytes += '\n'; break;
        case 't': bytes += '\t'; break;
        case '0': bytes += '\0'; break;
        case 'a': bytes += '\a'; break;
        case 'b': bytes += '\b'; break;
        case 'f': bytes += '\f'; break;
        case 'v': bytes += '\v'; break;
        case 'x': {
          int value = 0, digits = 0;
          // Stops after two digits, enough for one byte, and accepts one: \x7 gives 7. No digit at
          // all makes the literal invalid.
          while (i < text.size() && IsHex(text[i]) && digits < 2) {
            value = value * 16 + HexValue(text[i++]);
            ++digits;
          }
          if (digits == 0) return false;
          bytes += static_cast<char>(value);
          break;
        }
        default: bytes += e; break;  // \\ \" \' \?
      }
    }
    if (i == text.size()) return true;
    if (text.compare(i, 2, " \"") != 0) return false;  // "..." "...": one literal in pieces
    // Steps over the space only, since the outer loop expects to find the opening quote itself.
    ++i;
  }
}

std::string ReadableFailure(const std::string& message) {
  // A literal's "Which is:" repeats it once both are UTF-8: left out.
  std::string readable;
  const std::vector<std::string> lines = SplitLines(GbkAsUtf8(message));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The comparison is made after conversion, because a literal in the source and its escaped
    // print match only then. Only the line directly above counts.
    if (i > 0 && StartsWith(lines[i], "    Which is: ") && "  " + lines[i].substr(14) == lines[i - 1]) continue;
    readable += lines[i];
    // No break after the last piece, so the message ends as it did before the split.
    if (i + 1 < lines.size()) readable += '\n';
  }
  if (readable == GbkAsUtf8(message) && readable == message) readable = message;
  Side left, right;
  if (message.find("First difference at character") == std::string::npos &&
      EqualitySides(SplitLines(message), left, right)) {
    // The sides were taken from the raw message because the lines above may have lost a "Which
    // is:" and had their bytes re-encoded. A message that already has the note is not given a
    // second one.
    const std::string difference = FirstDifference(left, right);
    if (!difference.empty()) {
      if (!readable.empty() && readable.back() != '\n') readable += '\n';
      readable += difference;
    }
  }
  return readable;
}

}  // namespace readable

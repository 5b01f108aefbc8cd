// Copies a UTF-8 C++ source for clang, which has no -fexec-charset=GBK: every
// non-ASCII character of an ordinary narrow string literal is written as the \x
// escapes of its GBK bytes, so the program holds the same bytes as GCC gives it.
// Comments, u8/u/U/L literals and everything else are copied unchanged.
//
//   GbkLiterals input output
#include <iconv.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The identifier characters right before text[at]: a literal's prefix.
std::string PrefixBefore(const std::string& text, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && IsIdentifierChar(text[start - 1])) --start;
  return text.substr(start, at - start);
}

// GBK, as GCC names it for -fexec-charset.
bool ToGbk(const std::string& utf8, std::string& gbk) {
  const iconv_t converter = iconv_open("GBK", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* target = out.data();
  std::size_t outLeft = out.size();
  const bool done = iconv(converter, &in, &inLeft, &target, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0;
  iconv_close(converter);
  out.resize(out.size() - outLeft);
  gbk = out;
  return done;
}

class Converter {
public:
  Converter(const std::string& text, const std::string& name) : text_(text), name_(name) {}

  // The copy, or nothing and a message on stderr.
  bool Run() {
    std::string& out = out_;
    out = "#line 1 \"" + name_ + "\"\n";
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '/' && Next() == '/') {
        CopyUntil("\n");
      } else if (c == '/' && Next() == '*') {
        at_ += 2;
        out += "/*";
        CopyUntil("*/");
      } else if (c == '"') {
        const std::string prefix = PrefixBefore(text_, at_);
        if (!prefix.empty() && prefix.back() == 'R') {
          if (!CopyRaw()) return false;
        } else if (!CopyQuoted('"', IsEncodingPrefix(prefix) ? Mode::Verbatim : Mode::ToGbk)) {
          return false;
        }
      } else if (c == '\'') {
        const std::string prefix = PrefixBefore(text_, at_);
        if (!prefix.empty() && prefix[0] >= '0' && prefix[0] <= '9') {
          out += c;  // a digit separator
          ++at_;
        } else if (!CopyQuoted('\'', IsEncodingPrefix(prefix) ? Mode::Verbatim : Mode::AsciiOnly)) {
          return false;
        }
      } else {
        out += c;
        ++at_;
      }
    }
    return true;
  }

  const std::string& Output() const { return out_; }

private:
  char Next() const { return at_ + 1 < text_.size() ? text_[at_ + 1] : '\0'; }

  // Copies up to and including end, or to the end of the text.
  void CopyUntil(const char* end) {
    const std::size_t found = text_.find(end, at_);
    const std::size_t stop = found == std::string::npos ? text_.size() : found + std::string(end).size();
    out_.append(text_, at_, stop - at_);
    at_ = stop;
  }

  bool CopyRaw() {
    const std::size_t open = text_.find('(', at_);
    if (open == std::string::npos) return Fail("unterminated raw string");
    const std::string close = ")" + text_.substr(at_ + 1, open - at_ - 1) + "\"";
    const std::size_t end = text_.find(close, open);
    if (end == std::string::npos) return Fail("unterminated raw string");
    const std::string literal = text_.substr(at_, end + close.size() - at_);
    for (const char c : literal) {
      if (static_cast<unsigned char>(c) >= 0x80) return Fail("non-ASCII character in a raw string");
    }
    out_ += literal;
    at_ += literal.size();
    return true;
  }

  // What becomes of the non-ASCII characters of a quoted literal.
  enum class Mode { ToGbk, Verbatim, AsciiOnly };

  static bool IsEncodingPrefix(const std::string& prefix) {
    return prefix == "u8" || prefix == "u" || prefix == "U" || prefix == "L";
  }

  bool CopyQuoted(char quote, Mode mode) {
    std::string& out = out_;
    out += text_[at_++];
    while (at_ < text_.size() && text_[at_] != quote && text_[at_] != '\n') {
      const char c = text_[at_];
      if (c == '\\' && at_ + 1 < text_.size()) {
        out.append(text_, at_, 2);
        at_ += 2;
      } else if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++at_;
      } else if (mode == Mode::Verbatim) {
        out += c;
        ++at_;
      } else if (mode == Mode::AsciiOnly) {
        return Fail("non-ASCII character in a narrow character literal");
      } else {
        std::size_t end = at_;
        while (end < text_.size() && static_cast<unsigned char>(text_[end]) >= 0x80) ++end;
        std::string gbk;
        if (!ToGbk(text_.substr(at_, end - at_), gbk)) return Fail("character outside GBK in a string literal");
        for (const char b : gbk) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(b)));
          out += escape;
        }
        at_ = end;
        // A hex escape takes every hex digit after it: end the literal here.
        if (at_ < text_.size() && IsHexDigit(text_[at_])) out += "\"\"";
      }
    }
    if (at_ < text_.size() && text_[at_] == quote) out += text_[at_++];
    return true;
  }

  bool Fail(const char* what) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < at_ && i < text_.size(); ++i) line += text_[i] == '\n' ? 1 : 0;
    std::cerr << name_ << ":" << line << ": " << what << "\n";
    return false;
  }

  const std::string& text_;
  const std::string& name_;
  std::size_t at_ = 0;
  std::string out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: GbkLiterals input output\n";
    return 2;
  }
  std::ifstream input(argv[1], std::ios::binary);
  if (!input) {
    std::cerr << argv[1] << ": cannot read\n";
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  const std::string name = argv[1];
  Converter converter(text, name);
  if (!converter.Run()) return 1;
  std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
  output << converter.Output();
  return output ? 0 : 1;
}

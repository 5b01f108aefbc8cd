// Parses any text, reads it at paths taken from the text itself, writes it out
// and parses that again, then builds on it with SetText. Checks what must hold
// for every input:
// - a refused text leaves an empty object; a text the parser library accepts on
//   its own is accepted, and so is an accepted text inside an array next to a
//   huge number and a lone surrogate;
// - reads change nothing; GetExactInteger agrees with GetInteger and GetText; no
//   text read holds a NUL;
// - the written text, its raw control characters escaped, parses again; read
//   back it writes the same text, unless characters GBK lacks (written as "?")
//   made two member names one, and from then on it is stable;
// - SetText and GetText at one path give back the value, or the path is refused
//   and nothing changed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CodePage.h"
#include "support/JsonDocument.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// Raw control characters, which the writer passes through, as \u escapes. They
// only ever stand inside strings: the writer puts no white space anywhere.
std::string EscapeControls(const std::string& json) {
  std::string out;
  for (const char c : json) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(b));
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// The bytes between quotation marks, escapes left as they are: likely names.
std::vector<std::string> QuotedPieces(std::string_view text, std::size_t most) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (pieces.size() < most) {
    const std::size_t open = text.find('"', i);
    if (open == std::string_view::npos) break;
    std::size_t close = open + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    if (close >= text.size()) break;
    pieces.emplace_back(text.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  return pieces;
}

std::vector<std::string> PathsFor(std::string_view text) {
  std::vector<std::string> paths = {"", "[0]", "[1]", "[0][0]", "message", "code", "id"};
  const std::vector<std::string> names = QuotedPieces(text, 8);
  for (std::size_t i = 0; i < names.size(); ++i) {
    paths.push_back(names[i]);
    paths.push_back(names[i] + "[0]");
    paths.push_back("[0]." + names[i]);
    if (i > 0) paths.push_back(names[i - 1] + "." + names[i]);
  }
  if (text.size() <= 64) paths.emplace_back(text);  // the text itself as a path
  return paths;
}

// What GetText gives for a text that SetText stored.
std::string AsStored(std::string_view text) {
  const std::string normal = Utf8ToGbk(GbkToUtf8(text));
  return normal.substr(0, normal.find('\0'));
}

// An index of three digits or more makes SetText pad an array that long: running
// out of memory is not what this target looks for.
bool HasLongNumber(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 3) return true;
  }
  return false;
}

void CheckReads(const JsonDocument& document, const std::vector<std::string>& paths) {
  const std::string before = document.ToJson();
  for (const std::string& path : paths) {
    const std::string text = document.GetText(path);
    Require(text.find('\0') == std::string::npos, "GetText holds no NUL");
    const std::int64_t integer = document.GetInteger(path);
    const std::optional<std::int64_t> exact = document.GetExactInteger(path);
    if (exact) {
      Require(integer == *exact, "GetExactInteger agrees with GetInteger");
      constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;
      if (*exact > -kExactInDouble && *exact < kExactInDouble) {
        Require(text == std::to_string(*exact), "an exact integer reads as its digits");
      }
    }
  }
  Require(document.ToJson() == before, "reads change nothing");
}

// Writes the document, reads that back and returns what the copy writes.
std::string RoundTrip(const JsonDocument& document) {
  const std::string written = document.ToJson();
  JsonDocument copy;
  Require(copy.Parse(EscapeControls(written)), "the written text parses");
  const std::string again = copy.ToJson();
  if (written.find('?') == std::string::npos) {
    Require(again == written, "the written text reads back to itself");
    Require(copy.GetText("") == document.GetText(""), "the copy reads like the original");
  }
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = input.substr(0, input.find('\0'));  // where a text ends
  JsonDocument document;
  const bool accepted = document.Parse(input);
  Require(JsonDocument().Parse(text) == accepted, "a text ends at its first NUL");
  if (!accepted) {
    Require(document.ToJson() == "{}", "a refused text leaves an empty object");
    Require(document.GetText("") == "[object Object]", "a refused text leaves an empty object");
  }
  if (nlohmann::json::accept(GbkToUtf8(text))) Require(accepted, "what the parser library accepts is accepted");

  if (accepted && !text.empty()) {
    // Any JSON text is a value that an array may hold, next to the two values
    // the parser library alone refuses.
    JsonDocument wrapped;
    Require(wrapped.Parse("[" + std::string(text) + ",-1e400,\"\\udc00\"]"), "a huge number and a lone surrogate parse");
    Require(wrapped.ToJson() == "[" + document.ToJson() + ",-1e400,\"?\"]", "a value writes alike wherever it stands");
    Require(wrapped.GetText("[1]") == "-Infinity" && wrapped.GetText("[2]") == "?", "the two read as the nearest values");
  }

  const std::vector<std::string> paths = PathsFor(text);
  CheckReads(document, paths);

  const std::string once = RoundTrip(document);
  JsonDocument copy;
  Require(copy.Parse(EscapeControls(once)), "the copy's text parses");
  Require(RoundTrip(copy) == once, "a written text is stable after one round trip");

  // Build on the document at each path, the input's first bytes as the value.
  const std::string value(input.substr(0, 16));
  for (const std::string& path : paths) {
    if (HasLongNumber(path)) continue;
    const std::string before = document.ToJson();
    document.SetText(path, value);
    const std::string read = document.GetText(path);
    Require(read == AsStored(value) || (read.empty() && document.ToJson() == before),
            "SetText then GetText gives the value, or the path is refused");
    Require(!document.GetExactInteger(path), "a stored text is no integer");
  }
  CheckReads(document, paths);
  RoundTrip(document);

  document.Reset();
  Require(document.ToJson() == "{}", "Reset leaves an empty object");
  return 0;
}

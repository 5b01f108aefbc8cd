// Parses any text and reads it at paths taken from the text itself. Checks
// what must hold for every input:
// - a refused text leaves an empty object; a text the parser library accepts on
//   its own is accepted, and so is an accepted text inside an array next to a
//   huge number and a lone surrogate, where it reads as it does alone;
// - reads change nothing; GetExactInteger agrees with GetInteger and GetText; no
//   text read holds a NUL;
// - Reset leaves an empty object.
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

// The texts read at the paths, checked on the way.
std::vector<std::string> CheckReads(const JsonDocument& document, const std::vector<std::string>& paths) {
  std::vector<std::string> texts;
  for (const std::string& path : paths) {
    const std::string text = document.GetText(path);
    texts.push_back(text);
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
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = input.substr(0, input.find('\0'));  // where a text ends
  JsonDocument document;
  const bool accepted = document.Parse(input);
  Require(JsonDocument().Parse(text) == accepted, "a text ends at its first NUL");
  if (!accepted) {
    Require(document.GetText("") == "[object Object]", "a refused text leaves an empty object");
  }
  if (nlohmann::json::accept(GbkToUtf8(text))) Require(accepted, "what the parser library accepts is accepted");

  if (accepted && !text.empty()) {
    // Any JSON text is a value that an array may hold, next to the two values
    // the parser library alone refuses.
    JsonDocument wrapped;
    Require(wrapped.Parse("[" + std::string(text) + ",-1e400,\"\\udc00\"]"), "a huge number and a lone surrogate parse");
    Require(wrapped.GetText("[0]") == document.GetText(""), "a value reads alike wherever it stands");
    Require(wrapped.GetText("[1]") == "-Infinity" && wrapped.GetText("[2]") == "?", "the two read as the nearest values");
  }

  const std::vector<std::string> paths = PathsFor(text);
  const std::vector<std::string> first = CheckReads(document, paths);
  Require(CheckReads(document, paths) == first, "reads change nothing");

  document.Reset();
  Require(document.GetText("") == "[object Object]" && document.GetText("message").empty(),
          "Reset leaves an empty object");
  return 0;
}

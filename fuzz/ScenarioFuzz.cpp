// libFuzzer target: arbitrary bytes as a scenario file of the host simulator,
// and line by line as console input. Nothing may crash, hang or read out of
// bounds, and what the parser accepts must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ScenarioParser.h"

namespace {

// Stand-ins for the host function names, which the simulator supplies at run
// time; the seeds use these.
const std::vector<std::string>& Functions() {
  static const std::vector<std::string> names = {"log", "send-group", "send-private", "recall-group",
                                                 "recall-private", "answer"};
  return names;
}

void Check(bool holds) {
  if (!holds) std::abort();
}

void CheckStep(const scenario::Step& step) {
  Check(step.line > 0);
  for (const scenario::Field& field : step.fields) {
    for (const scenario::Piece& piece : field) {
      if (piece.isVariable) Check(!piece.text.empty());
    }
    std::string missing;
    // With no values every variable is missing, and only then does Resolve fail.
    const bool hasVariable = [&] {
      for (const scenario::Piece& piece : field) {
        if (piece.isVariable) return true;
      }
      return false;
    }();
    Check(scenario::Resolve(field, {}, missing).has_value() != hasVariable);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);  // libFuzzer's entry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const scenario::Scenario file = scenario::ParseScenario(text, Functions());
  int previous = 0;
  for (const scenario::Step& step : file.steps) {
    CheckStep(step);
    Check(step.line > previous);  // steps keep the order of their lines
    previous = step.line;
    Check(step.command != scenario::Command::Help && step.command != scenario::Command::Quit);
  }
  for (const scenario::Problem& problem : file.problems) Check(problem.line > 0 && !problem.message.empty());

  scenario::Parser console(scenario::Source::Console, Functions());
  std::size_t start = 0;
  for (int number = 1; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string problem;
    const std::optional<scenario::Step> step = console.ParseLine(text.substr(start, end - start), number, problem);
    Check(!(step && !problem.empty()));
    if (step) CheckStep(*step);
    start = end + 1;
  }
  return 0;
}

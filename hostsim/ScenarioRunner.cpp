// hostsim.exe [options] SCENARIO_FILE    runs a scenario file
// hostsim.exe [options] - | --console     reads lines from a person or a pipe
//
// Plays the host for the plugin: empties the plugin's data folder, loads the
// plugin, runs Init with the function table and Enable, delivers the messages
// and events of the scenario or of the console's lines, and prints in UTF-8 what
// goes in (">>") and every host call that comes out ("<<"), as it happens.
// The line forms: docs/scenario-format.md and docs/console.md.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "HostSimulator.h"
#include "ScenarioParser.h"
#include "ScenarioSession.h"
#include "Terminal.h"

namespace {

void PrintGbk(Stream stream, const std::string& gbk) { WriteLine(stream, GbkToUtf8Text(gbk)); }

const char kUsage[] =
    "usage: hostsim.exe [options] SCENARIO_FILE   run a scenario file\n"
    "       hostsim.exe [options] - | --console    read lines typed by a person, or from a pipe\n"
    "options:\n"
    "  --plugin PATH  the plugin DLL (default: Lumaret.dll next to hostsim.exe)\n"
    "  --cdecl        offer every host function with the cdecl convention\n"
    "  --keep-data    keep the plugin's data folder (插件数据\\Lumaret\\ beside hostsim.exe);\n"
    "                 without it the folder is emptied before the plugin is loaded\n"
    "  --check        check the scenario file and run nothing\n"
    "  --help, -h     this text\n"
    "Exit code: 0 all checks passed, 1 a check failed (or, at the console, a line was refused),\n"
    "2 a bad scenario file, bad options, or a plugin or data folder that cannot be used.\n"
    "Line forms: docs/scenario-format.md; at the console, type help.";

bool ReadWholeFile(const std::string& path, std::string& content) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  std::fclose(file);
  return true;
}

void PrintHelp(const ScenarioSession& session) {
  std::string text = GbkToUtf8Text(
      "A line is a command word and its fields, separated by single spaces; the last field takes\n"
      "the rest of the line. A line that starts with no command word is said by the current\n"
      "speaker in the current place, e.g. 监控 or 回复1 你好. Escapes: \\r\\n (a chat line break), \\t, \\\\, \\$.\n"
      "Variables: ${code} (the latest console code), ${lastsent} (the latest sent-N), and set ones.\n"
      "The plugin's chat commands: #设置主人 [code], 监控, 回复<ID> <text>, 撤回<ID> [n], 查询<ID>, 删除所有ID,\n"
      "屏蔽<ID>, 解除屏蔽<ID>, 解除屏蔽全部, 屏蔽列表, 状态 (the master's), 复读<text> <n>, 无艾特复读 [<text> <n>].");
  for (const scenario::Form& form : scenario::Forms()) {  // UTF-8 already
    std::string usage = std::string("  ") + form.usage;
    usage += usage.size() < 38 ? std::string(38 - usage.size(), ' ') : "\n" + std::string(38, ' ');
    text += "\n" + usage + form.summary;
  }
  WriteLine(Stream::Out, text);
  WriteLine(Stream::Out, "Now: " + session.Whereabouts() + ".");
}

// Every run starts from no data at all, unless asked otherwise: short IDs, the
// master and a running period would otherwise carry over from the run before.
bool PrepareDataFolder(bool keepData) {
  std::string problem;
  if (keepData || ScenarioSession::EmptyDataFolder(problem)) return true;
  PrintGbk(Stream::Err, "!! cannot empty the data folder: " + problem);
  return false;
}

int RunConsole(const HostOptions& options, const std::string& pluginPath, bool keepData) {
  if (!PrepareDataFolder(keepData)) return 2;
  ScenarioSession session(options);
  if (!session.Start(pluginPath)) return 2;
  const bool person = InputIsConsole();
  PrintGbk(Stream::Out, "== console: type help for the forms, quit (or end the input) to stop");
  scenario::Parser parser(scenario::Source::Console, ScenarioSession::HostFunctionNamesUtf8());
  int refused = 0;
  std::string line;
  for (int number = 1;; ++number) {
    if (person) ShowPrompt(session.Prompt());
    if (!ReadInputLine(line)) break;
    std::string problem;
    const std::optional<scenario::Step> step = parser.ParseLine(line, number, problem);
    if (step && problem.empty()) problem = ScenarioSession::GbkProblem(*step);
    if (!problem.empty()) {
      WriteLine(Stream::Out, "!! line " + std::to_string(number) + ": " + problem + " (help lists the forms)");
      ++refused;
      continue;
    }
    if (!step) continue;
    if (step->command == scenario::Command::Help) {
      PrintHelp(session);
      continue;
    }
    if (step->command == scenario::Command::Quit) break;
    session.Run(*step);
  }
  session.Finish();
  if (refused > 0) PrintGbk(Stream::Out, "== " + std::to_string(refused) + " line(s) refused");
  return session.failures() == 0 && refused == 0 ? 0 : 1;
}

int RunFile(const HostOptions& options, const std::string& pluginPath, const std::string& path, bool checkOnly,
            bool keepData) {
  std::string content;
  if (!ReadWholeFile(path, content)) {
    PrintGbk(Stream::Err, "!! cannot read " + path);
    return 2;
  }
  // Check the whole file first, so that a typo does not stop a run half-way.
  scenario::Scenario parsed = scenario::ParseScenario(content, ScenarioSession::HostFunctionNamesUtf8());
  for (const scenario::Step& step : parsed.steps) {
    const std::string problem = ScenarioSession::GbkProblem(step);
    if (!problem.empty()) parsed.problems.push_back({step.line, problem});
  }
  if (!parsed.problems.empty()) {
    std::stable_sort(parsed.problems.begin(), parsed.problems.end(),
                     [](const scenario::Problem& a, const scenario::Problem& b) { return a.line < b.line; });
    const std::string where = GbkToUtf8Text(path);
    for (const scenario::Problem& problem : parsed.problems) {
      WriteLine(Stream::Err, where + ":" + std::to_string(problem.line) + ": " + problem.message);
    }
    return 2;
  }
  if (checkOnly) {
    PrintGbk(Stream::Out, path + ": " + std::to_string(parsed.steps.size()) + " steps, no problems");
    return 0;
  }
  if (!PrepareDataFolder(keepData)) return 2;
  ScenarioSession session(options);
  if (!session.Start(pluginPath)) return 2;
  for (const scenario::Step& step : parsed.steps) session.Run(step);
  session.Finish();
  return session.failures() == 0 ? 0 : 1;
}

std::string FullPath(const char* path) {
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(path, MAX_PATH, full, nullptr);
  return n > 0 && n < MAX_PATH ? std::string(full) : std::string(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string pluginPath = HostSimulator::ExecutableDir() + "Lumaret.dll";
  std::string scenarioPath;
  bool console = false;
  bool keepData = false;
  bool checkOnly = false;
  HostOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintGbk(Stream::Out, kUsage);
      return 0;
    }
    if (arg == "--plugin" && i + 1 < argc) {
      pluginPath = FullPath(argv[++i]);
    } else if (arg == "--cdecl") {
      options.allCdecl = true;
    } else if (arg == "--keep-data") {
      keepData = true;
    } else if (arg == "--check") {
      checkOnly = true;
    } else if ((arg == "-" || arg == "--console") && !console && scenarioPath.empty()) {
      console = true;
    } else if (arg.rfind("-", 0) != 0 && !console && scenarioPath.empty()) {
      scenarioPath = arg;
    } else {
      PrintGbk(Stream::Err, "!! " + (arg == "--plugin" ? std::string("--plugin needs a path") : "unexpected " + arg) +
                                "\n" + kUsage);
      return 2;
    }
  }
  if (scenarioPath.empty() && !console) {
    PrintGbk(Stream::Err, kUsage);
    return 2;
  }
  if (checkOnly && console) {
    PrintGbk(Stream::Err, "!! --check takes a scenario file, not the console");
    return 2;
  }
  return console ? RunConsole(options, pluginPath, keepData)
                 : RunFile(options, pluginPath, scenarioPath, checkOnly, keepData);
}

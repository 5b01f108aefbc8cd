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
#include <cstring>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "HostSimulator.h"
#include "ScenarioParser.h"
#include "ScenarioSession.h"
#include "Terminal.h"

namespace {

// For text in GBK, such as the Chinese literals here and paths from the command line. Text that is
// already UTF-8 (parser problems, form usages, Whereabouts) goes to WriteLine directly, since a
// second conversion would garble it.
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

// Appends to content, so the caller passes an empty string. Binary mode keeps CR LF and a byte
// order mark as they are, which ParseScenario accepts. False means that the file could not be
// opened; an empty file gives true and no text.
bool ReadWholeFile(const std::string& path, std::string& content) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  std::fclose(file);
  return true;
}

// What each form does, in Chinese, by its command word (the words and fields
// stay English, as they are typed). A form missing here shows its English summary.
const char* ChineseSummary(const std::string& word) {
  static const struct {
    const char* word;
    const char* summary;
  } kSummaries[] = {
      {"say", "当前说话人在当前位置说这句话（内容以指令词或空格开头时用它，如 say help）"},
      {"g", "别人在某个群里发一条消息，不改变当前说话人"},
      {"p", "某个用户发来一条私聊消息"},
      {"as", "此后由这个用户说话（起初是 U10001）"},
      {"in", "此后在这个群里说话（起初是 G100）"},
      {"private", "此后在和机器人的私聊里说话"},
      {"master", "当前说话人绑定为主人：发 #设置主人，再发控制台上的验证码"},
      {"button", "当前说话人点击一个互动按钮，如 button 测试、button 艾特"},
      {"friend-add", "这个用户（默认是当前说话人）加机器人为好友"},
      {"friend-del", "这个用户（默认是当前说话人）删除机器人好友"},
      {"group-add", "机器人被邀请进这个群（默认是当前的群）"},
      {"group-del", "机器人被踢出这个群（默认是当前的群）"},
      {"group", "一条群消息，群ID、用户ID、消息ID都写明"},
      {"friend", "一条私聊消息，用户ID、消息ID都写明"},
      {"event", "一个平台事件，所有字段都写明"},
      {"ratelimit", "on：此后每次发送都被平台限流；off：恢复；n：只限流接下来的 n 次发送"},
      {"ratelimit-forever", "每次发送都被限流，直到 off"},
      {"fail", "接下来的 n 次发送失败，带这个错误码和原因"},
      {"reply", "下一次发送的返回值就是这段文字"},
      {"null-replies", "发送返回空指针（on）或恢复（off）"},
      {"wait", "等到这个宿主函数被调用了 count 次，最多等 timeoutMs 毫秒"},
      {"expect", "检查：上次检查之后有一次发送含有这段文字（最多等 3 秒）"},
      {"expect-none", "检查：插件安静下来后，上次检查之后没有这样的调用"},
      {"sleep", "等待若干毫秒"},
      {"set", "定义变量 ${name}，供之后的行使用"},
      {"note", "显示这段文字，给步骤加个标注"},
      {"files", "显示插件的数据文件"},
      {"init", "再调用一次 Init"},
      {"enable", "调用 Enable"},
      {"disable", "调用 Disable"},
      {"uninit", "调用 Uninit"},
      {"setting", "打开设置窗口；关闭窗口后才继续"},
      {"version", "调用 GetPluginVersion"},
      {"help", "列出这些写法"},
      {"quit", "调用 Uninit、FreeLibrary，然后退出（输入结束时也一样）"},
      {"exit", "同 quit"},
  };
  for (const auto& entry : kSummaries) {
    if (word == entry.word) return entry.summary;
  }
  return nullptr;
}

void PrintHelp(const ScenarioSession& session) {
  std::string text = GbkToUtf8Text(
      "不以指令词开头的一行，就是当前说话人在当前位置说的话，例如 监控 或 回复1 你好。\n"
      "指令行是一个指令词加若干字段，用一个空格隔开；最后一个字段取这一行剩下的全部文字。\n"
      "转义：\\r\\n（聊天里的换行）、\\t、\\\\、\\$。变量：${code}（控制台上最新的验证码）、\n"
      "${lastsent}（最近一次发送的 sent-N），以及用 set 定义的变量。\n"
      "插件的聊天指令：#设置主人 [验证码]、监控、回复<ID> <文字>、撤回<ID> [n]、查询<ID>、删除所有ID、\n"
      "屏蔽<ID>、解除屏蔽<ID>、解除屏蔽全部、屏蔽列表、状态（从监控到状态，只有主人能用）、复读<文字> <n>、无艾特复读 [<文字> <n>]。\n"
      "写法（指令词照原样输入）：");
  for (const scenario::Form& form : scenario::Forms()) {  // UTF-8 already
    std::string usage = std::string("  ") + form.usage;
    // Summaries start at column 38. A shorter usage is padded up to it: one of 6 characters gets
    // 32 spaces. A usage of 38 or more pushes its summary to a new line, indented by 38.
    usage += usage.size() < 38 ? std::string(38 - usage.size(), ' ') : "\n" + std::string(38, ' ');
    // The command word ends at the first space, or at the end of a usage without fields. It is the
    // key into the Chinese table.
    const std::string word(form.usage, std::strcspn(form.usage, " "));
    const char* chinese = ChineseSummary(word);
    text += "\n" + usage + (chinese ? GbkToUtf8Text(chinese) : std::string(form.summary));
  }
  WriteLine(Stream::Out, text);
  WriteLine(Stream::Out, GbkToUtf8Text("现在：") + session.Whereabouts() + GbkToUtf8Text("。"));
}

// Every run starts from no data at all, unless asked otherwise: short IDs, the
// master and a running period would otherwise carry over from the run before.
bool PrepareDataFolder(bool keepData) {
  std::string problem;
  // keepData is tested first, so with --keep-data the folder is not touched. Both callers do this
  // before Start, while the plugin is not yet loaded and cannot hold its files open.
  if (keepData || ScenarioSession::EmptyDataFolder(problem)) return true;
  PrintGbk(Stream::Err, "!! cannot empty the data folder: " + problem);
  return false;
}

// Each line is parsed and run before the next one is read, so a line can use what the lines before
// it caused. A refused line does not end the session, but it makes the exit code 1, as a failed
// check does.
int RunConsole(const HostOptions& options, const std::string& pluginPath, bool keepData) {
  if (!PrepareDataFolder(keepData)) return 2;
  ScenarioSession session(options);
  if (!session.Start(pluginPath)) return 2;
  // The prompt is for a person only; with piped input it would end up between the lines of the
  // output.
  const bool person = InputIsConsole();
  PrintGbk(Stream::Out, "== 控制台：输入 help 查看所有写法，输入 quit（或结束输入）退出");
  scenario::Parser parser(scenario::Source::Console, ScenarioSession::HostFunctionNamesUtf8());
  int refused = 0;
  std::string line;
  // Blank, comment and refused lines count too, so the number in a message is the line's position
  // in piped input.
  for (int number = 1;; ++number) {
    if (person) ShowPrompt(session.Prompt());
    if (!ReadInputLine(line)) break;
    std::string problem;
    const std::optional<scenario::Step> step = parser.ParseLine(line, number, problem);
    // Only a line that parsed gets the GBK check. The parser works on UTF-8 and accepts characters
    // that the host's encoding lacks.
    if (step && problem.empty()) problem = ScenarioSession::GbkProblem(*step);
    if (!problem.empty()) {
      WriteLine(Stream::Out, "!! line " + std::to_string(number) + ": " + problem + " (help lists the forms)");
      ++refused;
      continue;
    }
    if (!step) continue;
    // Help and Quit are handled here because Run does nothing for them.
    if (step->command == scenario::Command::Help) {
      PrintHelp(session);
      continue;
    }
    if (step->command == scenario::Command::Quit) break;
    session.Run(*step);
  }
  // Both quit and the end of input arrive here, so the plugin gets its Uninit and is unloaded
  // either way.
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
  // Steps that parsed can still hold text that GBK lacks. These problems join the parser's, so
  // that one run reports all of them.
  for (const scenario::Step& step : parsed.steps) {
    const std::string problem = ScenarioSession::GbkProblem(step);
    if (!problem.empty()) parsed.problems.push_back({step.line, problem});
  }
  if (!parsed.problems.empty()) {
    // The GBK problems were appended after the parser's, so the list has to be put back in line
    // order. The stable sort keeps problems of the same line in the order they were found.
    std::stable_sort(parsed.problems.begin(), parsed.problems.end(),
                     [](const scenario::Problem& a, const scenario::Problem& b) { return a.line < b.line; });
    const std::string where = GbkToUtf8Text(path);
    for (const scenario::Problem& problem : parsed.problems) {
      WriteLine(Stream::Err, where + ":" + std::to_string(problem.line) + ": " + problem.message);
    }
    return 2;
  }
  // Leaves before the data folder is emptied or the plugin loaded, so --check changes nothing on
  // disk.
  if (checkOnly) {
    PrintGbk(Stream::Out, path + ": " + std::to_string(parsed.steps.size()) + " steps, no problems");
    return 0;
  }
  if (!PrepareDataFolder(keepData)) return 2;
  ScenarioSession session(options);
  if (!session.Start(pluginPath)) return 2;
  // A failed check does not stop the run. Later steps still run, and the count of failures decides
  // the exit code at the end.
  for (const scenario::Step& step : parsed.steps) session.Run(step);
  session.Finish();
  return session.failures() == 0 ? 0 : 1;
}

// Makes a path absolute, starting from the current directory. GetFullPathNameA gives 0 on failure
// and the needed size, at least MAX_PATH, when the buffer is too small; in both cases the path is
// returned as it was given.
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
    // The argument after --plugin is taken as the path whatever it looks like. As the last
    // argument, --plugin fails this test and reaches the final branch, which asks for a path.
    if (arg == "--plugin" && i + 1 < argc) {
      pluginPath = FullPath(argv[++i]);
    } else if (arg == "--cdecl") {
      options.allCdecl = true;
    } else if (arg == "--keep-data") {
      keepData = true;
    } else if (arg == "--check") {
      checkOnly = true;
    } else if ((arg == "-" || arg == "--console") && !console && scenarioPath.empty()) {
      // One source of lines is allowed: a second console option, a second file, or a mix of both
      // falls through to the error. This test comes before the file test, which rejects what
      // starts with a dash.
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
  // Checked after the loop, because the two options may come in either order.
  if (checkOnly && console) {
    PrintGbk(Stream::Err, "!! --check takes a scenario file, not the console");
    return 2;
  }
  return console ? RunConsole(options, pluginPath, keepData)
                 : RunFile(options, pluginPath, scenarioPath, checkOnly, keepData);
}

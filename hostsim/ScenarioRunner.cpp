// hostsim.exe [--plugin PATH] [--cdecl] SCENARIO_FILE
//
// Plays the host for the plugin: loads it, runs Init with the function table and
// Enable, delivers the messages and events of the scenario file, and prints in
// UTF-8 what goes in (">>") and every host call that comes out ("<<"), as it
// happens. The file format is described in docs/scenario-format.md.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "HostSimulator.h"

namespace {

std::mutex printMutex;

// Every line goes out as UTF-8 bytes, flushed at once so that a pipe shows the
// plugin's asynchronous posts when they happen.
void PrintGbk(FILE* stream, const std::string& gbk) {
  const std::string utf8 = GbkToUtf8Text(gbk) + "\n";
  std::lock_guard<std::mutex> lock(printMutex);
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

void Print(const std::string& gbk) { PrintGbk(stdout, gbk); }

std::string Utf8ToGbkText(const std::string& utf8) {
  if (utf8.empty()) return std::string();
  const int wideLength = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (wideLength <= 0) return std::string();
  std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], wideLength);
  const int length = WideCharToMultiByte(936, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(936, 0, wide.data(), wideLength, &out[0], length, nullptr, nullptr);
  return out;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// CR LF (and a lone CR) as LF, for showing and for comparing texts.
std::string Lf(const std::string& text) { return ReplaceAll(ReplaceAll(text, "\r\n", "\n"), "\r", "\n"); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  const std::string lf = Lf(text);
  for (;;) {
    const std::size_t end = lf.find('\n', start);
    lines.push_back(lf.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A header, then the text: on the same line when it is one line, otherwise
// indented below it.
void PrintWithText(const std::string& header, const std::string& text, bool alwaysBelow) {
  const std::vector<std::string> lines = Lines(text);
  if (!alwaysBelow && lines.size() == 1) {
    Print(header + " " + lines[0]);
    return;
  }
  std::string block = header;
  for (const std::string& line : lines) block += "\n    " + line;
  Print(block);
}

std::string Shown(const HostCall& call, std::size_t i) {
  if (i >= call.args.size()) return "?";
  if (call.argWasNull[i]) return "(null)";
  return call.args[i].empty() ? "\"\"" : call.args[i];
}

std::string ResultShown(const HostCall& call) {
  if (call.resultWasNull) return "(null)";
  return call.result.empty() ? "\"\"" : Lf(call.result);
}

class Runner {
public:
  explicit Runner(const HostOptions& options) : sim_(options), mainThread_(GetCurrentThreadId()) {
    sim_.SetCallListener([this](const HostCall& call) { ShowCall(call); });
  }
  ~Runner() { sim_.SetCallListener(nullptr); }

  bool Start(const std::string& pluginPath);
  void Finish();
  void RunLine(int lineNumber, const std::string& utf8Line);
  int failures() const { return failures_; }

private:
  void ShowCall(const HostCall& call);
  std::string Expand(const std::string& utf8Line) const;
  void RunInit();
  bool Expect(const std::string& gbkText);

  HostSimulator sim_;
  unsigned long mainThread_;
  std::map<unsigned long, int> threadNumbers_;  // guarded by the simulator's record lock
  int failures_ = 0;
};

// Runs under the simulator's record lock, on the thread that called the host.
void Runner::ShowCall(const HostCall& call) {
  std::string where;
  if (call.threadId != mainThread_) {
    auto it = threadNumbers_.find(call.threadId);
    if (it == threadNumbers_.end()) {
      it = threadNumbers_.emplace(call.threadId, static_cast<int>(threadNumbers_.size()) + 2).first;
    }
    where = " [thread " + std::to_string(it->second) + "]";
  }
  const std::string& f = call.function;
  if (f == "发送群消息" || f == "发送单聊消息") {
    std::string header = "<< " + f + (f == "发送群消息" ? " to group " : " to user ") + Shown(call, 0) +
                         " (reply to " + Shown(call, 3) + ")";
    if (call.args.size() > 2 && (call.argWasNull[2] || !call.args[2].empty())) {
      header += " (third text " + Shown(call, 2) + ")";
    }
    std::string block = header + where + ":";
    for (const std::string& line : Lines(call.argWasNull[1] ? "(null)" : call.args[1])) block += "\n    " + line;
    block += "\n   -> " + ResultShown(call);
    Print(block);
  } else if (f == "输出日志") {
    PrintWithText("<< 输出日志" + where + ":", call.argWasNull[0] ? "(null)" : call.args[0], false);
  } else if (f == "撤回群聊消息" || f == "撤回单聊消息") {
    Print("<< " + f + (f == "撤回群聊消息" ? " in group " : " with user ") + Shown(call, 0) + ": message " +
          Shown(call, 1) + where + " -> " + ResultShown(call));
  } else if (f == "回应互动事件") {
    Print("<< 回应互动事件 event " + Shown(call, 0) + " code " + Shown(call, 1) + where + " -> " + ResultShown(call));
  } else {
    std::string line = "<< " + f + "(";
    for (std::size_t i = 0; i < call.args.size(); ++i) line += (i ? ", " : "") + Shown(call, i);
    line += ")" + where;
    if (f != "置最新消息id") line += " -> " + ResultShown(call);
    Print(line);
  }
}

bool Runner::Start(const std::string& pluginPath) {
  if (!sim_.Load(pluginPath)) {
    PrintGbk(stderr, "!! cannot load " + pluginPath + " with its ten exports");
    return false;
  }
  Print("== loaded " + pluginPath + ", version " + sim_.GetPluginVersion());
  RunInit();
  Print("== Enable");
  sim_.Enable();
  return true;
}

void Runner::RunInit() {
  const int result = sim_.Init();
  Print("== Init -> " + std::to_string(result) + ": name \"" + sim_.PluginNameFromInit() + "\", description \"" +
        sim_.PluginDescriptionFromInit() + "\"");
  if (!sim_.BufferGuardIntact()) {
    Print("!! Init wrote beyond its 256-byte buffers");
    ++failures_;
  }
}

void Runner::Finish() {
  Print("== Uninit");
  sim_.Uninit();
  sim_.Unload();
  std::size_t sends = sim_.CallsTo("发送群消息").size() + sim_.CallsTo("发送单聊消息").size();
  Print("== unloaded; " + std::to_string(sim_.CallCount()) + " host calls, " + std::to_string(sends) + " sends, " +
        std::to_string(failures_) + " failed checks");
}

// ${code} and ${lastsent}, put in as UTF-8 since the line is still UTF-8 here.
std::string Runner::Expand(const std::string& utf8Line) const {
  std::string line = utf8Line;
  if (line.find("${code}") != std::string::npos) line = ReplaceAll(line, "${code}", GbkToUtf8Text(sim_.LatestConsoleCode()));
  if (line.find("${lastsent}") != std::string::npos) {
    line = ReplaceAll(line, "${lastsent}", GbkToUtf8Text(sim_.LatestSentId()));
  }
  return line;
}

// Fields: the first count - 1 end at single spaces, the last takes the rest.
bool SplitFields(const std::string& rest, std::size_t count, std::vector<std::string>& fields) {
  fields.clear();
  if (count == 0) return rest.empty();
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t space = rest.find(' ', start);
    if (space == std::string::npos) return false;
    fields.push_back(rest.substr(start, space - start));
    start = space + 1;
  }
  if (start > rest.size()) return false;
  fields.push_back(rest.substr(start));
  return true;
}

// \n \r \t \\ escapes; a field that is exactly "" is the empty text.
std::string Unescape(const std::string& field) {
  if (field == "\"\"") return std::string();
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 1 < field.size()) {
      const char next = field[i + 1];
      if (next == 'n' || next == 'r' || next == 't' || next == '\\') {
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
        ++i;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

struct CommandShape {
  std::size_t fields;
};

const std::map<std::string, CommandShape>& Commands() {
  static const std::map<std::string, CommandShape> commands = {
      {"group", {4}},   {"friend", {3}},      {"event", {6}},          {"sleep", {1}},     {"ratelimit", {1}},
      {"fail", {3}},    {"reply", {1}},       {"ratelimit-forever", {1}}, {"null-replies", {1}},
      {"wait", {3}},    {"expect", {1}},      {"note", {1}},           {"init", {0}},      {"enable", {0}},
      {"disable", {0}}, {"uninit", {0}},      {"setting", {0}},        {"version", {0}}};
  return commands;
}

bool IsNumber(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks a line without running it; the message of a bad line, or "".
std::string CheckLine(const std::string& utf8Line) {
  const std::size_t space = utf8Line.find(' ');
  const std::string name = utf8Line.substr(0, space);
  const auto it = Commands().find(name);
  if (it == Commands().end()) return "unknown command \"" + name + "\"";
  std::vector<std::string> fields;
  const std::string rest = space == std::string::npos ? std::string() : utf8Line.substr(space + 1);
  if (!SplitFields(rest, it->second.fields, fields)) {
    return name + " takes " + std::to_string(it->second.fields) + " field(s)";
  }
  if ((name == "sleep" || name == "ratelimit") && !IsNumber(fields[0])) return name + " needs a number";
  if (name == "fail" && !IsNumber(fields[0])) return "fail needs a count";
  if (name == "wait" && (!IsNumber(fields[1]) || !IsNumber(fields[2]))) return "wait needs a count and a timeout";
  if ((name == "ratelimit-forever" || name == "null-replies") && fields[0] != "on" && fields[0] != "off") {
    return name + " takes on or off";
  }
  return std::string();
}

bool Runner::Expect(const std::string& gbkText) {
  const std::string wanted = Lf(gbkText);
  // Workers post a little later than the callback returns: give them a moment.
  const DWORD until = GetTickCount() + 3000;
  for (;;) {
    for (const char* send : {"发送群消息", "发送单聊消息"}) {
      for (const HostCall& call : sim_.CallsTo(send)) {
        if (call.args.size() > 1 && Lf(call.args[1]).find(wanted) != std::string::npos) return true;
      }
    }
    if (static_cast<int>(until - GetTickCount()) <= 0) return false;
    Sleep(20);
  }
}

void Runner::RunLine(int lineNumber, const std::string& utf8Line) {
  const std::string line = Expand(utf8Line);
  const std::size_t space = line.find(' ');
  const std::string name = line.substr(0, space);
  std::vector<std::string> raw;
  SplitFields(space == std::string::npos ? std::string() : line.substr(space + 1), Commands().at(name).fields, raw);
  std::vector<std::string> f;  // GBK, unescaped
  for (const std::string& field : raw) f.push_back(Utf8ToGbkText(Unescape(field)));

  if (name == "group") {
    PrintWithText(">> group " + f[0] + " from " + f[1] + " [" + f[2] + "]:", f[3], false);
    const int result = sim_.GroupMessage(f[0], f[1], f[2], f[3]);
    if (result != 0) Print("   onGroupMsg returned " + std::to_string(result));
  } else if (name == "friend") {
    PrintWithText(">> friend " + f[0] + " [" + f[1] + "]:", f[2], false);
    const int result = sim_.FriendMessage(f[0], f[1], f[2]);
    if (result != 0) Print("   onFriendMsg returned " + std::to_string(result));
  } else if (name == "event") {
    Print(">> event " + f[0] + " in " + f[1] + " by " + f[2] + " [" + f[3] + "] data \"" + f[4] + "\" json " + f[5]);
    Print("   onEventMsg returned " + std::to_string(sim_.Event(f[0], f[1], f[2], f[3], f[4], f[5])));
  } else if (name == "sleep") {
    Print("== sleep " + f[0] + " ms");
    Sleep(static_cast<DWORD>(std::strtoul(f[0].c_str(), nullptr, 10)));
  } else if (name == "ratelimit") {
    Print("== the next " + f[0] + " sends are rate-limited");
    sim_.RateLimitNextSends(std::atoi(f[0].c_str()));
  } else if (name == "ratelimit-forever") {
    Print("== every send rate-limited: " + f[0]);
    sim_.RateLimitForever(f[0] == "on");
  } else if (name == "fail") {
    Print("== the next " + f[0] + " sends fail with code " + f[1] + ": " + f[2]);
    sim_.FailNextSends(std::atoi(f[0].c_str()), f[2], f[1]);
  } else if (name == "reply") {
    Print("== the next send is answered with: " + f[0]);
    sim_.QueueSendReply(f[0]);
  } else if (name == "null-replies") {
    Print("== sends answer a null pointer: " + f[0]);
    sim_.SetNullSendReply(f[0] == "on");
  } else if (name == "wait") {
    const std::size_t count = std::strtoul(f[1].c_str(), nullptr, 10);
    if (sim_.WaitForCalls(f[0], count, std::atoi(f[2].c_str()))) {
      Print("== wait ok: " + f[1] + " call(s) of " + f[0]);
    } else {
      Print("!! line " + std::to_string(lineNumber) + ": wait for " + f[1] + " calls of " + f[0] + " timed out after " +
            f[2] + " ms (" + std::to_string(sim_.CallsTo(f[0]).size()) + " so far)");
      ++failures_;
    }
  } else if (name == "expect") {
    if (Expect(f[0])) {
      PrintWithText("== expect ok:", f[0], false);
    } else {
      PrintWithText("!! line " + std::to_string(lineNumber) + ": expect failed, no send contains:", f[0], false);
      ++failures_;
    }
  } else if (name == "note") {
    PrintWithText("##", f[0], false);
  } else if (name == "init") {
    RunInit();
  } else if (name == "enable") {
    Print("== Enable");
    sim_.Enable();
  } else if (name == "disable") {
    Print("== Disable");
    sim_.Disable();
  } else if (name == "uninit") {
    Print("== Uninit");
    sim_.Uninit();
  } else if (name == "setting") {
    Print("== Setting (returns when the window is closed)");
    sim_.Setting();
  } else if (name == "version") {
    Print("== GetPluginVersion -> " + sim_.GetPluginVersion());
  }
}

bool ReadFile(const std::string& path, std::string& content) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  std::fclose(file);
  return true;
}

void Usage() {
  PrintGbk(stderr, "usage: hostsim.exe [--plugin PATH] [--cdecl] SCENARIO_FILE\n"
                   "  --plugin PATH  the plugin DLL (default: Lumaret.dll next to hostsim.exe)\n"
                   "  --cdecl        offer every host function with the cdecl convention");
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  std::string pluginPath = HostSimulator::ExecutableDir() + "Lumaret.dll";
  std::string scenarioPath;
  HostOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plugin" && i + 1 < argc) {
      char full[MAX_PATH];
      const DWORD n = GetFullPathNameA(argv[++i], MAX_PATH, full, nullptr);
      pluginPath = n > 0 && n < MAX_PATH ? std::string(full) : std::string(argv[i]);
    } else if (arg == "--cdecl") {
      options.allCdecl = true;
    } else if (arg == "--help" || arg == "-h" || !scenarioPath.empty() || arg.rfind("--", 0) == 0) {
      Usage();
      return 2;
    } else {
      scenarioPath = arg;
    }
  }
  if (scenarioPath.empty()) {
    Usage();
    return 2;
  }

  std::string content;
  if (!ReadFile(scenarioPath, content)) {
    PrintGbk(stderr, "!! cannot read " + scenarioPath);
    return 2;
  }
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);

  // Check the whole file first, so that a typo does not stop a run half-way.
  std::vector<std::pair<int, std::string>> lines;
  bool bad = false;
  std::size_t start = 0;
  for (int number = 1; start <= content.size(); ++number) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line.erase(0, first);
    const std::string problem = CheckLine(line);
    if (!problem.empty()) {
      PrintGbk(stderr, "!! " + scenarioPath + ":" + std::to_string(number) + ": " + Utf8ToGbkText(problem));
      bad = true;
    }
    lines.emplace_back(number, line);
  }
  if (bad) return 2;

  Runner runner(options);
  if (!runner.Start(pluginPath)) return 2;
  for (const auto& [number, line] : lines) runner.RunLine(number, line);
  runner.Finish();
  return runner.failures() == 0 ? 0 : 1;
}

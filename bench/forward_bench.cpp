// Times the plugin's work on the host's callback thread through the real
// plugin and the host simulator, at 0, 100,000 and 1,000,000 records, for the
// four forms a short-ID file takes in the field:
//   plain     as the profile functions write it;
//   bom       the same behind a UTF-8 byte order mark (Notepad's "UTF-8");
//   base64    every 50th message ID base64-like ("...+/==");
//   comments  a comment line every 100 lines;
//   lf        every line ended by LF alone, as editors on other systems save it;
//   after     another section after [msgid], which the first store moves
//             before it (the one rewrite; its cost against a copy of the file
//             is printed at the end).
// Steady state: a forwarded message, 回复<ID>, 查询<ID> and 撤回<ID>, each with
// median, p90 and p99 in microseconds, and beside them one bare open, append
// and close of a line (the floor any store pays).
// After a fresh load, each in a process of its own (the peak working set only
// grows): Enable, the first forward, the first 回复 and the first 查询, with the
// rise of the peak working set over the process before the call, and the
// memory the plugin keeps afterwards per record.
//
// Run under Wine: scripts/wine-run build/bench/forward_bench.exe [Lumaret.dll] [max records] [min records]
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HostSimulator.h"

namespace {

double NowMicroseconds() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

template <typename Action>
double Timed(Action action) {
  const double start = NowMicroseconds();
  action();
  return NowMicroseconds() - start;
}

struct Figures {
  double median = 0, p90 = 0, p99 = 0;
};

Figures Summarise(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto at = [&](double share) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
  };
  return {at(0.5), at(0.9), at(0.99)};
}

std::string DataFolder() { return HostSimulator::ExecutableDir() + "插件数据\\Lumaret\\"; }

void WipeDataFolder() {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((DataFolder() + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string path = DataFolder() + found.cFileName;
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

const std::string kGroup = "GROUPB00000000000000000000000002";
const std::string kUser = "USER0000000000000000000000000003";
const std::string kMaster = "M1";
const std::string kMasterGroup = "GA";
const char* const kForms[] = {"plain", "bom", "base64", "comments", "lf", "after"};

std::string MessageId(int i, const std::string& form) {
  if (form == "base64" && i % 50 == 0) return "Zm9vYmFy" + std::to_string(100000000 + i) + "+/QQ==";
  return "MSG" + std::to_string(100000000 + i);
}

// A short-ID file of the form, written in pieces (never a whole copy in memory,
// which would raise this process's peak working set).
void WriteRecords(const std::string& path, int count, const std::string& form) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const char* const lineEnd = form == "lf" ? "\n" : "\r\n";
  std::string text = std::string(form == "bom" ? "\xEF\xBB\xBF[msgid]" : "[msgid]") + lineEnd;
  if (form == "comments") text = "; short IDs of forwarded messages\r\n" + text;
  const auto flush = [&] {
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    text.clear();
  };
  for (int i = 1; i <= count; ++i) {
    if (form == "comments" && i % 100 == 0) text += "; kept since " + std::to_string(i) + "\r\n";
    text += std::to_string(i) + "=" + kGroup + ":" + MessageId(i, form) + ":2" + lineEnd;
    if (text.size() > (1 << 20)) flush();
  }
  if (form == "after") text += "[other]\r\nkept=1\r\n";
  flush();
  CloseHandle(file);
}

struct Memory {
  double peakMb = 0, privateMb = 0;
};

Memory MemoryNow() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return {static_cast<double>(counters.PeakWorkingSetSize) / 1048576.0,
          static_cast<double>(counters.PagefileUsage) / 1048576.0};
}

bool StartHost(HostSimulator& host, const std::string& plugin, double* enableUs = nullptr) {
  if (!host.Load(plugin)) return false;
  host.Init();
  const double enable = Timed([&] { host.Enable(); });
  if (enableUs) *enableUs = enable;
  host.GroupMessage(kMasterGroup, kMaster, "start", "监控");
  host.ClearCalls();
  return true;
}

// --- child: one first call after a fresh load ---

int FirstCall(const std::string& plugin, const std::string& what, int records) {
  HostSimulator host;
  double enableUs = 0;
  if (!StartHost(host, plugin, &enableUs)) return 1;
  const std::string id = std::to_string(records > 0 ? records / 2 + 1 : 1);
  const Memory before = MemoryNow();
  const double us = Timed([&] {
    if (what == "forward") host.GroupMessage(kGroup, kUser, "first", "今天天气不错");
    if (what == "reply") host.GroupMessage(kMasterGroup, kMaster, "first", "回复" + id + " 收到");
    if (what == "query") host.GroupMessage(kMasterGroup, kMaster, "first", "查询" + id);
  });
  const Memory after = MemoryNow();
  std::FILE* out = std::fopen((HostSimulator::ExecutableDir() + "first.txt").c_str(), "w");
  if (!out) return 1;
  std::fprintf(out, "%.0f %.0f %.1f %.1f %.1f\n", enableUs, us, after.peakMb - before.peakMb,
               after.privateMb - before.privateMb, after.peakMb);
  std::fclose(out);
  host.Uninit();
  host.Unload();
  return 0;
}

struct First {
  double enableUs = 0, us = 0, peakRiseMb = 0, keptMb = 0;
};

First RunFirstCall(const std::string& plugin, const std::string& what, int records) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command =
      "\"" + std::string(self) + "\" --first " + what + " " + std::to_string(records) + " \"" + plugin + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  First first;
  const std::string result = HostSimulator::ExecutableDir() + "first.txt";
  DeleteFileA(result.c_str());
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    return first;
  }
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  if (std::FILE* in = std::fopen(result.c_str(), "r")) {
    double peak = 0;
    if (std::fscanf(in, "%lf %lf %lf %lf %lf", &first.enableUs, &first.us, &first.peakRiseMb, &first.keptMb, &peak) !=
        5) {
      first = First{};
    }
    std::fclose(in);
  }
  return first;
}

// --- steady state ---

struct Row {
  std::string form;
  int records = 0;
  Figures forward, reply, query, recall, bareAppend;
  First firstForward, firstReply, firstQuery;
};

void MeasureSteady(const std::string& plugin, Row& row, int rounds) {
  HostSimulator host;
  if (!StartHost(host, plugin)) return;
  const std::string bare = DataFolder() + "bare.ini";
  WriteRecords(bare, 0, "plain");
  // The first use of a file builds its index: a cost of loading, measured apart.
  host.GroupMessage(kGroup, kUser, "warm-up", "预热");
  host.GroupMessage(kMasterGroup, kMaster, "warm-up-2", "查询1");
  host.GroupMessage(kMasterGroup, kMaster, "warm-up-3", "撤回1 0");

  std::vector<double> forward, reply, query, recall, append;
  const int span = row.records + 1;
  for (int i = 0; i < rounds; ++i) {
    // Distinct IDs, spread over the whole file.
    const std::string id = std::to_string(1 + (static_cast<long long>(i) * 7919) % span);
    forward.push_back(Timed([&] { host.GroupMessage(kGroup, kUser, "MSG-new-" + std::to_string(i), "今天天气不错"); }));
    reply.push_back(Timed([&] { host.GroupMessage(kMasterGroup, kMaster, "r" + id, "回复" + id + " 收到"); }));
    query.push_back(Timed([&] { host.GroupMessage(kMasterGroup, kMaster, "q" + id, "查询" + id); }));
    recall.push_back(Timed([&] { host.GroupMessage(kMasterGroup, kMaster, "c" + id, "撤回" + id); }));
    const std::string line = std::to_string(i + 1) + "=" + kGroup + ":MSG" + std::to_string(i) + ":2\r\n";
    append.push_back(Timed([&] {
      HANDLE file = CreateFileA(bare.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      DWORD written = 0;
      WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      CloseHandle(file);
    }));
    if (i % 32 == 0) host.ClearCalls();
  }
  host.Uninit();
  host.Unload();
  row.forward = Summarise(forward);
  row.reply = Summarise(reply);
  row.query = Summarise(query);
  row.recall = Summarise(recall);
  row.bareAppend = Summarise(append);
}

void PrintFigures(const Figures& f) { std::printf(" %6.0f %6.0f %6.0f |", f.median, f.p90, f.p99); }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--first") return FirstCall(argv[4], argv[2], std::atoi(argv[3]));
  const std::string plugin = argc > 1 ? argv[1] : "Lumaret.dll";
  const int maxRecords = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const int minRecords = argc > 3 ? std::atoi(argv[3]) : 0;
  WipeDataFolder();

  // The master, bound once: 主人.ini outlives every load.
  {
    HostSimulator host;
    if (!host.Load(plugin)) {
      std::printf("cannot load %s\n", plugin.c_str());
      return 1;
    }
    host.Init();
    host.Enable();
    std::vector<double> idle;
    for (int i = 0; i < 2000; ++i) {
      idle.push_back(Timed([&] { host.GroupMessage(kGroup, kUser, "m" + std::to_string(i), "随便聊聊"); }));
    }
    const Figures figures = Summarise(idle);
    std::printf("non-command message, no period open: median %.1f us, p90 %.1f, p99 %.1f over %zu calls\n\n",
                figures.median, figures.p90, figures.p99, idle.size());
    host.GroupMessage(kMasterGroup, kMaster, "b1", "#设置主人");
    host.GroupMessage(kMasterGroup, kMaster, "b2", "#设置主人" + host.LatestConsoleCode());
    host.Uninit();
    host.Unload();
  }

  std::vector<Row> rows;
  for (const int records : {0, 100000, 1000000}) {
    if (records > maxRecords || records < minRecords) continue;
    for (const char* form : kForms) {
      Row row;
      row.form = form;
      row.records = records;
      const auto prepare = [&] {
        WriteRecords(DataFolder() + "回复ID.ini", records, form);
        WriteRecords(DataFolder() + "撤回ID.ini", records, form);
      };
      prepare();
      row.firstForward = RunFirstCall(plugin, "forward", records);
      prepare();
      row.firstReply = RunFirstCall(plugin, "reply", records);
      prepare();
      row.firstQuery = RunFirstCall(plugin, "query", records);
      prepare();
      MeasureSteady(plugin, row, records >= 1000000 ? 200 : 300);
      rows.push_back(row);
      std::fprintf(stderr, "%s %d done\n", form, records);
    }
  }

  // Plain ASCII: the narrow literals of this program are GBK, the terminal's may not be.
  std::printf("steady state, microseconds: median p90 p99\n");
  std::printf("%-8s %-9s| %-20s| %-20s| %-20s| %-20s| %-20s\n", "records", "form", "forward", "reply <ID>",
              "query <ID>", "recall <ID>", "bare append");
  for (const Row& row : rows) {
    std::printf("%-8d %-9s|", row.records, row.form.c_str());
    PrintFigures(row.forward);
    PrintFigures(row.reply);
    PrintFigures(row.query);
    PrintFigures(row.recall);
    PrintFigures(row.bareAppend);
    std::printf("\n");
  }
  // Each figure over the bare append measured in the same rounds, so that a
  // busy machine during one form's rounds does not pass for a slower form.
  std::printf("\nagainst the plain file of the same size, each over its own bare append (median; p99 in brackets)\n");
  std::printf("%-8s %-9s %14s %14s %14s %14s\n", "records", "form", "forward", "reply", "query", "recall");
  for (const Row& row : rows) {
    const Row* plain = nullptr;
    for (const Row& other : rows) {
      if (other.records == row.records && other.form == "plain") plain = &other;
    }
    if (!plain || &row == plain) continue;
    const Figures& bare = row.bareAppend;
    const Figures& plainBare = plain->bareAppend;
    const auto ratio = [&](const Figures& a, const Figures& b) {
      const double median = a.median / bare.median / (b.median / plainBare.median);
      const double p99 = a.p99 / bare.p99 / (b.p99 / plainBare.p99);
      char text[32];
      std::snprintf(text, sizeof text, "%.2f (%.2f)", median, p99);
      return std::string(text);
    };
    std::printf("%-8d %-9s %14s %14s %14s %14s\n", row.records, row.form.c_str(),
                ratio(row.forward, plain->forward).c_str(), ratio(row.reply, plain->reply).c_str(),
                ratio(row.query, plain->query).c_str(), ratio(row.recall, plain->recall).c_str());
  }
  std::printf("\nafter a fresh load, each in a process of its own: Enable and the first call in ms; the rise of\n"
              "the peak working set during the call, and what stays allocated after it, in MB (bytes per record)\n");
  std::printf("%-8s %-9s %8s | %-30s| %-30s| %-30s\n", "records", "form", "Enable", "first forward", "first reply",
              "first query");
  for (const Row& row : rows) {
    std::printf("%-8d %-9s %8.2f |", row.records, row.form.c_str(), row.firstForward.enableUs / 1000);
    for (const First* first : {&row.firstForward, &row.firstReply, &row.firstQuery}) {
      const double perRecord = row.records > 0 ? first->keptMb * 1048576.0 / row.records : 0;
      std::printf(" %7.1f ms %6.1f MB %5.1f B/r |", first->us / 1000, first->peakRiseMb, perRecord);
    }
    std::printf("\n");
  }
  // The one rewrite: the first forward into a file with a section after
  // [msgid], less the first forward into the plain file (both index the file),
  // against copying the file.
  std::printf("\nthe one rewrite (first forward, form after, less plain) against a copy of the file, ms\n");
  for (const Row& row : rows) {
    if (row.form != "after" || row.records == 0) continue;
    const Row* plain = nullptr;
    for (const Row& other : rows) {
      if (other.records == row.records && other.form == "plain") plain = &other;
    }
    if (!plain) continue;
    WriteRecords(DataFolder() + "copy-from.ini", row.records, "after");
    const double copyUs = Timed([&] {
      CopyFileA((DataFolder() + "copy-from.ini").c_str(), (DataFolder() + "copy-to.ini").c_str(), FALSE);
    });
    const double rewriteUs = row.firstForward.us - plain->firstForward.us;
    std::printf("%-8d rewrite %8.1f  copy %8.1f  ratio %.2f\n", row.records, rewriteUs / 1000, copyUs / 1000,
                rewriteUs / copyUs);
  }
  WipeDataFolder();
  return 0;
}

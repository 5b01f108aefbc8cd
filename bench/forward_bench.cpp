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
// Steady state: a forwarded message, 回复<ID>, 查询<ID>, 撤回<ID>, 状态 and the
// master's keep-alive (a message of the master that is then forwarded), each
// with median, p90 and p99 in microseconds, and beside them one bare open,
// append and close of a line (the floor any store pays), interleaved in the
// same rounds; each operation over that floor, and the plugin's file calls
// per operation, counted through its import table (FileCallCounter.h).
// The same look-ups once more for IDs among the newest 10,000 records, which
// are what a master replies to and asks about, with the memory the plugin
// holds more at the end of the rounds than after the warm-up.
// Host threads: 查询 (over the whole file and among the newest records) and
// forwards at 1 and at 8 threads, in operations per second, beside the floors
// on the same threads: a bare append, and the looks at two files' attributes.
// After a fresh load, each in a process of its own (the peak working set only
// grows): Enable, the first forward, 回复, 查询 and 状态, with the rise of the
// peak working set over the process before the call, and the memory the
// plugin keeps afterwards per record.
//
// Run under Wine: scripts/wine-run build/bench/forward_bench.exe [Lumaret.dll] [max records] [min records]
// [first|all] [forms] (sizes 0, 10^5, 10^6 and 10^7 between min and max; max 10^6 by default; "first": only
// the first calls after a load and the one rewrite, which take a fraction of the time; forms: only those
// named, as "plain,comments")
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "FileCallCounter.h"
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

// The plugin as the host runs it: its file calls go straight to Windows, not
// through the test wrappers that keep Windows' rules under Wine (a path lookup
// and attribute reads per open), which would be counted as the plugin's time
// and not the bare append's. Nor does it keep a record of the plugin's host
// calls, which would make host threads queue on the simulator's one lock.
HostOptions AsTheHostRunsIt() {
  HostOptions options;
  options.interceptFiles = false;
  options.keepCalls = false;
  return options;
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

long long FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void CutTo(const std::string& path, long long size) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER at;
  at.QuadPart = size;
  if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) SetEndOfFile(file);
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
  HostSimulator host(AsTheHostRunsIt());
  double enableUs = 0;
  if (!StartHost(host, plugin, &enableUs)) return 1;
  const std::string id = std::to_string(records > 0 ? records / 2 + 1 : 1);
  const Memory before = MemoryNow();
  const double us = Timed([&] {
    if (what == "forward") host.GroupMessage(kGroup, kUser, "first", "今天天气不错");
    if (what == "reply") host.GroupMessage(kMasterGroup, kMaster, "first", "回复" + id + " 收到");
    if (what == "query") host.GroupMessage(kMasterGroup, kMaster, "first", "查询" + id);
    if (what == "status") host.GroupMessage(kMasterGroup, kMaster, "first", "状态");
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
  Figures replyNew, queryNew, recallNew;  // IDs among the newest records
  double replyNewCalls = 0, queryNewCalls = 0, recallNewCalls = 0;
  double heldMb = 0;  // private bytes at the end of the rounds over those after the warm-up
  Figures status, keepAlive;
  // File calls per operation, and what they were for one of each.
  double forwardCalls = 0, replyCalls = 0, queryCalls = 0, recallCalls = 0, statusCalls = 0, keepAliveCalls = 0;
  std::string forwardKinds, replyKinds, queryKinds, statusKinds, keepAliveKinds;
  First firstForward, firstReply, firstQuery, firstStatus;  // the index built from the file's bytes
  First snapForward, snapReply, snapQuery, snapStatus;      // the index read from its snapshot
};

// One operation's median, p90 and p99 over the bare append of the same rounds, and its file calls.
void PrintOverBareAppend(const Row& row, const Figures& f, double calls) {
  std::printf(" %4.2f %4.2f %4.2f %5.1f c |", f.median / row.bareAppend.median, f.p90 / row.bareAppend.p90,
              f.p99 / row.bareAppend.p99, calls);
}

HMODULE PluginModule() { return GetModuleHandleA("Lumaret.dll"); }

// The floor of a store: open, append a line, close.
void BareAppend(const std::string& path, const std::string& line) {
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

void MeasureSteady(const std::string& plugin, Row& row, int rounds) {
  HostSimulator host(AsTheHostRunsIt());
  if (!StartHost(host, plugin)) return;
  const std::string bare = DataFolder() + "bare.ini";
  WriteRecords(bare, 0, "plain");
  // The first use of a file builds its index: a cost of loading, measured apart.
  host.GroupMessage(kGroup, kUser, "warm-up", "预热");
  host.GroupMessage(kMasterGroup, kMaster, "warm-up-2", "查询1");
  host.GroupMessage(kMasterGroup, kMaster, "warm-up-3", "撤回1 0");
  host.GroupMessage(kMasterGroup, kMaster, "warm-up-4", "回复1 预热");  // the recall file's first store
  // The folder's entries last changed when the period opened, as in a robot's
  // day: a file missing from a folder that changed in the last two seconds is
  // looked up by name, later the folder's stamp tells (FileAccess.cpp).
  Sleep(2100);

  auto counter = std::make_unique<FileCallCounter>(PluginModule());
  std::vector<double> forward, reply, query, recall, status, keepAlive, append;
  std::vector<double> replyNew, queryNew, recallNew;
  long calls[9] = {};
  const Memory warm = MemoryNow();
  const int span = row.records + 1;
  const auto counted = [&](int which, std::string* kinds, int i, auto action) {
    const long before = counter->Total();
    if (kinds && i == 1) counter->TakeBreakdown();
    const double us = Timed(action);
    calls[which] += counter->Total() - before;
    if (kinds && i == 1) *kinds = counter->TakeBreakdown();
    return us;
  };
  for (int i = 0; i < rounds; ++i) {
    // Distinct IDs, spread over the whole file.
    const std::string id = std::to_string(1 + (static_cast<long long>(i) * 7919) % span);
    forward.push_back(counted(0, &row.forwardKinds, i, [&] {
      host.GroupMessage(kGroup, kUser, "MSG-new-" + std::to_string(i), "今天天气不错");
    }));
    reply.push_back(counted(1, &row.replyKinds, i, [&] {
      host.GroupMessage(kMasterGroup, kMaster, "r" + id, "回复" + id + " 收到");
    }));
    query.push_back(counted(2, &row.queryKinds, i, [&] {
      host.GroupMessage(kMasterGroup, kMaster, "q" + id, "查询" + id);
    }));
    recall.push_back(counted(3, nullptr, i, [&] { host.GroupMessage(kMasterGroup, kMaster, "c" + id, "撤回" + id); }));
    // Distinct IDs among the newest 10,000 records the file was written with.
    const long long newest = row.records - (static_cast<long long>(i) * 7919) % std::min(10000, span);
    const std::string recent = std::to_string(newest > 0 ? newest : 1);
    replyNew.push_back(counted(6, nullptr, i, [&] {
      host.GroupMessage(kMasterGroup, kMaster, "rn" + recent, "回复" + recent + " 收到");
    }));
    queryNew.push_back(counted(7, nullptr, i, [&] {
      host.GroupMessage(kMasterGroup, kMaster, "qn" + recent, "查询" + recent);
    }));
    recallNew.push_back(counted(8, nullptr, i, [&] {
      host.GroupMessage(kMasterGroup, kMaster, "cn" + recent, "撤回" + recent);
    }));
    status.push_back(counted(4, &row.statusKinds, i, [&] {
      host.GroupMessage(kMasterGroup, kMaster, "s" + std::to_string(i), "状态");
    }));
    keepAlive.push_back(counted(5, &row.keepAliveKinds, i, [&] {
      host.GroupMessage(kMasterGroup, kMaster, "k" + std::to_string(i), "好的");
    }));
    const std::string line = std::to_string(i + 1) + "=" + kGroup + ":MSG" + std::to_string(i) + ":2\r\n";
    append.push_back(Timed([&] { BareAppend(bare, line); }));
    if (i % 32 == 0) host.ClearCalls();
  }
  const double n = rounds > 0 ? rounds : 1;
  row.forwardCalls = calls[0] / n;
  row.replyCalls = calls[1] / n;
  row.queryCalls = calls[2] / n;
  row.recallCalls = calls[3] / n;
  row.statusCalls = calls[4] / n;
  row.keepAliveCalls = calls[5] / n;
  row.replyNewCalls = calls[6] / n;
  row.queryNewCalls = calls[7] / n;
  row.recallNewCalls = calls[8] / n;
  row.heldMb = MemoryNow().privateMb - warm.privateMb;
  row.status = Summarise(status);
  row.keepAlive = Summarise(keepAlive);
  counter.reset();  // the originals back while the plugin is still loaded
  host.Uninit();
  host.Unload();
  row.forward = Summarise(forward);
  row.reply = Summarise(reply);
  row.query = Summarise(query);
  row.recall = Summarise(recall);
  row.replyNew = Summarise(replyNew);
  row.queryNew = Summarise(queryNew);
  row.recallNew = Summarise(recallNew);
  row.bareAppend = Summarise(append);
}

// --- host threads ---

struct Throughput {
  double opsPerSecond = 0;
  Figures latency;
};

// The same number of operations from one host thread, or shared among several.
template <typename Operation>
Throughput RunOnThreads(int threads, int total, Operation operation) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  const int each = total / threads;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < each; ++i) {
        latencies[static_cast<std::size_t>(t)].push_back(Timed([&] { operation(t, i); }));
      }
    });
  }
  while (ready < threads) std::this_thread::yield();
  const double start = NowMicroseconds();
  go = true;
  for (std::thread& worker : workers) worker.join();
  const double elapsed = NowMicroseconds() - start;
  std::vector<double> all;
  for (const auto& some : latencies) all.insert(all.end(), some.begin(), some.end());
  return {static_cast<double>(each * threads) * 1e6 / elapsed, Summarise(all)};
}

Throughput MedianRound(std::vector<Throughput> rounds) {
  std::sort(rounds.begin(), rounds.end(),
            [](const Throughput& a, const Throughput& b) { return a.opsPerSecond < b.opsPerSecond; });
  return rounds[rounds.size() / 2];
}

struct ThreadRow {
  std::string form;
  int records = 0;
  Throughput query1, query8, forward1, forward8;
  Throughput queryNew1, queryNew8;  // IDs among the newest 10,000 records
  // The floors, on the same threads: a bare append, and the two looks at a
  // file's attributes that a 查询 from memory pays (config.ini, the record file).
  Throughput append1, append8, look1, look8;
};

void MeasureThreads(const std::string& plugin, ThreadRow& row) {
  HostSimulator host(AsTheHostRunsIt());
  if (!StartHost(host, plugin)) return;
  host.GroupMessage(kGroup, kUser, "warm-up", "预热");
  host.GroupMessage(kMasterGroup, kMaster, "warm-up-2", "查询1");
  const int span = row.records + 1;
  const auto query = [&](int t, int i) {
    const std::string id = std::to_string(1 + (static_cast<long long>(t * 100003 + i) * 7919) % span);
    host.GroupMessage(kMasterGroup, kMaster, "q" + id, "查询" + id);
  };
  const auto queryNew = [&](int t, int i) {
    const long long newest = row.records - (static_cast<long long>(t * 100003 + i) * 7919) % std::min(10000, span);
    const std::string id = std::to_string(newest > 0 ? newest : 1);
    host.GroupMessage(kMasterGroup, kMaster, "qn" + id, "查询" + id);
  };
  const auto forward = [&](int t, int i) {
    host.GroupMessage(kGroup, kUser, "MSG-t" + std::to_string(t) + "-" + std::to_string(i), "今天天气不错");
  };
  const std::string bare = DataFolder() + "bare.ini", config = DataFolder() + "config.ini",
                    recordFile = DataFolder() + "回复ID.ini";
  WriteRecords(bare, 0, "plain");
  const auto append = [&](int t, int i) {
    BareAppend(bare, std::to_string(t * 100000 + i + 1) + "=" + kGroup + ":MSG" + std::to_string(i) + ":2\r\n");
  };
  const auto look = [&](int, int) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    GetFileAttributesExA(config.c_str(), GetFileExInfoStandard, &data);
    GetFileAttributesExA(recordFile.c_str(), GetFileExInfoStandard, &data);
  };
  // One thread and eight in turn, round after round, each figure the median
  // round's: on a shared machine a busy moment then falls on both alike.
  // Look-ups among the newest records take microseconds: ten times as many.
  constexpr int kOperations = 1600, kQuickOperations = 16000, kRounds = 5;
  struct Measure {
    Throughput ThreadRow::*into;
    int threads, operations;
    std::function<void(int, int)> operation;
  };
  const std::vector<Measure> measures = {
      {&ThreadRow::query1, 1, kOperations, query},          {&ThreadRow::query8, 8, kOperations, query},
      {&ThreadRow::queryNew1, 1, kQuickOperations, queryNew}, {&ThreadRow::queryNew8, 8, kQuickOperations, queryNew},
      {&ThreadRow::forward1, 1, kOperations, forward},      {&ThreadRow::forward8, 8, kOperations, forward},
      {&ThreadRow::append1, 1, kOperations, append},        {&ThreadRow::append8, 8, kOperations, append},
      {&ThreadRow::look1, 1, kQuickOperations, look},       {&ThreadRow::look8, 8, kQuickOperations, look},
  };
  std::vector<std::vector<Throughput>> rounds(measures.size());
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t m = 0; m < measures.size(); ++m) {
      rounds[m].push_back(RunOnThreads(measures[m].threads, measures[m].operations, measures[m].operation));
      host.ClearCalls();
    }
  }
  for (std::size_t m = 0; m < measures.size(); ++m) row.*measures[m].into = MedianRound(rounds[m]);
  host.Uninit();
  host.Unload();
}

void PrintThroughput(const Throughput& t) {
  std::printf(" %8.0f/s %6.0f %6.0f |", t.opsPerSecond, t.latency.median, t.latency.p99);
}

// Two pairs of one thread and eight, with each pair's ratio.
void PrintThreadTable(const char* heading, const std::array<const char*, 5>& columns,
                      const std::vector<ThreadRow>& rows, const std::array<Throughput ThreadRow::*, 4>& figures) {
  std::printf("\n%s\n", heading);
  std::printf("%-8s| %-24s| %-24s| %-24s| %-24s| %s\n", "records", columns[0], columns[1], columns[2], columns[3],
              columns[4]);
  for (const ThreadRow& row : rows) {
    std::printf("%-8d|", row.records);
    for (Throughput ThreadRow::*figure : figures) PrintThroughput(row.*figure);
    std::printf(" %.2f %.2f\n", (row.*figures[1]).opsPerSecond / (row.*figures[0]).opsPerSecond,
                (row.*figures[3]).opsPerSecond / (row.*figures[2]).opsPerSecond);
  }
}

void PrintFigures(const Figures& f) { std::printf(" %6.0f %6.0f %6.0f |", f.median, f.p90, f.p99); }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--first") return FirstCall(argv[4], argv[2], std::atoi(argv[3]));
  const std::string plugin = argc > 1 ? argv[1] : "Lumaret.dll";
  const int maxRecords = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const int minRecords = argc > 3 ? std::atoi(argv[3]) : 0;
  const bool firstCallsOnly = argc > 4 && std::string(argv[4]) == "first";
  // Only the forms named ("plain,comments"), when given.
  const std::string onlyForms = argc > 5 ? "," + std::string(argv[5]) + "," : "";
  WipeDataFolder();

  // The master, bound once: 主人.ini outlives every load.
  {
    HostOptions options = AsTheHostRunsIt();
    options.keepCalls = true;  // the binding code is read off the console's log
    HostSimulator host(options);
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
  std::vector<ThreadRow> threadRows;
  for (const int records : {0, 100000, 1000000, 10000000}) {
    if (records > maxRecords || records < minRecords) continue;
    for (const char* form : kForms) {
      if (!onlyForms.empty() && onlyForms.find("," + std::string(form) + ",") == std::string::npos) continue;
      Row row;
      row.form = form;
      row.records = records;
      const std::string replyFile = DataFolder() + "回复ID.ini", recallFile = DataFolder() + "撤回ID.ini";
      WriteRecords(replyFile, records, form);
      WriteRecords(recallFile, records, form);
      const long long replySize = FileSize(replyFile), recallSize = FileSize(recallFile);
      // Each first call in a fresh process, on the file as written: what a call
      // appended is cut off again (writing 10^7 records anew takes long), and
      // the one rewrite's file is written anew.
      const auto restore = [&] {
        if (std::string(form) == "after") {
          WriteRecords(replyFile, records, form);
          WriteRecords(recallFile, records, form);
        } else {
          CutTo(replyFile, replySize);
          CutTo(recallFile, recallSize);
        }
      };
      // Once with no snapshot of the indexes, as after an update or a crash;
      // once with the snapshots that an earlier load left at its unload.
      const auto noSnapshots = [&] {
        DeleteFileA((replyFile + ".index").c_str());
        DeleteFileA((recallFile + ".index").c_str());
      };
      const auto fromBytes = [&](const char* what) {
        noSnapshots();
        const First first = RunFirstCall(plugin, what, records);
        restore();
        return first;
      };
      const auto fromSnapshot = [&](const char* what) {
        RunFirstCall(plugin, "status", records);  // indexes both files, and leaves their snapshots
        const First first = RunFirstCall(plugin, what, records);
        restore();
        return first;
      };
      row.firstForward = fromBytes("forward");
      row.firstReply = fromBytes("reply");
      row.firstQuery = fromBytes("query");
      row.firstStatus = fromBytes("status");
      row.snapForward = fromSnapshot("forward");
      row.snapReply = fromSnapshot("reply");
      row.snapQuery = fromSnapshot("query");
      row.snapStatus = fromSnapshot("status");
      noSnapshots();
      if (!firstCallsOnly) MeasureSteady(plugin, row, records >= 1000000 ? 200 : 300);
      if (!firstCallsOnly && std::string(form) == "plain") {
        restore();
        ThreadRow threads;
        threads.form = form;
        threads.records = records;
        MeasureThreads(plugin, threads);
        threadRows.push_back(threads);
      }
      rows.push_back(row);
      std::fprintf(stderr, "%s %d done\n", form, records);
    }
  }

  if (!firstCallsOnly) {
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
    std::printf("\nstatus and the master's keep-alive (a message of the master, then forwarded), microseconds\n");
    std::printf("%-8s %-9s| %-20s| %-20s\n", "records", "form", "status", "keep-alive");
    for (const Row& row : rows) {
      std::printf("%-8d %-9s|", row.records, row.form.c_str());
      PrintFigures(row.status);
      PrintFigures(row.keepAlive);
      std::printf("\n");
    }
    // The floor of a store: open, append 60 bytes, close, in the same rounds.
    std::printf("\neach operation over the bare append of the same rounds: median p90 p99 ratios, and the\n"
                "plugin's file calls per operation (bare append: 3)\n");
    std::printf("%-8s %-9s| %-22s| %-22s| %-22s| %-22s| %-22s| %-22s\n", "records", "form", "forward", "reply",
                "query", "recall", "status", "keep-alive");
    for (const Row& row : rows) {
      std::printf("%-8d %-9s|", row.records, row.form.c_str());
      PrintOverBareAppend(row, row.forward, row.forwardCalls);
      PrintOverBareAppend(row, row.reply, row.replyCalls);
      PrintOverBareAppend(row, row.query, row.queryCalls);
      PrintOverBareAppend(row, row.recall, row.recallCalls);
      PrintOverBareAppend(row, row.status, row.statusCalls);
      PrintOverBareAppend(row, row.keepAlive, row.keepAliveCalls);
      std::printf("\n");
    }
    std::printf("\nIDs among the newest 10,000 records, over the same bare append: median p90 p99 ratios and file\n"
                "calls; the private memory held at the end of the rounds over that after the warm-up\n");
    std::printf("%-8s %-9s| %-22s| %-22s| %-22s| %s\n", "records", "form", "reply", "query", "recall", "held");
    for (const Row& row : rows) {
      std::printf("%-8d %-9s|", row.records, row.form.c_str());
      PrintOverBareAppend(row, row.replyNew, row.replyNewCalls);
      PrintOverBareAppend(row, row.queryNew, row.queryNewCalls);
      PrintOverBareAppend(row, row.recallNew, row.recallNewCalls);
      std::printf(" %5.1f MB\n", row.heldMb);
    }
    if (!rows.empty()) {
      const Row& row = rows.back();
      std::printf("\nthe file calls of one of each (%d records, %s):\n  forward:%s\n  reply:%s\n  query:%s\n"
                  "  status:%s\n  keep-alive:%s\n",
                  row.records, row.form.c_str(), row.forwardKinds.c_str(), row.replyKinds.c_str(),
                  row.queryKinds.c_str(), row.statusKinds.c_str(), row.keepAliveKinds.c_str());
    }
    PrintThreadTable("host threads, plain form: operations per second (median and p99 latency, us)",
                     {"query, 1 thread", "query, 8 threads", "forward, 1 thread", "forward, 8 threads",
                      "8 over 1: query, forward"},
                     threadRows, {&ThreadRow::query1, &ThreadRow::query8, &ThreadRow::forward1, &ThreadRow::forward8});
    std::printf("\nhost threads, plain form, query of IDs among the newest 10,000 records\n");
    std::printf("%-8s| %-24s| %-24s| %s\n", "records", "query, 1 thread", "query, 8 threads", "8 over 1");
    for (const ThreadRow& row : threadRows) {
      std::printf("%-8d|", row.records);
      for (const Throughput* t : {&row.queryNew1, &row.queryNew8}) PrintThroughput(*t);
      std::printf(" %.2f\n", row.queryNew8.opsPerSecond / row.queryNew1.opsPerSecond);
    }
    PrintThreadTable("the floors on the same threads: a bare append (as a forward's), and the two looks at a file's\n"
                     "attributes that a query from memory pays",
                     {"append, 1 thread", "append, 8 threads", "looks, 1 thread", "looks, 8 threads",
                      "8 over 1: append, looks"},
                     threadRows, {&ThreadRow::append1, &ThreadRow::append8, &ThreadRow::look1, &ThreadRow::look8});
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
  }
  const auto printFirstCalls = [&](const char* how, First Row::*forward, First Row::*reply, First Row::*query,
                                    First Row::*status) {
    std::printf("\nafter a fresh load, %s, each in a process of its own: Enable and the first call in ms;\n"
                "the rise of the peak working set during the call, and what stays allocated after it, in MB (bytes "
                "per record)\n",
                how);
    std::printf("%-8s %-9s %8s | %-30s| %-30s| %-30s| %-30s\n", "records", "form", "Enable", "first forward",
                "first reply", "first query", "first status");
    for (const Row& row : rows) {
      std::printf("%-8d %-9s %8.2f |", row.records, row.form.c_str(), (row.*forward).enableUs / 1000);
      for (const First* first : {&(row.*forward), &(row.*reply), &(row.*query), &(row.*status)}) {
        const double perRecord = row.records > 0 ? first->keptMb * 1048576.0 / row.records : 0;
        std::printf(" %7.1f ms %6.1f MB %5.1f B/r |", first->us / 1000, first->peakRiseMb, perRecord);
      }
      std::printf("\n");
    }
  };
  printFirstCalls("no snapshot of the indexes", &Row::firstForward, &Row::firstReply, &Row::firstQuery,
                  &Row::firstStatus);
  printFirstCalls("the indexes' snapshots left by the last unload", &Row::snapForward, &Row::snapReply,
                  &Row::snapQuery, &Row::snapStatus);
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

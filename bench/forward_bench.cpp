// Times the plugin's work on the host's callback thread for several sizes of the
// short-ID files, through the real plugin and the host simulator, interleaved so
// that every figure of one size sees the same machine state:
//   - a forwarded message (host callback to its return, the record store included);
//   - 回复<ID> text and 查询<ID>, each of a different ID;
//   - a plain message of the master during a period (the keep-alive);
//   - beside them, one bare WritePrivateProfileStringA of a record into a file
//     of the same size.
// Prints medians and 90th percentiles in microseconds, and the ratios the goals
// are stated in. Run under Wine: scripts/wine-run build/bench/forward_bench.exe
#include <windows.h>

#include <algorithm>
#include <cstdio>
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

struct Figures {
  double median = 0, p90 = 0;
};

Figures Summarise(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values[values.size() * 9 / 10]};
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

std::string Record(int i) { return kGroup + ":MSG" + std::to_string(100000000 + i) + ":2"; }

// A short-ID file as the profile functions write it.
void WriteRecords(const std::string& path, int count) {
  std::string text = "[msgid]\r\n";
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + "=" + Record(i) + "\r\n";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

struct Row {
  int stored;
  Figures forward, reply, query, keepAlive, bareWrite;
};

template <typename Action>
double Timed(Action action) {
  const double start = NowMicroseconds();
  action();
  return NowMicroseconds() - start;
}

Row Measure(HostSimulator& host, int stored, int rounds) {
  const std::string replyIds = DataFolder() + "回复ID.ini";
  const std::string recallIds = DataFolder() + "撤回ID.ini";
  const std::string bare = DataFolder() + "bare.ini";
  WriteRecords(replyIds, stored);
  WriteRecords(recallIds, stored);
  WriteRecords(bare, stored);
  // The first use of a file builds its index: that is a cost of loading, not of a message.
  host.GroupMessage(kGroup, kUser, "warm-up", "预热");
  host.GroupMessage(kMasterGroup, kMaster, "warm-up-2", "查询1");

  std::vector<double> forward, reply, query, keepAlive, write;
  for (int i = 0; i < rounds; ++i) {
    const int key = stored + i + 2;
    // Distinct IDs, spread over the whole file.
    const std::string id = std::to_string(1 + (static_cast<long long>(i) * 7919) % (stored + 1));
    forward.push_back(Timed([&] { host.GroupMessage(kGroup, kUser, "MSG" + std::to_string(key), "今天天气不错"); }));
    reply.push_back(Timed([&] { host.GroupMessage(kMasterGroup, kMaster, "r" + id, "回复" + id + " 收到"); }));
    query.push_back(Timed([&] { host.GroupMessage(kMasterGroup, kMaster, "q" + id, "查询" + id); }));
    keepAlive.push_back(Timed([&] { host.GroupMessage(kMasterGroup, kMaster, "k" + id, "大家好"); }));
    write.push_back(Timed([&] {
      WritePrivateProfileStringA("msgid", std::to_string(key).c_str(), Record(key).c_str(), bare.c_str());
    }));
    // A profile write of a large file leaves the processor's caches cold for
    // whatever runs next: an untimed call takes that, so that it does not
    // land on the first figure of the next round.
    host.GroupMessage(kMasterGroup, kMaster, "settle", "查询1");
    if (i % 32 == 0) host.ClearCalls();
  }
  host.ClearCalls();
  return {stored,           Summarise(forward),   Summarise(reply), Summarise(query),
          Summarise(keepAlive), Summarise(write)};
}

void PrintFigures(const Figures& figures) { std::printf(" %10.0f %7.0f", figures.median, figures.p90); }

}  // namespace

int main(int argc, char** argv) {
  const std::string plugin = argc > 1 ? argv[1] : "Lumaret.dll";
  WipeDataFolder();
  HostSimulator host;
  if (!host.Load(plugin)) {
    std::printf("cannot load %s\n", plugin.c_str());
    return 1;
  }
  host.Init();
  host.Enable();

  // No period open: a plain message must return at once.
  std::vector<double> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(Timed([&] { host.GroupMessage(kGroup, kUser, "m" + std::to_string(i), "随便聊聊"); }));
  }

  host.GroupMessage(kMasterGroup, kMaster, "b1", "#设置主人");
  host.GroupMessage(kMasterGroup, kMaster, "b2", "#设置主人" + host.LatestConsoleCode());
  host.GroupMessage(kMasterGroup, kMaster, "start", "监控");

  std::vector<Row> rows;
  const int sizes[][2] = {{0, 400}, {1000, 400}, {10000, 200}, {50000, 100}, {100000, 100}};
  for (const auto& size : sizes) rows.push_back(Measure(host, size[0], size[1]));

  const Figures idleFigures = Summarise(idle);
  std::printf("non-command message, no period open: median %.1f us, p90 %.1f us over %zu calls\n\n",
              idleFigures.median, idleFigures.p90, idle.size());
  std::printf("microseconds, median and p90\n");
  // Plain ASCII: the narrow literals of this program are GBK, the terminal's may not be.
  std::printf("%-9s %18s %18s %18s %18s %18s %12s\n", "records", "forward", "reply <ID>", "query <ID>", "keep-alive",
              "bare write", "bare/forward");
  for (const Row& row : rows) {
    std::printf("%-9d", row.stored);
    PrintFigures(row.forward);
    PrintFigures(row.reply);
    PrintFigures(row.query);
    PrintFigures(row.keepAlive);
    PrintFigures(row.bareWrite);
    std::printf(" %12.1f\n", row.forward.median > 0 ? row.bareWrite.median / row.forward.median : 0.0);
  }
  const Row& first = rows.front();
  const Row& last = rows.back();
  std::printf("\nat %d records against %d (median): forward %.2fx, reply %.2fx, query %.2fx, keep-alive %.2fx\n",
              last.stored, first.stored, last.forward.median / first.forward.median,
              last.reply.median / first.reply.median, last.query.median / first.query.median,
              last.keepAlive.median / first.keepAlive.median);
  host.Uninit();
  host.Unload();
  WipeDataFolder();
  return 0;
}

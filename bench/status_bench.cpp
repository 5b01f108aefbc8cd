// Times "状态" and the mute check with large data files, through the real
// plugin and the host simulator:
//   - "状态" from the master, with both short-ID files holding N records;
//   - a forward of a muted group's message (the mute check, nothing stored);
//   - a forward of another group's message beside 1,000 muted conversations.
// The first use of each file after a load builds its index once; that cost is
// printed apart. Prints medians and 90th percentiles in microseconds. Run under
// Wine: scripts/wine-run build/bench/status_bench.exe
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

template <typename Action>
double Timed(Action action) {
  const double start = NowMicroseconds();
  action();
  return NowMicroseconds() - start;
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

void WriteWholeFile(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

const std::string kGroup = "GROUPB00000000000000000000000002";
const std::string kMaster = "M1";
const std::string kHome = "GA";
const std::string kMuted = "GROUPMUTED000000000000000000000";

// A short-ID file as the profile functions write it.
std::string RecordFile(int count) {
  std::string text = "[msgid]\r\n";
  text.reserve(static_cast<std::size_t>(count) * 56 + 16);
  for (int i = 1; i <= count; ++i) {
    text += std::to_string(i) + "=" + kGroup + ":MSG" + std::to_string(100000000 + i) + ":2\r\n";
  }
  return text;
}

std::string MuteFile(int count) {
  std::string text = "[屏蔽]\r\n";
  for (int i = 1; i < count; ++i) text += std::to_string(i) + "=2:GROUPQUIET" + std::to_string(i) + "\r\n";
  text += std::to_string(count) + "=2:" + kMuted + "\r\n";
  return text;
}

struct Row {
  int stored;
  double firstStatus;
  Figures status, mutedForward, forward;
};

Row Measure(const std::string& plugin, int stored, int rounds) {
  WipeDataFolder();
  HostSimulator host;
  Row row{stored, 0, {}, {}, {}};
  if (!host.Load(plugin)) return row;
  host.Init();
  host.Enable();
  host.GroupMessage(kHome, kMaster, "b1", "#设置主人");
  host.GroupMessage(kHome, kMaster, "b2", "#设置主人" + host.LatestConsoleCode());
  const std::string records = RecordFile(stored);
  WriteWholeFile(DataFolder() + "回复ID.ini", records);
  WriteWholeFile(DataFolder() + "撤回ID.ini", records);
  WriteWholeFile(DataFolder() + "屏蔽.ini", MuteFile(1000));
  host.GroupMessage(kHome, kMaster, "start", "监控");

  row.firstStatus = Timed([&] { host.FriendMessage(kMaster, "first", "状态"); });
  std::vector<double> status, muted, forward;
  for (int i = 0; i < rounds; ++i) {
    const std::string n = std::to_string(i);
    status.push_back(Timed([&] { host.FriendMessage(kMaster, "s" + n, "状态"); }));
    muted.push_back(Timed([&] { host.GroupMessage(kMuted, "U1", "m" + n, "吵"); }));
    forward.push_back(Timed([&] { host.GroupMessage(kGroup, "U2", "f" + n, "你好"); }));
    if (i % 32 == 0) host.ClearCalls();
  }
  row.status = Summarise(status);
  row.mutedForward = Summarise(muted);
  row.forward = Summarise(forward);
  host.Uninit();
  host.Unload();
  return row;
}

void PrintFigures(const Figures& figures) { std::printf(" %10.0f %7.0f", figures.median, figures.p90); }

}  // namespace

int main(int argc, char** argv) {
  const std::string plugin = argc > 1 ? argv[1] : "Lumaret.dll";
  std::vector<Row> rows;
  const int sizes[][2] = {{0, 300}, {100000, 300}, {1000000, 300}};
  for (const auto& size : sizes) rows.push_back(Measure(plugin, size[0], size[1]));
  WipeDataFolder();

  // Plain ASCII: the narrow literals of this program are GBK, the terminal's may not be.
  std::printf("microseconds, median and p90; 1,000 muted conversations\n");
  std::printf("%-9s %14s %18s %18s %18s\n", "records", "first status", "status", "muted message", "forward");
  for (const Row& row : rows) {
    std::printf("%-9d %14.0f", row.stored, row.firstStatus);
    PrintFigures(row.status);
    PrintFigures(row.mutedForward);
    PrintFigures(row.forward);
    std::printf("\n");
  }
  const Row& first = rows.front();
  const Row& last = rows.back();
  std::printf("\nat %d records against %d (median): status %.2fx, muted message %.2fx, forward %.2fx\n", last.stored,
              first.stored, last.status.median / first.status.median,
              last.mutedForward.median / first.mutedForward.median, last.forward.median / first.forward.median);
  return 0;
}

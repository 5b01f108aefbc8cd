// Times one forwarded message through the real plugin (host callback to its
// return, the record store included) against one bare WritePrivateProfileStringA
// of the same record into a file of the same size, for several sizes of the
// short-ID file. Run under Wine: scripts/wine-run build/bench/forward_bench.exe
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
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
  double forwardUs;
  double bareWriteUs;
};

Row Measure(HostSimulator& host, int stored, int rounds) {
  const std::string replyIds = DataFolder() + "回复ID.ini";
  const std::string bare = DataFolder() + "bare.ini";
  WriteRecords(replyIds, stored);
  WriteRecords(bare, stored);
  std::vector<double> forward, write;
  for (int i = 0; i < rounds; ++i) {
    const int key = stored + i + 1;
    const std::string messageId = "MSG" + std::to_string(100000000 + key);
    // Alternate the two so that both see the same machine state.
    double start = NowMicroseconds();
    host.GroupMessage(kGroup, kUser, messageId, "今天天气不错，出来玩吗？");
    forward.push_back(NowMicroseconds() - start);
    start = NowMicroseconds();
    WritePrivateProfileStringA("msgid", std::to_string(key).c_str(), Record(key).c_str(), bare.c_str());
    write.push_back(NowMicroseconds() - start);
  }
  host.ClearCalls();
  return {stored, Median(forward), Median(write)};
}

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
    const double start = NowMicroseconds();
    host.GroupMessage(kGroup, kUser, "m" + std::to_string(i), "随便聊聊");
    idle.push_back(NowMicroseconds() - start);
  }

  host.GroupMessage("GA", "M1", "b1", "#设置主人");
  host.GroupMessage("GA", "M1", "b2", "#设置主人" + host.LatestConsoleCode());
  host.GroupMessage("GA", "M1", "start", "监控");

  std::vector<Row> rows;
  const int sizes[][2] = {{0, 300}, {1000, 200}, {10000, 60}};
  for (const auto& size : sizes) rows.push_back(Measure(host, size[0], size[1]));

  std::printf("non-command message, no period open: median %.1f us over %zu calls\n\n", Median(idle), idle.size());
  std::printf("%-16s %18s %22s %8s\n", "records stored", "forward (us)", "bare profile write (us)", "ratio");
  for (const Row& row : rows) {
    std::printf("%-16d %18.1f %22.1f %8.2f\n", row.stored, row.forwardUs, row.bareWriteUs,
                row.bareWriteUs > 0 ? row.forwardUs / row.bareWriteUs : 0.0);
  }
  host.Uninit();
  host.Unload();
  WipeDataFolder();
  return 0;
}

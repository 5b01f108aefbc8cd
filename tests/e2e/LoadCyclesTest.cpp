// A host that loads and frees the plugin again and again: every load must
// give back its threads, handles and TLS indexes.
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "PluginFixture.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// More than the handles the simulator may open lazily: a handle the plugin
// leaves behind per load shows as surely in 20 cycles as in 100.
constexpr int kCycles = 20;
constexpr int kSimulatorLazyHandles = 4;

// The index the next TlsAlloc would give: it grows when a TLS index leaks.
DWORD NextTlsIndex() {
  const DWORD index = TlsAlloc();
  TlsFree(index);
  return index;
}

bool WaitForThreadCount(int atMost, int timeoutMs) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < until) {
    if (HostSimulator::ThreadCount() <= atMost) return true;
    SleepMs(20);
  }
  return HostSimulator::ThreadCount() <= atMost;
}

class LoadCycles : public ::testing::Test {
protected:
  void SetUp() override {
    WipeDataFolder();
    host = std::make_unique<HostSimulator>();
  }
  void TearDown() override { host.reset(); }

  // Runs one cycle first, so that what Windows keeps after the first load of
  // the plugin and its system DLLs is in the baseline, then kCycles more.
  // handleSlack: handles the test program itself may open meanwhile.
  void ExpectNothingLeftBehind(const std::function<void()>& cycle, int handleSlack = 0) {
    cycle();
    ASSERT_TRUE(WaitForThreadCount(baselineThreads, 5000));
    const int handles = HostSimulator::HandleCount();
    const DWORD tlsIndex = NextTlsIndex();
    ASSERT_GT(handles, 0);
    for (int i = 0; i < kCycles; ++i) {
      cycle();
      if (HasFatalFailure()) return;
    }
    // Measured before any assertion: gtest starts a thread of its own on the first failure.
    const bool threadsBack = WaitForThreadCount(baselineThreads, 5000);
    const int handlesAfter = HostSimulator::HandleCount();
    EXPECT_TRUE(threadsBack) << HostSimulator::ThreadCount() << " threads";
    EXPECT_LE(handlesAfter, handles + handleSlack) << "from " << handles;
    EXPECT_EQ(NextTlsIndex(), tlsIndex);
    EXPECT_EQ(GetModuleHandleA("Lumaret.dll"), nullptr);
  }

  // Loaded, enabled and unloaded again, as a host that starts and quits.
  void EnabledAndUnloaded() {
    ASSERT_TRUE(host->Load("Lumaret.dll"));
    ASSERT_EQ(host->Init(), 1);
    host->Enable();
    host->Uninit();
    host->Unload();
  }

  std::unique_ptr<HostSimulator> host;
  const int baselineThreads = HostSimulator::ThreadCount();
};

TEST_F(LoadCycles, BareLoadsLeaveNothingBehind) {
  ExpectNothingLeftBehind([this] {
    ASSERT_TRUE(host->Load("Lumaret.dll"));
    host->Unload();
  });
}

TEST_F(LoadCycles, InitEnableUninitLeaveNothingBehind) { ExpectNothingLeftBehind([this] { EnabledAndUnloaded(); }); }

TEST_F(LoadCycles, UnloadsWhileALargeFileIsBeingIndexedLeaveNothingBehind) {
  // Enough records that the worker indexing the file is still reading it when
  // the host unloads the plugin, which must stop it, not wait for it.
  std::string records = "[msgid]\r\n";
  for (int n = 1; n <= 200000; ++n) records += std::to_string(n) + "=G1:M" + std::to_string(n) + ":2\r\n";
  const std::string path = DataFilePath("回复ID.ini");
  WriteFileText(path, records);
  ExpectNothingLeftBehind([this] { EnabledAndUnloaded(); });
  EXPECT_EQ(ReadFileText(path), records);
}

TEST_F(LoadCycles, FloodsOfRateLimitedCopiesLeaveNothingBehind) {
  // A master and a sent reply to recall, as an earlier run would have left them.
  WriteFileText(DataFilePath("主人.ini"), "[主人]\r\n主人=M1\r\n");
  WriteFileText(DataFilePath("撤回ID.ini"), "[msgid]\r\n1=F1:sent-1:1\r\n");
  int cycle = 0;
  ExpectNothingLeftBehind(
      [this, &cycle] {
        const std::string n = std::to_string(cycle++);
        host->ClearCalls();
        host->RateLimitForever(true);
        ASSERT_TRUE(host->Load("Lumaret.dll"));
        ASSERT_EQ(host->Init(), 1);
        host->Enable();
        // Every kind of plugin thread: echo copies from three users, recalls, both timers.
        host->GroupMessage("G1", "M1", "m" + n, "监控");
        host->GroupMessage("G1", "M1", "a" + n, "无艾特复读");
        host->Event("INTERACTION_CREATE", "G2", "M1", "e" + n, "艾特", "{\"id\":\"cb-" + n + "\",\"type\":1}");
        host->GroupMessage("G3", "U" + n, "flood-" + n, "复读flood 300");
        host->FriendMessage("F" + n, "p" + n, "复读flood 300");
        host->FriendMessage("V" + n, "q" + n, "无艾特复读flood 300");
        host->GroupMessage("G1", "M1", "r" + n, "撤回1 300");
        // Past the two answers, more copies than four threads send at once:
        // the floods are into their retry rounds.
        ASSERT_TRUE(host->WaitForCalls(kSendGroup, 2 + 5, 5000));
        ASSERT_TRUE(host->WaitForCalls(kSendPrivate, 2, 5000));
        ASSERT_TRUE(host->WaitForCalls(kRecallPrivate, 8, 5000));
        host->Uninit();
        host->Unload();
      },
      // The simulator's std::mutex (winpthreads, in this program) gets an
      // event the first time a plugin thread contends for it, at whichever
      // cycle that happens; a leak of the plugin grows with the cycles instead.
      kSimulatorLazyHandles);
}

}  // namespace
}  // namespace e2e

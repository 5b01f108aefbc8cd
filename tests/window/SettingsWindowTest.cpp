// The settings window of the real Lumaret.dll, opened through the host simulator
// on a thread of its own (Setting blocks in the window's modal loop, as on a host
// thread) and driven from the test thread through its controls. Needs a display.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostSimulator.h"

namespace {

constexpr wchar_t kWindowClass[] = L"LumaretSettings";
constexpr int kLabelId = 1001;
constexpr int kComboId = 1002;
constexpr int kWaitMs = 5000;

const char* const kEveryone = "所有人触发";  // GBK, as stored
const char* const kMasterOnly = "主人触发";
const char* const kMissing = "<missing>";

std::string DataFolder() { return HostSimulator::ExecutableDir() + "插件数据\\Lumaret\\"; }
std::string MasterIniPath() { return DataFolder() + "主人.ini"; }

std::string StoredTriggerMode() {
  char value[256] = {};
  const DWORD length =
      GetPrivateProfileStringA("设置", "触发模式", kMissing, value, sizeof value, MasterIniPath().c_str());
  return std::string(value, length);
}

void StoreTriggerMode(const char* value) {
  CreateDirectoryA((HostSimulator::ExecutableDir() + "插件数据").c_str(), nullptr);
  CreateDirectoryA(DataFolder().c_str(), nullptr);
  WritePrivateProfileStringA("设置", "触发模式", value, MasterIniPath().c_str());
}

bool MasterIniExists() { return GetFileAttributesA(MasterIniPath().c_str()) != INVALID_FILE_ATTRIBUTES; }

void RemoveMasterIni() {
  SetFileAttributesA(MasterIniPath().c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(MasterIniPath().c_str());
}

// MAKEWPARAM is a C cast.
WPARAM CommandWParam(int id, unsigned notification) {
  return static_cast<WPARAM>((static_cast<unsigned>(id) & 0xFFFF) | ((notification & 0xFFFF) << 16));
}

std::wstring ClassOf(HWND window) {
  wchar_t name[256] = {};
  const int length = GetClassNameW(window, name, 256);
  return std::wstring(name, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::wstring TextOf(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

// A child's rectangle in its parent's client coordinates.
RECT ClientRectOf(HWND child) {
  RECT rect{};
  GetWindowRect(child, &rect);
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

std::vector<HWND> DirectChildren(HWND window) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  return children;
}

std::wstring ComboItem(HWND combo, int index) {
  const WPARAM at = static_cast<WPARAM>(index);
  const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, at, 0);
  if (length == CB_ERR) return L"<CB_ERR>";
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const LRESULT copied = SendMessageW(combo, CB_GETLBTEXT, at, reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(copied == CB_ERR ? 0 : copied));
  return text;
}

LRESULT Selection(HWND combo) { return SendMessageW(combo, CB_GETCURSEL, 0, 0); }

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(20);
  }
  return true;
}

struct FoundWindow {
  const wchar_t* className;
  HWND window;
};

BOOL CALLBACK MatchClass(HWND window, LPARAM found) {
  auto* wanted = reinterpret_cast<FoundWindow*>(found);
  if (ClassOf(window) != wanted->className) return TRUE;
  wanted->window = window;
  return FALSE;
}

HWND ThreadWindowOfClass(DWORD threadId, const wchar_t* className) {
  FoundWindow found{className, nullptr};
  EnumThreadWindows(threadId, MatchClass, reinterpret_cast<LPARAM>(&found));
  return found.window;
}

// One Setting() call on a host thread of its own, and the window it opened.
class OpenSettings {
public:
  // withHostWindow: the calling thread has a window of its own open and active,
  // as the host's UI thread has.
  explicit OpenSettings(HostSimulator& host, bool withHostWindow = false) {
    thread_ = std::thread([this, &host, withHostWindow] {
      threadId_ = GetCurrentThreadId();
      if (withHostWindow) {
        hostWindow_ = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 600, 400, 200, 100,
                                      nullptr, nullptr, nullptr, nullptr);
        SetActiveWindow(hostWindow_);
      }
      started_ = true;
      host.Setting();
      if (hostWindow_) {
        hostWindowEnabledAfterReturn_ = IsWindowEnabled(hostWindow_) != FALSE;
        DestroyWindow(hostWindow_);
      }
      MSG msg{};
      // A WM_QUIT that ended the window must be handed back to the thread's own loop.
      if (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) quitCodeAfterReturn_ = static_cast<int>(msg.wParam);
      returned_ = true;
    });
    WaitUntil([this] { return started_.load(); });
    // The window is listed from its creation on; it is ready once shown.
    WaitUntil([this] {
      window_ = ThreadWindowOfClass(threadId_, kWindowClass);
      return (window_ && IsWindowVisible(window_)) || returned_;
    });
  }

  ~OpenSettings() {
    if (!returned_ && window_) PostMessageW(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
    if (!WaitReturned()) {
      // Joining would hang the whole run.
      std::fprintf(stderr, "Setting() did not return after its window was closed\n");
      std::fflush(stderr);
      std::_Exit(3);
    }
    thread_.join();
  }

  OpenSettings(const OpenSettings&) = delete;
  OpenSettings& operator=(const OpenSettings&) = delete;

  HWND Window() const { return window_; }
  HWND Label() const { return GetDlgItem(window_, kLabelId); }
  HWND Combo() const { return GetDlgItem(window_, kComboId); }
  DWORD ThreadId() const { return threadId_; }
  bool Returned() const { return returned_; }
  bool WaitReturned(int timeoutMs = kWaitMs) const {
    return WaitUntil([this] { return returned_.load(); }, timeoutMs);
  }
  int QuitCodeAfterReturn() const { return quitCodeAfterReturn_; }
  HWND HostWindow() const { return hostWindow_; }
  bool HostWindowEnabledAfterReturn() const { return hostWindowEnabledAfterReturn_; }

  // What a user's pick does: the box changes its selection and notifies its parent.
  void Pick(int index) const {
    HWND combo = Combo();
    SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    SendMessageW(window_, WM_COMMAND, CommandWParam(kComboId, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
  }

private:
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> returned_{false};
  std::atomic<DWORD> threadId_{0};
  HWND window_ = nullptr;
  int quitCodeAfterReturn_ = -1;
  std::atomic<HWND> hostWindow_{nullptr};
  bool hostWindowEnabledAfterReturn_ = false;
};

class SettingsWindow : public ::testing::Test {
protected:
  void SetUp() override {
    RemoveMasterIni();
    host = std::make_unique<HostSimulator>();
    ASSERT_TRUE(host->Load("Lumaret.dll"));
    ASSERT_EQ(host->Init(), 1);
    host->Enable();
  }

  void TearDown() override {
    if (host && host->IsLoaded()) {
      host->Uninit();
      host->Unload();
    }
    host.reset();
    RemoveMasterIni();
  }

  std::unique_ptr<HostSimulator> host;
};

TEST_F(SettingsWindow, OpensWithTheLayout) {
  OpenSettings open(*host);
  HWND window = open.Window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(FindWindowW(kWindowClass, nullptr), window);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), open.ThreadId());

  RECT rect{};
  GetWindowRect(window, &rect);
  EXPECT_EQ(rect.left, 50);
  EXPECT_EQ(rect.top, 50);
  EXPECT_EQ(rect.right - rect.left, 504);
  EXPECT_EQ(rect.bottom - rect.top, 321);
  EXPECT_EQ(GetWindowTextLengthW(window), 0);
  EXPECT_EQ(TextOf(window), L"");

  // Closable by the user: a caption with its close box.
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_EQ(style & WS_SYSMENU, WS_SYSMENU);

  // The label and the box, nothing else.
  HWND label = open.Label();
  HWND combo = open.Combo();
  ASSERT_NE(label, nullptr);
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(DirectChildren(window), (std::vector<HWND>{label, combo}));

  EXPECT_EQ(_wcsicmp(ClassOf(label).c_str(), L"Static"), 0);
  EXPECT_EQ(TextOf(label), L"触发模式");
  const RECT labelRect = ClientRectOf(label);
  EXPECT_EQ(labelRect.left, 24);
  EXPECT_EQ(labelRect.top, 16);
  EXPECT_EQ(labelRect.right - labelRect.left, 80);
  EXPECT_EQ(labelRect.bottom - labelRect.top, 24);

  EXPECT_EQ(_wcsicmp(ClassOf(combo).c_str(), L"ComboBox"), 0);
  EXPECT_EQ(GetWindowLongPtrW(combo, GWL_STYLE) & 3, CBS_DROPDOWNLIST);  // its text cannot be edited
  const RECT comboRect = ClientRectOf(combo);
  EXPECT_EQ(comboRect.left, 24);
  EXPECT_EQ(comboRect.top, 48);
  EXPECT_EQ(comboRect.right - comboRect.left, 112);
  EXPECT_EQ(comboRect.bottom - comboRect.top, 20);  // the closed box

  ASSERT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(ComboItem(combo, 0), L"所有人触发");
  EXPECT_EQ(ComboItem(combo, 1), L"主人触发");
  EXPECT_EQ(Selection(combo), 0);
  EXPECT_EQ(TextOf(combo), L"所有人触发");

  // Both controls carry a font of their own, not the system font.
  EXPECT_NE(SendMessageW(label, WM_GETFONT, 0, 0), 0);
  EXPECT_EQ(SendMessageW(label, WM_GETFONT, 0, 0), SendMessageW(combo, WM_GETFONT, 0, 0));
}

TEST_F(SettingsWindow, OpeningAndClosingTouchNoDataFile) {
  {
    OpenSettings open(*host);
    ASSERT_NE(open.Window(), nullptr);
    EXPECT_FALSE(MasterIniExists());
  }
  EXPECT_FALSE(MasterIniExists());
}

TEST_F(SettingsWindow, APickIsStoredAtOnce) {
  OpenSettings open(*host);
  ASSERT_NE(open.Window(), nullptr);

  open.Pick(1);
  EXPECT_TRUE(IsWindow(open.Window()));
  EXPECT_FALSE(open.Returned());
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
  EXPECT_EQ(TextOf(open.Combo()), L"主人触发");

  open.Pick(0);
  EXPECT_EQ(StoredTriggerMode(), kEveryone);
  EXPECT_EQ(TextOf(open.Combo()), L"所有人触发");

  open.Pick(1);
  open.Pick(1);  // the same item again is still a pick
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
}

TEST_F(SettingsWindow, ArrowKeysInTheBoxPickToo) {
  OpenSettings open(*host);
  ASSERT_NE(open.Window(), nullptr);
  // The box's own selection change, with its own notification.
  SendMessageW(open.Combo(), WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(Selection(open.Combo()), 1);
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
  SendMessageW(open.Combo(), WM_KEYDOWN, VK_UP, 0);
  EXPECT_EQ(Selection(open.Combo()), 0);
  EXPECT_EQ(StoredTriggerMode(), kEveryone);
}

TEST_F(SettingsWindow, OpensOnTheFirstItemWhateverIsStored) {
  StoreTriggerMode(kMasterOnly);
  for (int opening = 0; opening < 2; ++opening) {
    OpenSettings open(*host);
    ASSERT_NE(open.Window(), nullptr);
    EXPECT_EQ(Selection(open.Combo()), 0);
    EXPECT_EQ(TextOf(open.Combo()), L"所有人触发");
    EXPECT_EQ(StoredTriggerMode(), kMasterOnly);  // nothing written until a pick
  }
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);  // nor at closing

  // A picked item does not carry over into the next opening either.
  {
    OpenSettings open(*host);
    open.Pick(1);
  }
  OpenSettings open(*host);
  ASSERT_NE(open.Window(), nullptr);
  EXPECT_EQ(Selection(open.Combo()), 0);
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
}

TEST_F(SettingsWindow, TheCloseBoxEndsSetting) {
  OpenSettings open(*host);
  HWND window = open.Window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(open.WaitReturned(300));  // modal: blocked until closed
  PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(open.WaitReturned());
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindWindowW(kWindowClass, nullptr), nullptr);
}

TEST_F(SettingsWindow, WmCloseAndEscapeEndSettingToo) {
  {
    OpenSettings open(*host);
    ASSERT_NE(open.Window(), nullptr);
    PostMessageW(open.Window(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(open.WaitReturned());
  }
  {
    OpenSettings open(*host);
    ASSERT_NE(open.Window(), nullptr);
    PostMessageW(open.Combo(), WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(open.WaitReturned());
  }
}

TEST_F(SettingsWindow, IsModalToTheCallingThreadsWindow) {
  OpenSettings open(*host, true);
  ASSERT_NE(open.Window(), nullptr);
  ASSERT_NE(open.HostWindow(), nullptr);
  EXPECT_EQ(GetWindow(open.Window(), GW_OWNER), open.HostWindow());
  EXPECT_FALSE(IsWindowEnabled(open.HostWindow()));
  PostMessageW(open.Window(), WM_SYSCOMMAND, SC_CLOSE, 0);
  ASSERT_TRUE(open.WaitReturned());
  EXPECT_TRUE(open.HostWindowEnabledAfterReturn());
}

TEST_F(SettingsWindow, AQuitMessageEndsTheWindowAndIsHandedBack) {
  OpenSettings open(*host);
  ASSERT_NE(open.Window(), nullptr);
  PostThreadMessageW(open.ThreadId(), WM_QUIT, 7, 0);
  EXPECT_TRUE(open.WaitReturned());
  EXPECT_EQ(open.QuitCodeAfterReturn(), 7);
}

TEST_F(SettingsWindow, PickTakesEffectOnTheEchoCommandsWhileOpen) {
  OpenSettings open(*host);
  ASSERT_NE(open.Window(), nullptr);

  open.Pick(1);
  host->ClearCalls();
  host->GroupMessage("G1", "U5", "m1", "复读x 1");  // not the master
  Sleep(300);
  EXPECT_TRUE(host->CallsTo("发送群消息").empty());

  open.Pick(0);
  host->GroupMessage("G1", "U5", "m2", "复读x 1");
  EXPECT_TRUE(host->WaitForCalls("发送群消息", 1, kWaitMs));
}

TEST_F(SettingsWindow, TwoHostThreadsMayHoldAWindowEach) {
  auto first = std::make_unique<OpenSettings>(*host);
  ASSERT_NE(first->Window(), nullptr);
  OpenSettings second(*host);
  ASSERT_NE(second.Window(), nullptr);
  EXPECT_NE(first->Window(), second.Window());

  first.reset();  // closes the first one
  // The class stays registered while the other window lives.
  second.Pick(1);
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
  PostMessageW(second.Window(), WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(second.WaitReturned());

  OpenSettings third(*host);
  EXPECT_NE(third.Window(), nullptr);
}

TEST_F(SettingsWindow, NoWindowClassIsLeftBehindAcrossUnloadAndReload) {
  HMODULE plugin = GetModuleHandleW(L"Lumaret.dll");
  ASSERT_NE(plugin, nullptr);
  WNDCLASSEXW info{};
  info.cbSize = sizeof info;
  {
    OpenSettings open(*host);
    ASSERT_NE(open.Window(), nullptr);
    EXPECT_TRUE(GetClassInfoExW(plugin, kWindowClass, &info));
  }
  EXPECT_FALSE(GetClassInfoExW(plugin, kWindowClass, &info));

  host->Uninit();
  host->Unload();
  ASSERT_TRUE(host->Load("Lumaret.dll"));
  ASSERT_EQ(host->Init(), 1);
  host->Enable();

  OpenSettings open(*host);
  ASSERT_NE(open.Window(), nullptr);
  open.Pick(1);
  EXPECT_EQ(StoredTriggerMode(), kMasterOnly);
}

TEST_F(SettingsWindow, BeforeEnableAPickIsLostSilently) {
  host->Uninit();
  host->Unload();
  // Remove the data folder that Enable created, then run without Enable.
  RemoveDirectoryA(DataFolder().c_str());
  ASSERT_EQ(GetFileAttributesA(DataFolder().c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(host->Load("Lumaret.dll"));
  ASSERT_EQ(host->Init(), 1);
  {
    OpenSettings open(*host);
    ASSERT_NE(open.Window(), nullptr);
    open.Pick(1);
    EXPECT_TRUE(IsWindow(open.Window()));
  }
  EXPECT_FALSE(MasterIniExists());
}

}  // namespace

#pragma once
// Drives the settings window of the real Lumaret.dll: opened through the host
// simulator on a thread of its own (Setting blocks in the window's modal loop,
// as on a host thread), and read and worked from the test thread through its
// controls. Needs a display.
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

inline constexpr wchar_t kWindowClass[] = L"LumaretSettings";
inline constexpr int kLabelId = 1001;
inline constexpr int kComboId = 1002;
inline constexpr int kWaitMs = 5000;

inline const char* const kEveryone = "所有人触发";  // GBK, as stored
inline const char* const kMasterOnly = "主人触发";
inline const char* const kMissing = "<missing>";

inline std::string DataFolder() { return HostSimulator::ExecutableDir() + "插件数据\\Lumaret\\"; }
inline std::string MasterIniPath() { return DataFolder() + "主人.ini"; }

inline std::string StoredTriggerMode() {
  char value[256] = {};
  const DWORD length =
      GetPrivateProfileStringA("设置", "触发模式", kMissing, value, sizeof value, MasterIniPath().c_str());
  return std::string(value, length);
}

inline void StoreTriggerMode(const char* value) {
  CreateDirectoryA((HostSimulator::ExecutableDir() + "插件数据").c_str(), nullptr);
  CreateDirectoryA(DataFolder().c_str(), nullptr);
  WritePrivateProfileStringA("设置", "触发模式", value, MasterIniPath().c_str());
}

inline bool MasterIniExists() { return GetFileAttributesA(MasterIniPath().c_str()) != INVALID_FILE_ATTRIBUTES; }

inline void RemoveMasterIni() {
  SetFileAttributesA(MasterIniPath().c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(MasterIniPath().c_str());
}

// MAKEWPARAM is a C cast.
inline WPARAM CommandWParam(int id, unsigned notification) {
  return static_cast<WPARAM>((static_cast<unsigned>(id) & 0xFFFF) | ((notification & 0xFFFF) << 16));
}

inline std::wstring ClassOf(HWND window) {
  wchar_t name[256] = {};
  const int length = GetClassNameW(window, name, 256);
  return std::wstring(name, static_cast<std::size_t>(length > 0 ? length : 0));
}

inline std::wstring TextOf(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

// A child's rectangle in its parent's client coordinates.
inline RECT ClientRectOf(HWND child) {
  RECT rect{};
  GetWindowRect(child, &rect);
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

inline std::vector<HWND> DirectChildren(HWND window) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  return children;
}

inline std::wstring ComboItem(HWND combo, int index) {
  const WPARAM at = static_cast<WPARAM>(index);
  const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, at, 0);
  if (length == CB_ERR) return L"<CB_ERR>";
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const LRESULT copied = SendMessageW(combo, CB_GETLBTEXT, at, reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(copied == CB_ERR ? 0 : copied));
  return text;
}

inline LRESULT Selection(HWND combo) { return SendMessageW(combo, CB_GETCURSEL, 0, 0); }

inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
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

inline BOOL CALLBACK MatchClass(HWND window, LPARAM found) {
  auto* wanted = reinterpret_cast<FoundWindow*>(found);
  if (ClassOf(window) != wanted->className) return TRUE;
  wanted->window = window;
  return FALSE;
}

inline HWND ThreadWindowOfClass(DWORD threadId, const wchar_t* className) {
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

// The DPI that the system reports to this process, as the plugin reads it.
inline int ReportedDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi;
}

// The height of a control's font in pixels, as created (negative: the character height).
inline LONG FontHeightOf(HWND control) {
  const auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
  LOGFONTW info{};
  if (!font || GetObjectW(font, sizeof info, &info) != sizeof info) return 0;
  return info.lfHeight;
}

// The settings window, built with plain user32 calls so that its pixel layout is
// exact: a dialog template would measure in dialog units, which follow the font.
// It runs its own modal loop on the calling host thread.
#include "plugin/SettingsWindow.h"

#include <windows.h>

#include <string>
#include <string_view>

#include "storage/DataFiles.h"

namespace {

constexpr wchar_t kClassName[] = L"LumaretSettings";
constexpr int kLabelId = 1001;
constexpr int kComboId = 1002;

// The layout in pixels at 96 DPI (100%). Sizes and the places of the controls
// follow the DPI that the system reports, and so does the font: a host that
// Windows stretches is told 96 and gets exactly these, a DPI-aware host gets
// them scaled. The window's place on the screen stays.
constexpr int kWindowLeft = 50, kWindowTop = 50, kWindowWidth = 504, kWindowHeight = 321;
constexpr int kLabelLeft = 24, kLabelTop = 16, kLabelWidth = 80, kLabelHeight = 24;
constexpr int kComboLeft = 24, kComboTop = 48, kComboWidth = 112, kComboHeight = 20;
// Room for the dropped list below the closed box.
constexpr int kComboListHeight = 100;
constexpr int kFontHeight = 12;
constexpr int kBaseDpi = 96;

// The texts are the stored values, byte for byte (GBK); the window shows them in UTF-16.
constexpr char kLabelText[] = "触发模式";
constexpr const char* kTriggerModes[] = {"所有人触发", "主人触发"};

constexpr UINT kGbkCodePage = 936;

std::wstring GbkToWide(std::string_view gbk) {
  const int length = static_cast<int>(gbk.size());
  const int needed = MultiByteToWideChar(kGbkCodePage, 0, gbk.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(kGbkCodePage, 0, gbk.data(), length, wide.data(), needed);
  return wide;
}

std::string WideToGbk(std::wstring_view wide) {
  const int length = static_cast<int>(wide.size());
  const int needed = WideCharToMultiByte(kGbkCodePage, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string gbk(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(kGbkCodePage, 0, wide.data(), length, gbk.data(), needed, nullptr, nullptr);
  return gbk;
}

// The module this code lives in (the DLL, not the host's executable): window
// classes belong to it, and a class left behind at unload would point into freed code.
HINSTANCE OwnModule() {
  static const char anchor = 0;
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&anchor), &module);
  return module;
}

// Windows' MAKEINTRESOURCE, LOWORD and friends are C casts.
LPCWSTR IntResource(unsigned id) { return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(id)); }
unsigned LowWord(WPARAM value) { return static_cast<unsigned>(value & 0xFFFF); }
unsigned HighWord(WPARAM value) { return static_cast<unsigned>((value >> 16) & 0xFFFF); }
HMENU ControlId(int id) { return reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)); }

int SystemDpi() {
  HDC screen = GetDC(nullptr);
  if (!screen) return kBaseDpi;
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : kBaseDpi;
}

struct WindowState {
  int dpi = kBaseDpi;
  HFONT font = nullptr;
  HWND combo = nullptr;
  bool closed = false;
};

WindowState* StateOf(HWND window) { return reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

int Scaled(int pixels, int dpi) { return MulDiv(pixels, dpi, kBaseDpi); }

HFONT CreateUiFont(int dpi) {
  // GB2312_CHARSET lets the font mapper fall back to any Chinese face where YaHei is missing.
  return CreateFontW(-Scaled(kFontHeight, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, GB2312_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Microsoft YaHei");
}

void SetFont(HWND control, HFONT font) {
  if (font) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
}

// The closed box's height follows its font; bring it to the layout's height.
// Measured and corrected rather than computed: Wine reads back the selection
// field's height 2 pixels larger than it was set, Windows does not.
void FitClosedComboHeight(HWND combo, int height) {
  LRESULT fieldHeight = SendMessageW(combo, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
  for (int attempt = 0; attempt < 3 && fieldHeight != CB_ERR; ++attempt) {
    RECT box{};
    GetWindowRect(combo, &box);
    const LRESULT off = height - (box.bottom - box.top);
    if (off == 0 || fieldHeight + off <= 0) return;
    fieldHeight += off;
    SendMessageW(combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), fieldHeight);
  }
}

bool CreateControls(HWND window, WindowState& state) {
  const HINSTANCE module = OwnModule();
  const int dpi = state.dpi;
  state.font = CreateUiFont(dpi);

  HWND label = CreateWindowExW(0, L"STATIC", GbkToWide(kLabelText).c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT,
                               Scaled(kLabelLeft, dpi), Scaled(kLabelTop, dpi), Scaled(kLabelWidth, dpi),
                               Scaled(kLabelHeight, dpi), window, ControlId(kLabelId), module, nullptr);
  state.combo = CreateWindowExW(0, L"COMBOBOX", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,
                                Scaled(kComboLeft, dpi), Scaled(kComboTop, dpi), Scaled(kComboWidth, dpi),
                                Scaled(kComboHeight + kComboListHeight, dpi), window, ControlId(kComboId), module,
                                nullptr);
  if (!label || !state.combo) return false;

  SetFont(label, state.font);
  SetFont(state.combo, state.font);
  for (const char* mode : kTriggerModes) {
    SendMessageW(state.combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(GbkToWide(mode).c_str()));
  }
  // Always the first item, whatever is stored: the window reads nothing.
  SendMessageW(state.combo, CB_SETCURSEL, 0, 0);
  FitClosedComboHeight(state.combo, Scaled(kComboHeight, dpi));
  return true;
}

// Stores the text the box now shows, at once; a failed write stays silent.
void StorePickedMode(HWND combo) {
  const LRESULT picked = SendMessageW(combo, CB_GETCURSEL, 0, 0);
  if (picked == CB_ERR) return;
  const WPARAM index = static_cast<WPARAM>(picked);
  const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, index, 0);
  if (length == CB_ERR) return;
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const LRESULT copied = SendMessageW(combo, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text.data()));
  if (copied == CB_ERR) return;
  text.resize(static_cast<std::size_t>(copied));
  WriteDataKey(MasterFile, "设置", "触发模式", WideToGbk(text));
}

LRESULT CALLBACK SettingsWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_CREATE: {
      WindowState* state = StateOf(window);
      return state && CreateControls(window, *state) ? 0 : -1;
    }
    case WM_SETFOCUS:
      if (WindowState* state = StateOf(window); state && state->combo) SetFocus(state->combo);
      return 0;
    case WM_COMMAND:
      if (LowWord(wParam) == kComboId && HighWord(wParam) == CBN_SELCHANGE) {
        StorePickedMode(reinterpret_cast<HWND>(lParam));
        return 0;
      }
      // Escape, through IsDialogMessage, closes the window as the close box does.
      if (LowWord(wParam) == IDCANCEL && lParam == 0) {
        PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
        return 0;
      }
      break;
    case WM_NCDESTROY:
      // The children are gone by now, so their font can go too.
      if (WindowState* state = StateOf(window)) {
        if (state->font) DeleteObject(state->font);
        state->font = nullptr;
        state->closed = true;
      }
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Setting may run on several host threads at once: the class is registered by
// the first window and unregistered by the last, so none outlives the DLL.
SRWLOCK classLock = SRWLOCK_INIT;
int openWindows = 0;

bool AcquireWindowClass() {
  AcquireSRWLockExclusive(&classLock);
  bool ready = true;
  if (openWindows == 0) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = SettingsWindowProc;
    windowClass.hInstance = OwnModule();
    windowClass.hCursor = LoadCursorW(nullptr, IntResource(32512));  // IDC_ARROW
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    windowClass.lpszClassName = kClassName;
    // Left over from a run that could not unregister: it is ours and still usable.
    ready = RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }
  if (ready) ++openWindows;
  ReleaseSRWLockExclusive(&classLock);
  return ready;
}

void ReleaseWindowClass() {
  AcquireSRWLockExclusive(&classLock);
  if (--openWindows == 0) UnregisterClassW(kClassName, OwnModule());
  ReleaseSRWLockExclusive(&classLock);
}

}  // namespace

void ShowSettingsWindow() {
  if (!AcquireWindowClass()) return;

  // Modal to the host's window when the host calls from its own UI thread.
  HWND owner = GetActiveWindow();
  if (owner) owner = GetAncestor(owner, GA_ROOT);

  WindowState state;
  state.dpi = SystemDpi();
  const int dpi = state.dpi;
  HWND window = CreateWindowExW(WS_EX_DLGMODALFRAME, kClassName, L"", WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                kWindowLeft, kWindowTop, Scaled(kWindowWidth, dpi), Scaled(kWindowHeight, dpi), owner,
                                nullptr, OwnModule(), &state);
  if (!window) {
    ReleaseWindowClass();
    return;
  }
  const bool ownerWasEnabled = owner && EnableWindow(owner, FALSE) == 0;
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);

  bool quit = false;
  WPARAM quitCode = 0;
  MSG msg{};
  while (!state.closed) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) break;
    if (got == 0) {
      // WM_QUIT belongs to the host's own loop: end ours and hand it back.
      quit = true;
      quitCode = msg.wParam;
      break;
    }
    if (!IsDialogMessageW(window, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  // The owner must be enabled before the window goes, or activation skips it.
  if (ownerWasEnabled) EnableWindow(owner, TRUE);
  if (!state.closed) DestroyWindow(window);
  ReleaseWindowClass();
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
}

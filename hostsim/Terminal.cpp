#include "Terminal.h"

#include <windows.h>

#include <algorithm>
#include <mutex>

namespace {

// What a console shows below the output: the prompt and the line being typed.
// Guarded by writeMutex, like everything written.
std::mutex writeMutex;
std::wstring shownPrompt;
std::wstring editLine;
bool editing = false;  // a prompt and edit line are on the screen

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], length, nullptr, nullptr);
  return out;
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

HANDLE Handle(Stream stream) { return GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }

void WriteWide(HANDLE console, const std::wstring& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - at, 8192));
    if (!WriteConsoleW(console, text.data() + at, chunk, &written, nullptr) || written == 0) return;
    at += written;
  }
}

void WriteBytes(HANDLE file, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 65536));
    if (!WriteFile(file, bytes.data() + at, chunk, &written, nullptr) || written == 0) return;
    at += written;
  }
}

// Terminal columns of a text: CJK characters take two.
std::size_t Columns(const std::wstring& text) {
  std::size_t columns = 0;
  for (wchar_t c : text) {
    if (c >= 0xDC00 && c <= 0xDFFF) continue;  // the second half of a pair
    columns += c >= 0x1100 ? 2 : 1;
  }
  return columns;
}

// Under writeMutex, on the console's output.
void EraseEditLine(HANDLE out) {
  if (!editing) return;
  WriteWide(out, L"\r" + std::wstring(Columns(shownPrompt + editLine), L' ') + L"\r");
}

void DrawEditLine(HANDLE out) {
  if (editing) WriteWide(out, shownPrompt + editLine);
}

// Ctrl-C at the prompt reaches the line editor as the character it is; while a
// command runs, it ends the process as usual.
volatile LONG waitingForInput = 0;

BOOL WINAPI OnControl(DWORD type) {
  if (type != CTRL_C_EVENT || waitingForInput == 0) return FALSE;
  INPUT_RECORD record = {};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = TRUE;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.uChar.UnicodeChar = 0x03;
  DWORD written = 0;
  return WriteConsoleInputW(GetStdHandle(STD_INPUT_HANDLE), &record, 1, &written) && written == 1;
}

// A console whose output goes elsewhere (a pipe, a file): the console's own
// line editing and echo, since nothing of ours shows on it.
bool ReadCookedConsoleLine(HANDLE input, std::string& utf8) {
  static std::wstring pending;
  std::size_t newline;
  while ((newline = pending.find(L'\n')) == std::wstring::npos) {
    wchar_t buffer[1024];
    DWORD read = 0;
    if (!ReadConsoleW(input, buffer, 1024, &read, nullptr) || read == 0) break;
    pending.append(buffer, read);
  }
  if (newline == std::wstring::npos && pending.empty()) return false;
  std::wstring line = pending.substr(0, newline);
  pending.erase(0, newline == std::wstring::npos ? pending.size() : newline + 1);
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  if (line == L"\x1A") return false;
  utf8 = Utf8(line);
  return true;
}

// Reads a console key by key, with echo and editing of its own, so that posts
// arriving while a person types are written above the line being typed (the
// console's own echo would write over them). Backspace deletes, Ctrl-U clears
// the line, Enter ends it; Ctrl-D or Ctrl-Z on an empty line, or Ctrl-C on an
// empty line, end the input (Ctrl-C on a typed line clears it).
bool ReadConsoleLine(HANDLE input, std::string& utf8) {
  if (!IsConsole(Handle(Stream::Out))) return ReadCookedConsoleLine(input, utf8);
  static std::wstring pending;  // characters read beyond the latest line
  static bool skipLineFeed = false;
  static const BOOL handlerSet = SetConsoleCtrlHandler(OnControl, TRUE);
  (void)handlerSet;
  // Raw keys only while the line is read: a running command gets the console as it was.
  struct RawKeys {
    explicit RawKeys(HANDLE console) : input(console) {
      GetConsoleMode(input, &mode);
      SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT));
    }
    ~RawKeys() { SetConsoleMode(input, mode); }
    HANDLE input;
    DWORD mode = 0;
  } raw(input);
  const HANDLE out = Handle(Stream::Out);
  {
    std::lock_guard<std::mutex> lock(writeMutex);
    editLine.clear();
    editing = true;
    DrawEditLine(out);
  }
  for (;;) {
    if (pending.empty()) {
      wchar_t buffer[256];
      DWORD read = 0;
      InterlockedExchange(&waitingForInput, 1);
      const BOOL ok = ReadConsoleW(input, buffer, 256, &read, nullptr);
      InterlockedExchange(&waitingForInput, 0);
      if (!ok || read == 0) {
        std::lock_guard<std::mutex> lock(writeMutex);
        editing = false;
        return false;
      }
      pending.assign(buffer, read);
    }
    const wchar_t c = pending.front();
    pending.erase(0, 1);
    if (c == L'\n' && skipLineFeed) {
      skipLineFeed = false;
      continue;
    }
    skipLineFeed = c == L'\r';
    std::lock_guard<std::mutex> lock(writeMutex);
    if (c == L'\r' || c == L'\n') {
      utf8 = Utf8(editLine);
      WriteWide(out, L"\n");
      editLine.clear();
      editing = false;
      return true;
    }
    if ((c == 0x04 || c == 0x1A || c == 0x03) && editLine.empty()) {
      WriteWide(out, L"\n");
      editing = false;
      return false;
    }
    if (c == 0x08 || c == 0x7F || c == 0x15 || c == 0x03) {
      EraseEditLine(out);
      if (c == 0x15 || c == 0x03) {
        editLine.clear();
      } else if (!editLine.empty()) {
        const bool pair = editLine.size() > 1 && editLine.back() >= 0xDC00 && editLine.back() <= 0xDFFF;
        editLine.erase(editLine.size() - (pair ? 2 : 1));
      }
      DrawEditLine(out);
    } else if (c == L'\t' || c >= 0x20) {
      editLine += c;
      WriteWide(out, std::wstring(1, c));
    }
    // Other control characters (Ctrl-D on a typed line, for one) do nothing.
  }
}

}  // namespace

void WriteLine(Stream stream, const std::string& utf8) {
  const HANDLE handle = Handle(stream);
  std::lock_guard<std::mutex> lock(writeMutex);
  if (IsConsole(handle)) {
    const HANDLE out = Handle(Stream::Out);
    const bool redraw = editing && IsConsole(out);
    if (redraw) EraseEditLine(out);
    WriteWide(handle, Wide(utf8) + L"\n");
    if (redraw) DrawEditLine(out);
  } else {
    WriteBytes(handle, utf8 + "\n");
  }
}

bool InputIsConsole() { return IsConsole(GetStdHandle(STD_INPUT_HANDLE)); }

void ShowPrompt(const std::string& utf8) {
  std::lock_guard<std::mutex> lock(writeMutex);
  shownPrompt = Wide(utf8);
}

bool ReadInputLine(std::string& utf8) {
  static std::string pendingBytes;  // a pipe's bytes after the latest line
  static bool first = true;
  static bool ended = false;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  utf8.clear();
  if (IsConsole(input)) {
    if (ended) return false;
    ended = !ReadConsoleLine(input, utf8);
    return !ended;
  }

  std::size_t newline;
  while ((newline = pendingBytes.find('\n')) == std::string::npos && !ended) {
    char buffer[4096];
    DWORD read = 0;
    if (!ReadFile(input, buffer, sizeof buffer, &read, nullptr) || read == 0) {
      ended = true;
      break;
    }
    pendingBytes.append(buffer, read);
  }
  if (newline == std::string::npos && pendingBytes.empty()) return false;
  utf8 = pendingBytes.substr(0, newline);
  pendingBytes.erase(0, newline == std::string::npos ? pendingBytes.size() : newline + 1);
  if (!utf8.empty() && utf8.back() == '\r') utf8.pop_back();
  if (first && utf8.compare(0, 3, "\xEF\xBB\xBF") == 0) utf8.erase(0, 3);
  first = false;
  return true;
}

std::string Utf8ToGbk(const std::string& utf8, bool* lossless) {
  if (lossless) *lossless = true;
  const std::wstring wide = Wide(utf8);
  if (wide.empty()) {
    if (lossless && !utf8.empty()) *lossless = false;
    return std::string();
  }
  BOOL usedDefault = FALSE;
  const int length =
      WideCharToMultiByte(936, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, &usedDefault);
  if (length <= 0) {
    if (lossless) *lossless = false;
    return std::string();
  }
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(936, 0, wide.data(), static_cast<int>(wide.size()), &out[0], length, nullptr, &usedDefault);
  if (lossless && usedDefault) *lossless = false;
  return out;
}

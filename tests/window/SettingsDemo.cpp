// Opens the plugin's settings window through the host simulator, says "shown"
// on stdout once it is on screen, and closes it after the given milliseconds
// (default 5000). Used to take the screenshot in docs/.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "HostSimulator.h"

int main(int argc, char** argv) {
  const long holdMs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
  HostSimulator host;
  if (!host.Load("Lumaret.dll") || host.Init() != 1) {
    std::fprintf(stderr, "settings_demo: cannot load Lumaret.dll\n");
    return 1;
  }
  host.Enable();

  std::thread closer([holdMs] {
    HWND window = nullptr;
    for (int tries = 0; tries < 500 && !window; ++tries) {
      Sleep(20);
      window = FindWindowW(L"LumaretSettings", nullptr);
    }
    if (!window) {
      std::fprintf(stderr, "settings_demo: the window did not open\n");
      std::fflush(stderr);
      return;
    }
    std::printf("shown\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(holdMs > 0 ? holdMs : 0));
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  host.Setting();  // on the main thread, as the host's UI thread calls it
  closer.join();

  host.Uninit();
  host.Unload();
  return 0;
}

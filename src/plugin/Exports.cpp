// The ten entry points the host calls (stdcall, undecorated names). Each copies
// its text arguments (a null pointer is the empty text), runs its body, and
// never lets anything escape to the host: it returns its fixed result instead.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/MessageDispatch.h"
#include "events/EventDispatch.h"
#include "plugin/Lifecycle.h"
#include "plugin/PluginExports.h"
#include "plugin/SettingsWindow.h"

namespace {

std::vector<std::string> CopyTexts(std::initializer_list<const char*> texts) {
  std::vector<std::string> copies;
  copies.reserve(texts.size());
  for (const char* text : texts) copies.emplace_back(text ? text : "");
  return copies;
}

template <typename Body>
int Guarded(int failureResult, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return failureResult;
  }
}

}  // namespace

extern "C" {

int __stdcall Init(int nameBuffer, int descriptionBuffer, const char* tableJson) {
  return Guarded(0, [&] {
    const std::string json = tableJson ? tableJson : "";
    // The host hands its buffers over as 32-bit integers.
    char* name = reinterpret_cast<char*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(nameBuffer)));
    char* description =
        reinterpret_cast<char*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(descriptionBuffer)));
    return InitPlugin(name, description, json) ? 1 : 0;
  });
}

void __stdcall Uninit() {
  Guarded(0, [] {
    UninitPlugin();
    return 0;
  });
}

void __stdcall Setting() {
  Guarded(0, [] {
    ShowSettingsWindow();
    return 0;
  });
}

void __stdcall Enable() {
  Guarded(0, [] {
    EnablePlugin();
    return 0;
  });
}

void __stdcall Disable() {}

const char* __stdcall GetPluginVersion() { return VersionText; }

int __stdcall onGroupMsg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                         const char* t6, const char* t7, const char* t8) {
  return Guarded(0, [&] {
    std::vector<std::string> texts = CopyTexts({t1, t2, t3, t4, t5, t6, t7, t8});
    HandleGroupMessage(texts);
    return 0;
  });
}

int __stdcall onFriendMsg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                          const char* t6, const char* t7) {
  return Guarded(0, [&] {
    std::vector<std::string> texts = CopyTexts({t1, t2, t3, t4, t5, t6, t7});
    HandlePrivateMessage(texts);
    return 0;
  });
}

int __stdcall onEventMsg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                         const char* t6, const char* t7) {
  return Guarded(0, [&] {
    std::vector<std::string> texts = CopyTexts({t1, t2, t3, t4, t5, t6, t7});
    return DispatchEvent(texts);
  });
}

int __stdcall onGuildMsg(const char*, const char*, const char*, const char*, const char*, const char*, const char*,
                         const char*, const char*, const char*) {
  return 0;
}

}  // extern "C"

#pragma once
// The ten entry points the host calls: stdcall, undecorated names (Lumaret.def).
// The plugin defines them; the host simulator and its stand-in plugin take
// their types from here, so the three cannot drift apart.
extern "C" {

int __stdcall Init(int nameBuffer, int descriptionBuffer, const char* tableJson);
void __stdcall Uninit();
void __stdcall Setting();
void __stdcall Enable();
void __stdcall Disable();
const char* __stdcall GetPluginVersion();
int __stdcall onGroupMsg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                         const char* t6, const char* t7, const char* t8);
int __stdcall onFriendMsg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                          const char* t6, const char* t7);
int __stdcall onEventMsg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                         const char* t6, const char* t7);
int __stdcall onGuildMsg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                         const char* t6, const char* t7, const char* t8, const char* t9, const char* t10);

}  // extern "C"

// Each export's name and pointer type, for whoever loads the plugin.
#define LUMARET_PLUGIN_EXPORTS(X) \
  X(Init)                         \
  X(Uninit)                       \
  X(Setting)                      \
  X(Enable)                       \
  X(Disable)                      \
  X(GetPluginVersion)             \
  X(onGroupMsg)                   \
  X(onFriendMsg)                  \
  X(onEventMsg)                   \
  X(onGuildMsg)

namespace plugin_exports {
#define LUMARET_EXPORT_POINTER_TYPE(name) using name = decltype(&::name);
LUMARET_PLUGIN_EXPORTS(LUMARET_EXPORT_POINTER_TYPE)
#undef LUMARET_EXPORT_POINTER_TYPE
}  // namespace plugin_exports

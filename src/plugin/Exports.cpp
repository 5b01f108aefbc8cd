// The ten entry points the host calls (stdcall, undecorated names). Each copies
// its text arguments (a null pointer is the empty text) into the plugin's own
// types, runs its body, and never lets anything escape to the host: it returns
// its fixed result instead. The meaning of each argument position is written
// here and nowhere else.
#include <cstdint>
#include <string>

#include "shared/SwallowedException.h"
#include "commands/MessageDispatch.h"
#include "events/EventDispatch.h"
#include "plugin/Lifecycle.h"
#include "plugin/PluginExports.h"
#include "plugin/SettingsWindow.h"

namespace {

std::string Text(const char* text) { return text ? text : ""; }

template <typename Body>
int Guarded(const char* exportName, int failureResult, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    NoteSwallowedException(exportName);
    return failureResult;
  }
}

}  // namespace

extern "C" {

int __stdcall Init(int nameBuffer, int descriptionBuffer, const char* tableJson) {
  return Guarded("Init", 0, [&] {
    const std::string json = tableJson ? tableJson : "";
    // The host hands its buffers over as 32-bit integers.
    char* name = reinterpret_cast<char*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(nameBuffer)));
    char* description =
        reinterpret_cast<char*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(descriptionBuffer)));
    return InitPlugin(name, description, json) ? 1 : 0;
  });
}

void __stdcall Uninit() {
  Guarded("Uninit", 0, [] {
    UninitPlugin();
    return 0;
  });
}

void __stdcall Setting() {
  Guarded("Setting", 0, [] {
    ShowSettingsWindow();
    return 0;
  });
}

void __stdcall Enable() {
  Guarded("Enable", 0, [] {
    EnablePlugin();
    return 0;
  });
}

void __stdcall Disable() {}

const char* __stdcall GetPluginVersion() { return VersionText; }

// The second to fifth texts: the group, the sender, the message ID, the content.
int __stdcall onGroupMsg(const char*, const char* groupId, const char* senderId, const char* messageId,
                         const char* content, const char*, const char*, const char*) {
  return Guarded("onGroupMsg", 0, [&] {
    IncomingMessage message;
    message.isGroup = true;
    message.conversationId = Text(groupId);
    message.senderId = Text(senderId);
    message.messageId = Text(messageId);
    message.content = Text(content);
    HandleIncomingMessage(message);
    return 0;
  });
}

// The second to fourth texts: the sender, the message ID, the content.
int __stdcall onFriendMsg(const char*, const char* senderId, const char* messageId, const char* content, const char*,
                          const char*, const char*) {
  return Guarded("onFriendMsg", 0, [&] {
    IncomingMessage message;
    message.isGroup = false;
    message.senderId = Text(senderId);
    message.conversationId = message.senderId;
    message.messageId = Text(messageId);
    message.content = Text(content);
    HandleIncomingMessage(message);
    return 0;
  });
}

// The second to seventh texts: the type, the conversation, the operator, the
// event ID, the button data, the whole event as JSON.
int __stdcall onEventMsg(const char*, const char* type, const char* conversationId, const char* operatorId,
                         const char* eventId, const char* data, const char* json) {
  return Guarded("onEventMsg", 0, [&] {
    PlatformEvent event;
    event.type = Text(type);
    event.conversationId = Text(conversationId);
    event.operatorId = Text(operatorId);
    event.eventId = Text(eventId);
    event.data = Text(data);
    event.json = Text(json);
    return DispatchEvent(event);
  });
}

int __stdcall onGuildMsg(const char*, const char*, const char*, const char*, const char*, const char*, const char*,
                         const char*, const char*, const char*) {
  return 0;
}

}  // extern "C"

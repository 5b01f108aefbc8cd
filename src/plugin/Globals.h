#pragma once
// The plugin's global state. Host and DataDir change only inside Init; MasterId
// and PassiveMsgId are replaced by callbacks while other threads read them, so
// they are only reached through these accessors, under one lock.
#include <string>
#include <string_view>

class HostApi;
extern HostApi Host;

extern std::string PluginName;
extern std::string PluginDescription;
extern std::string DataDir;  // ends with "\"

void ReplaceMasterId(std::string_view id);
bool IsMaster(std::string_view userId);  // false while no master is bound

std::string ReadPassiveMsgId();
void ReplacePassiveMsgId(std::string_view id);

#pragma once
// What the lifecycle exports do, apart from the ABI.
#include <string>

extern const char* const VersionText;

// Sets name, description and DataDir, writes name and description into the
// host's 256-byte buffers (either may be null) and loads the function table.
bool InitPlugin(char* nameBuffer, char* descriptionBuffer, const std::string& tableJson);
void EnablePlugin();
void UninitPlugin();

#pragma once
// The plugin's state that several layers share. PluginName, PluginDescription
// and DataDir change only inside Init; MasterId is replaced by callbacks while
// other threads read it, so it is only reached through these accessors, under
// a lock.
#include <string>
#include <string_view>

extern std::string PluginName;
extern std::string PluginDescription;
extern std::string DataDir;  // ends with "\"

void ReplaceMasterId(std::string_view id);
bool IsMaster(std::string_view userId);  // false while no master is bound

// A text that one thread replaces while others read it.
class GuardedText {
public:
  GuardedText();
  ~GuardedText();
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  std::string Read() const;
  void Replace(std::string_view value);
  bool Equals(std::string_view value) const;  // false while empty

private:
  std::string text_;
  void* lock_;  // SRWLOCK
};

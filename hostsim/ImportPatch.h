#pragma once
// Points entries of a loaded module's import address table at replacements:
// the module's own calls of an imported function then reach the replacement,
// while every other module keeps calling the original. For tests that need to
// see or steer what a plugin DLL asks of the system (its file calls, its clock).
//
// Only calls through the import table are caught: an address the module looks
// up itself with GetProcAddress is not.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

class ImportPatch {
public:
  // Patches every entry of module's import table that takes function from
  // dll (the DLL name compared without regard to case, "kernel32.dll"). Empty
  // when the module does not import that function from that DLL.
  static std::unique_ptr<ImportPatch> Apply(HMODULE module, const std::string& dll, const std::string& function,
                                            const void* replacement);
  ~ImportPatch();  // puts the original back in every entry that still holds the replacement
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  // What the entries held before: the function the replacement may call on to.
  // With patches stacked on one function, the one applied before this one.
  const void* Original() const { return original_; }
  const std::string& Function() const { return function_; }

private:
  ImportPatch() = default;
  std::vector<void**> slots_;
  const void* original_ = nullptr;
  const void* replacement_ = nullptr;
  std::string function_;
};

// The names of the functions module imports from dll (by name; ordinals left out).
std::vector<std::string> ImportedFunctions(HMODULE module, const std::string& dll);

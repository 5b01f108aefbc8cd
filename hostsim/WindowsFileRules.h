#pragma once
// Wrappers around the file functions a plugin DLL imports, put into its import
// table by the host simulator. They do three things for tests:
//
// - Keep the rules Windows keeps and Wine, run as root, does not: a file that
//   any handle holds open cannot be replaced; a read-only file cannot be opened
//   for writing, deleted, replaced or written by the profile functions; a hidden
//   or system file cannot be overwritten by a create that does not ask for the
//   same attributes; a file deleted while another handle holds it keeps its
//   name until that handle closes, and cannot be opened, replaced, renamed or
//   looked at meanwhile. (WindowsFileRules.cpp has each rule beside its code.)
// - Inject faults: the Nth call of a function (or of any file function) fails
//   with a chosen error, writes only part of its bytes, or ends the process.
// - Count the DLL's file calls per function.
//
// It also holds files open the way a virus scanner or an indexer does.
// The state is the process's: there is one loaded plugin to watch at a time.
#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class ImportPatch;

namespace file_shim {

// Every function the wrappers cover, A and W forms, whether a module imports it or not.
const std::vector<std::string>& CoveredFunctions();

// Patches the covered functions that module imports from kernel32.dll; the
// patches undo themselves when destroyed (before the module is freed).
std::vector<std::unique_ptr<ImportPatch>> Install(HMODULE module);

// The Windows rules on (the default) or off; counting and faults work either way.
void SetWindowsRules(bool on);
bool WindowsRules();

enum class FaultKind {
  Error,       // the call does nothing and fails with error
  ShortWrite,  // WriteFile writes the first half of its bytes, then fails with error (or succeeds when error is 0)
  Crash,       // the process ends (TerminateProcess, exit code kCrashExitCode) before the call runs
  CrashAfter,  // the call runs, then the process ends
};
constexpr UINT kCrashExitCode = 86;

struct Fault {
  // A function name ("WriteFile", "MoveFileExW"), a name without its A/W ending
  // for both forms ("CreateFile"), or "" for any covered file function but CloseHandle.
  std::string function;
  unsigned call = 1;   // the call-th matching call from now on (1 is the next)
  unsigned times = 1;  // and this many matching calls in a row
  FaultKind kind = FaultKind::Error;
  DWORD error = ERROR_DISK_FULL;
};
void ScheduleFault(const Fault& fault);
void ClearFaults();
unsigned FaultsFired();  // faults that took effect since the last ClearFaults

// The DLL's calls of covered functions since the last ResetCounts: per
// function, in total, and their names in order (CloseHandle only for handles
// that a covered function opened).
std::map<std::string, unsigned> Counts();
unsigned TotalCount();
std::vector<std::string> CallLog();
void ResetCounts();

// Opens path (GBK or ASCII) for reading with the given share mode and keeps it
// open for milliseconds (< 0: until released), as a scanner does. The handle
// counts as open for the replace rule; Wine checks its share mode itself.
// 0 when the file cannot be opened.
int HoldFile(const std::string& path, DWORD shareMode, int milliseconds);
void ReleaseHold(int hold);
void ReleaseAllHolds();
int HoldCount();  // holds still open (those past their time are closed first)

}  // namespace file_shim

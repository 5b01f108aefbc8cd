// The import patches and the file wrappers, driven through FileProbe.dll: one
// system call per probe export, made through the probe's own import table.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostSimulator.h"
#include "ImportPatch.h"
#include "WindowsFileRules.h"

namespace {

// Runs the wrappers against real files: the fixture loads the probe DLL, finds its exports by name
// and patches its import table, so calls through probe_ pass through the wrappers while the test's
// own file calls go around them. Make and Contents rely on that split to prepare and check files
// without being refused, counted or failed. Rules, faults, holds and counts belong to the whole
// process, so SetUp resets them before each test. The last test drives HostSimulator instead and
// follows import replacements through load and unload.
template <typename F>
F Export(HMODULE module, const char* name) {
  FARPROC proc = GetProcAddress(module, name);
  F f = nullptr;
  std::memcpy(&f, &proc, sizeof f);
  return f;
}

// Copies the bits of a function pointer into an object pointer, the form ImportPatch takes; memcpy
// avoids a direct cast between the two kinds, which C++ supports only conditionally.
template <typename F>
const void* Address(F f) {
  const void* address;
  std::memcpy(&address, &f, sizeof address);
  return address;
}

// Converts with the ANSI code page, the one the A functions use by default, so Path and WPath name
// the same file. The buffer starts with one wide character per byte, which is enough because a
// character never needs more UTF-16 units than it has bytes; a two-byte character leaves one
// spare, and the resize cuts it off.
std::wstring Wide(const std::string& text) {
  std::wstring wide(text.size(), L'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0],
                                    static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(n));
  return wide;
}

// Each signature has to match its export in FileProbe.cpp by hand: GetProcAddress returns an
// untyped address and Export copies it into whatever type the field has, so the compiler cannot
// notice a difference. An export that is not found leaves its field null.
struct Probe {
  HMODULE module = nullptr;
  HANDLE(*createW)(LPCWSTR, DWORD, DWORD, DWORD, DWORD) = nullptr;
  HANDLE(*createA)(LPCSTR, DWORD, DWORD, DWORD, DWORD) = nullptr;
  BOOL (*write)(HANDLE, const char*, DWORD, DWORD*) = nullptr;
  BOOL (*read)(HANDLE, char*, DWORD, DWORD*) = nullptr;
  BOOL (*close)(HANDLE) = nullptr;
  HANDLE (*createEvent)() = nullptr;
  BOOL (*moveW)(LPCWSTR, LPCWSTR, DWORD) = nullptr;
  BOOL (*moveA)(LPCSTR, LPCSTR, DWORD) = nullptr;
  BOOL (*replaceW)(LPCWSTR, LPCWSTR) = nullptr;
  BOOL (*replaceA)(LPCSTR, LPCSTR) = nullptr;
  BOOL (*deleteW)(LPCWSTR) = nullptr;
  BOOL (*deleteA)(LPCSTR) = nullptr;
  BOOL (*copyW)(LPCWSTR, LPCWSTR) = nullptr;
  BOOL (*copyA)(LPCSTR, LPCSTR) = nullptr;
  BOOL (*writeProfileW)(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) = nullptr;
  BOOL (*writeProfileA)(LPCSTR, LPCSTR, LPCSTR, LPCSTR) = nullptr;
  DWORD (*readProfileW)(LPCWSTR, LPCWSTR, LPCWSTR, LPWSTR, DWORD, LPCWSTR) = nullptr;
  BOOL (*renameByHandle)(HANDLE, LPCWSTR) = nullptr;
  WORD (*year)() = nullptr;
};

class FileShim : public ::testing::Test {
protected:
  void SetUp() override {
    probe_.module = LoadLibraryA((HostSimulator::ExecutableDir() + "FileProbe.dll").c_str());
    ASSERT_NE(probe_.module, nullptr);
    HMODULE m = probe_.module;
    probe_.createW = Export<decltype(probe_.createW)>(m, "ProbeCreateFileW");
    probe_.createA = Export<decltype(probe_.createA)>(m, "ProbeCreateFileA");
    probe_.write = Export<decltype(probe_.write)>(m, "ProbeWriteFile");
    probe_.read = Export<decltype(probe_.read)>(m, "ProbeReadFile");
    probe_.close = Export<decltype(probe_.close)>(m, "ProbeCloseHandle");
    probe_.createEvent = Export<decltype(probe_.createEvent)>(m, "ProbeCreateEvent");
    probe_.moveW = Export<decltype(probe_.moveW)>(m, "ProbeMoveFileExW");
    probe_.moveA = Export<decltype(probe_.moveA)>(m, "ProbeMoveFileExA");
    probe_.replaceW = Export<decltype(probe_.replaceW)>(m, "ProbeReplaceFileW");
    probe_.replaceA = Export<decltype(probe_.replaceA)>(m, "ProbeReplaceFileA");
    probe_.deleteW = Export<decltype(probe_.deleteW)>(m, "ProbeDeleteFileW");
    probe_.deleteA = Export<decltype(probe_.deleteA)>(m, "ProbeDeleteFileA");
    probe_.copyW = Export<decltype(probe_.copyW)>(m, "ProbeCopyFileW");
    probe_.copyA = Export<decltype(probe_.copyA)>(m, "ProbeCopyFileA");
    probe_.writeProfileW = Export<decltype(probe_.writeProfileW)>(m, "ProbeWriteProfileW");
    probe_.writeProfileA = Export<decltype(probe_.writeProfileA)>(m, "ProbeWriteProfileA");
    probe_.readProfileW = Export<decltype(probe_.readProfileW)>(m, "ProbeReadProfileW");
    probe_.renameByHandle = Export<decltype(probe_.renameByHandle)>(m, "ProbeRenameByHandle");
    probe_.year = Export<decltype(probe_.year)>(m, "ProbeYear");
    ASSERT_NE(probe_.year, nullptr);

    // A test may leave the rules off, as WithTheRulesOffWineDecides does, so they are turned on
    // again here rather than trusted to be at their default.
    file_shim::SetWindowsRules(true);
    file_shim::ClearFaults();
    file_shim::ReleaseAllHolds();
    patches_ = file_shim::Install(probe_.module);
    // Counting starts after the patches are in place, so a test sees only the calls it makes
    // itself.
    file_shim::ResetCounts();

    // The directory carries the test's name, which keeps one test's leftover files away from
    // another's.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = HostSimulator::ExecutableDir() + "file-shim\\";
    CreateDirectoryA(dir_.c_str(), nullptr);
    dir_ += info->name();
    dir_ += "\\";
    CreateDirectoryA(dir_.c_str(), nullptr);
    for (const char* name : {"a.txt", "b.txt", "c.ini"}) {
      // An earlier run may have left a read-only file, which DeleteFileA would refuse, so the
      // attributes are cleared first. For a file that does not exist both calls simply fail, and
      // the results are ignored.
      SetFileAttributesA((dir_ + name).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileA((dir_ + name).c_str());
    }
  }

  void TearDown() override {
    // Faults and holds outlive the fixture object, so they are dropped here; a hold left open
    // would also keep its file from being deleted or replaced later.
    file_shim::ClearFaults();
    file_shim::ReleaseAllHolds();
    while (!patches_.empty()) patches_.pop_back();
    // TearDown runs even when an assertion stopped SetUp, so the module may be null. The patches
    // are already gone by now, as undoing them writes into the module's import table.
    if (probe_.module) FreeLibrary(probe_.module);
  }

  std::string Path(const char* name) const { return dir_ + name; }
  std::wstring WPath(const char* name) const { return Wide(dir_ + name); }

  // Leaves the file with exactly these bytes and attributes whatever was there before. It opens
  // with share mode 0, so it fails while something else holds the file. A failed ASSERT here
  // returns from Make only, and the calling test goes on.
  void Make(const char* name, const std::string& bytes, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    const std::string path = Path(name);
    // CREATE_ALWAYS is refused on a file that an earlier case left read-only or hidden, so those
    // attributes go first; the wanted ones are set after the write.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    SetFileAttributesA(path.c_str(), attributes);
  }

  // Shares everything, so it can read a file that a hold or the probe has open, provided that the
  // other handle shares reading. A file that cannot be opened gives "(none)", which differs from
  // the empty string of an empty file. At most 256 bytes are read, enough for the short texts used
  // here.
  std::string Contents(const char* name) const {
    HANDLE file = CreateFileA(Path(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(none)";
    char buffer[256];
    DWORD read = 0;
    ReadFile(file, buffer, sizeof buffer, &read, nullptr);
    CloseHandle(file);
    return std::string(buffer, read);
  }

  Probe probe_;
  std::vector<std::unique_ptr<ImportPatch>> patches_;
  std::string dir_;
};

// The error means something only when ok is false; after a success it may still be the marker that
// Attempt put there.
struct Outcome {
  BOOL ok;
  DWORD error;
};

Outcome Attempt(const std::function<BOOL()>& call) {
  // Sets a marker first, so that a call which fails without setting an error shows up as
  // 0xdeadbeef and not as a plausible code left by an earlier call.
  SetLastError(0xdeadbeef);
  const BOOL ok = call();
  return {ok, GetLastError()};
}

TEST_F(FileShim, ImportTablesNameWhatTheDllImports) {
  // The DLL name is in capitals here and in lower case elsewhere, so the lookup has to ignore
  // case.
  const std::vector<std::string> names = ImportedFunctions(probe_.module, "KERNEL32.DLL");
  EXPECT_NE(std::find(names.begin(), names.end(), "CreateFileW"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "ReplaceFileA"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "CreateFileMappingW"), names.end());
  // Apply returns null when there is no slot to patch: here the probe does not import the
  // function, and in the next line the function is right but the DLL is not the one it comes from.
  // The null replacement is therefore never put in.
  EXPECT_EQ(ImportPatch::Apply(probe_.module, "kernel32.dll", "CreateFileMappingW", nullptr), nullptr);
  EXPECT_EQ(ImportPatch::Apply(probe_.module, "user32.dll", "CreateFileW", nullptr), nullptr);
}

WORD WINAPI InTheYear2040Unused() { return 0; }
void WINAPI LocalTimeIn2040(LPSYSTEMTIME time) {
  GetLocalTime(time);  // the simulator's own import: not patched
  time->wYear = 2040;
}

TEST_F(FileShim, APatchReachesOnlyThePatchedModuleAndUndoesItself) {
  const WORD year = probe_.year();
  const void* original = nullptr;
  {
    // The patch lives only in this inner scope. While it does, the probe sees 2040 and the test's
    // own GetLocalTime still gives the real year; its destructor then puts the old address back,
    // which the year read after the scope confirms.
    auto patch = ImportPatch::Apply(probe_.module, "kernel32.dll", "GetLocalTime", Address(&LocalTimeIn2040));
    ASSERT_NE(patch, nullptr);
    original = patch->Original();
    EXPECT_EQ(probe_.year(), 2040);
    SYSTEMTIME own;
    GetLocalTime(&own);
    EXPECT_EQ(own.wYear, year);
  }
  EXPECT_EQ(probe_.year(), year);
  EXPECT_NE(original, nullptr);
  (void)InTheYear2040Unused;
}

TEST_F(FileShim, ReplaceIsRefusedWhileAnyHandleHoldsTheTarget) {
  Make("a.txt", "old");
  // A scanner's hold with every share right still blocks the replace, on Windows.
  const int hold = file_shim::HoldFile(Path("a.txt"), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, -1);
  ASSERT_NE(hold, 0);
  struct Case {
    const char* what;
    std::function<BOOL()> replace;
  };
  // The replacements are kept as callables so that the same four run twice, first while the hold
  // is open and then after its release. That shows the hold is what refuses them, and not
  // something about the paths or flags.
  const std::vector<Case> cases = {
      {"MoveFileExW", [&] { return probe_.moveW(WPath("b.txt").c_str(), WPath("a.txt").c_str(), MOVEFILE_REPLACE_EXISTING); }},
      {"MoveFileExA", [&] { return probe_.moveA(Path("b.txt").c_str(), Path("a.txt").c_str(), MOVEFILE_REPLACE_EXISTING); }},
      {"ReplaceFileW", [&] { return probe_.replaceW(WPath("a.txt").c_str(), WPath("b.txt").c_str()); }},
      {"ReplaceFileA", [&] { return probe_.replaceA(Path("a.txt").c_str(), Path("b.txt").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh source, because a replace that succeeds moves b.txt away and would
    // leave the next case nothing to move.
    Make("b.txt", "new");
    const Outcome outcome = Attempt(c.replace);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Contents("a.txt"), "old");
  }
  file_shim::ReleaseHold(hold);
  EXPECT_EQ(file_shim::HoldCount(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make("b.txt", "new");
    EXPECT_TRUE(c.replace());
    EXPECT_EQ(Contents("a.txt"), "new");
    // Puts the old text back, so the next case cannot pass on what this one wrote.
    Make("a.txt", "old");
  }
}

// Deleted while a scanner holds it with every share right, a file keeps its
// name until the scanner lets go, and meanwhile nothing may open, replace,
// rename or delete it; then the name is free.
TEST_F(FileShim, AFileDeletedWhileHeldKeepsItsNameButCannotBeOpenedUntilLetGo) {
  Make("a.txt", "old");
  const int hold = file_shim::HoldFile(Path("a.txt"), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, -1);
  ASSERT_NE(hold, 0);
  // The delete itself succeeds because the hold shares deleting; the file is only marked, and it
  // goes when its last handle closes.
  ASSERT_TRUE(probe_.deleteW(WPath("a.txt").c_str()));
  Make("b.txt", "new");
  struct Case {
    const char* what;
    std::function<BOOL()> call;
  };
  // A refused call changes nothing, so all five cases can run on the same marked file without
  // making it again. Each has to fail with access denied, and not with the sharing violation that
  // an ordinary conflict between open handles gives.
  const std::vector<Case> cases = {
      {"open", [&] {
         HANDLE h = probe_.createW(WPath("a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
         if (h == INVALID_HANDLE_VALUE) return FALSE;
         probe_.close(h);
         return TRUE;
       }},
      {"create anew", [&] {
         HANDLE h = probe_.createW(WPath("a.txt").c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
         if (h == INVALID_HANDLE_VALUE) return FALSE;
         probe_.close(h);
         return TRUE;
       }},
      {"replace", [&] { return probe_.moveW(WPath("b.txt").c_str(), WPath("a.txt").c_str(), MOVEFILE_REPLACE_EXISTING); }},
      {"rename", [&] { return probe_.moveW(WPath("a.txt").c_str(), WPath("c.txt").c_str(), 0); }},
      {"delete again", [&] { return probe_.deleteW(WPath("a.txt").c_str()); }},
  };
  // The name stays while the hold does, as on Windows before POSIX deletes (and under Wine).
  ASSERT_NE(GetFileAttributesW(WPath("a.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = Attempt(c.call);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  file_shim::ReleaseHold(hold);
  EXPECT_EQ(GetFileAttributesW(WPath("a.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  // CREATE_NEW fails if the name exists in any form, so this open succeeds only when the old file
  // is really gone; CREATE_ALWAYS would prove less.
  HANDLE fresh = probe_.createW(WPath("a.txt").c_str(), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  EXPECT_NE(fresh, INVALID_HANDLE_VALUE) << "the name is free once the holder lets go";
  if (fresh != INVALID_HANDLE_VALUE) probe_.close(fresh);
}

TEST_F(FileShim, ReplaceIsRefusedWhileTheDllItselfHoldsTheTarget) {
  Make("a.txt", "old");
  Make("b.txt", "new");
  // The handle shares reading, writing and deleting, so share modes alone would let the replace
  // through and the refusal has to come from the rule about open handles.
  HANDLE own = probe_.createW(WPath("a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(own, INVALID_HANDLE_VALUE);
  const Outcome refused =
      Attempt([&] { return probe_.moveW(WPath("b.txt").c_str(), WPath("a.txt").c_str(), MOVEFILE_REPLACE_EXISTING); });
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The same through a rename by handle.
  HANDLE source = probe_.createW(WPath("b.txt").c_str(), DELETE | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(source, INVALID_HANDLE_VALUE);
  // A rename by handle needs DELETE access on the source, which is why source was opened with it.
  // The target is still held by own, so this way round is refused as well.
  const Outcome byHandle = Attempt([&] { return probe_.renameByHandle(source, WPath("a.txt").c_str()); });
  EXPECT_FALSE(byHandle.ok);
  EXPECT_EQ(byHandle.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  probe_.close(source);
  // own is the handle on the target; until it closes, the move below would be refused again.
  probe_.close(own);
  EXPECT_TRUE(probe_.moveW(WPath("b.txt").c_str(), WPath("a.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Contents("a.txt"), "new");
}

TEST_F(FileShim, ReadOnlyFilesRefuseWritesDeletesAndReplaces) {
  struct Case {
    const char* what;
    std::function<BOOL()> call;
  };
  // The CREATE_ALWAYS case asks only for reading and names the read-only attribute itself, so it
  // is refused for overwriting the file and not for write access or missing attributes. The two
  // profile cases check functions that take a path and never show the caller a handle.
  const std::vector<Case> cases = {
      {"CreateFileW for writing",
       [&] { return probe_.createW(WPath("a.txt").c_str(), GENERIC_WRITE, 0, OPEN_EXISTING, 0) != INVALID_HANDLE_VALUE; }},
      {"CreateFileA CREATE_ALWAYS",
       [&] { return probe_.createA(Path("a.txt").c_str(), GENERIC_READ, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY) != INVALID_HANDLE_VALUE; }},
      {"DeleteFileW", [&] { return probe_.deleteW(WPath("a.txt").c_str()); }},
      {"DeleteFileA", [&] { return probe_.deleteA(Path("a.txt").c_str()); }},
      {"MoveFileExW onto it",
       [&] { return probe_.moveW(WPath("b.txt").c_str(), WPath("a.txt").c_str(), MOVEFILE_REPLACE_EXISTING); }},
      {"ReplaceFileW of it", [&] { return probe_.replaceW(WPath("a.txt").c_str(), WPath("b.txt").c_str()); }},
      {"CopyFileW onto it", [&] { return probe_.copyW(WPath("b.txt").c_str(), WPath("a.txt").c_str()); }},
      {"WritePrivateProfileStringW",
       [&] { return probe_.writeProfileW(L"s", L"k", L"v", WPath("a.txt").c_str()); }},
      {"WritePrivateProfileStringA", [&] { return probe_.writeProfileA("s", "k", "v", Path("a.txt").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is valid profile text, so a profile write that got through would change k and show
    // in the comparison below.
    Make("a.txt", "[s]\r\nk=old\r\n", FILE_ATTRIBUTE_READONLY);
    Make("b.txt", "new");
    const Outcome outcome = Attempt(c.call);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Contents("a.txt"), "[s]\r\nk=old\r\n");
  }
  // Reading stays allowed.
  HANDLE reader = probe_.createW(WPath("a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  probe_.close(reader);
}

TEST_F(FileShim, HiddenAndSystemFilesAreOverwrittenOnlyWithTheirAttributes) {
  // A create that overwrites needs each hidden or system bit of the existing file among the
  // attributes asked for. A file that is both hidden and system, asked for as hidden only, lacks
  // the system bit and is refused. Dispositions that merely open the file are not held to this, so
  // OPEN_EXISTING and OPEN_ALWAYS succeed with normal attributes.
  struct Case {
    DWORD existing;
    DWORD disposition;
    DWORD asked;
    bool opens;
  };
  const Case cases[] = {
      {FILE_ATTRIBUTE_HIDDEN, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, false},
      {FILE_ATTRIBUTE_HIDDEN, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, false},
      {FILE_ATTRIBUTE_HIDDEN, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, true},
      {FILE_ATTRIBUTE_HIDDEN, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, true},
      {FILE_ATTRIBUTE_HIDDEN, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, true},
      {FILE_ATTRIBUTE_SYSTEM, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, false},
      {FILE_ATTRIBUTE_SYSTEM, CREATE_ALWAYS, FILE_ATTRIBUTE_SYSTEM, true},
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, false},
      {FILE_ATTRIBUTE_NORMAL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "existing " << c.existing << " disposition " << c.disposition << " asked "
                                    << c.asked);
    Make("a.txt", "old", c.existing);
    for (bool wide : {true, false}) {
      SetLastError(0xdeadbeef);
      HANDLE file = wide ? probe_.createW(WPath("a.txt").c_str(), GENERIC_WRITE, 0, c.disposition, c.asked)
                         : probe_.createA(Path("a.txt").c_str(), GENERIC_WRITE, 0, c.disposition, c.asked);
      // Read at once, before the checks below can make calls of their own that change it.
      const DWORD error = GetLastError();
      EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << (wide ? "W" : "A");
      if (file != INVALID_HANDLE_VALUE) {
        probe_.close(file);
        // A successful CREATE_ALWAYS empties the file and may change its attributes, so it is made
        // again for the A form. After a refusal it is unchanged and can be used as it is.
        Make("a.txt", "old", c.existing);
      } else {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(Contents("a.txt"), "old");
      }
    }
  }
}

TEST_F(FileShim, WithTheRulesOffWineDecides) {
  // Only the rules stop; the patches stay in, so the probe's calls still pass through the wrappers
  // on their way to Wine.
  file_shim::SetWindowsRules(false);
  struct Case {
    const char* what;
    DWORD attributes;
    std::function<BOOL()> call;
  };
  // Wine run as root lets these through where Windows would not.
  const std::vector<Case> cases = {
      {"CREATE_ALWAYS on a hidden file", FILE_ATTRIBUTE_HIDDEN,
       [&] {
         HANDLE file = probe_.createW(WPath("a.txt").c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
         if (file == INVALID_HANDLE_VALUE) return FALSE;
         probe_.close(file);
         return TRUE;
       }},
      {"WritePrivateProfileStringW into a read-only file", FILE_ATTRIBUTE_READONLY,
       [&] { return probe_.writeProfileW(L"s", L"k", L"v", WPath("a.txt").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make("a.txt", "old", c.attributes);
    const Outcome outcome = Attempt(c.call);
    EXPECT_TRUE(outcome.ok) << outcome.error;
  }
}

TEST_F(FileShim, HoldsKeepTheirShareModeAndTime) {
  Make("a.txt", "old");
  // Share mode 0: Wine itself refuses a second open.
  const int exclusive = file_shim::HoldFile(Path("a.txt"), 0, -1);
  ASSERT_NE(exclusive, 0);
  SetLastError(0);
  EXPECT_EQ(probe_.createW(WPath("a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  // A sharing violation shows that the share mode refused the open; the wrappers' own rules answer
  // with access denied.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(file_shim::HoldCount(), 1);
  file_shim::ReleaseAllHolds();
  EXPECT_EQ(file_shim::HoldCount(), 0);
  // A hold whose time is up is closed before the next call looks.
  ASSERT_NE(file_shim::HoldFile(Path("a.txt"), 0, 0), 0);
  // The hold just made has share mode 0 and a time of 0 milliseconds, so it is due at once. If it
  // were still open, this open would fail like the one above.
  HANDLE file = probe_.createW(WPath("a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  probe_.close(file);
  EXPECT_EQ(file_shim::HoldCount(), 0);
  // 0 is the only sign of failure, so a real hold never has the number 0.
  EXPECT_EQ(file_shim::HoldFile(Path("missing.txt"), 0, -1), 0);
}

TEST_F(FileShim, CountsFileCallsPerFunction) {
  HANDLE event = probe_.createEvent();
  probe_.close(event);  // not a file: not counted
  HANDLE file = probe_.createW(WPath("a.txt").c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
  DWORD written = 0;
  probe_.write(file, "abc", 3, &written);
  probe_.write(file, "def", 3, &written);
  probe_.close(file);
  file = probe_.createA(Path("a.txt").c_str(), GENERIC_READ, 0, OPEN_EXISTING, 0);
  probe_.close(file);
  const std::map<std::string, unsigned> counts = file_shim::Counts();
  // The event adds nothing, neither its creation nor its closing. The rest is two creates, two
  // writes and two closes of a file, which makes the total of 6 below.
  const std::map<std::string, unsigned> expected = {
      {"CreateFileW", 1}, {"CreateFileA", 1}, {"WriteFile", 2}, {"CloseHandle", 2}};
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(file_shim::TotalCount(), 6u);
  const std::vector<std::string> order = {"CreateFileW", "WriteFile", "WriteFile", "CloseHandle", "CreateFileA", "CloseHandle"};
  EXPECT_EQ(file_shim::CallLog(), order);
  file_shim::ResetCounts();
  EXPECT_EQ(file_shim::TotalCount(), 0u);
}

TEST_F(FileShim, FaultsHitTheChosenCallWithTheChosenError) {
  // The call number counts matching calls only, while failingCall is a position among all six.
  // "CreateFile" with call 2 passes over the W create at position 1 and hits the A create at
  // position 4. "CreateFileW" with call 2 never fires, as there is only one such call. An empty
  // name with call 5 counts create, write, write, create and read, leaving out the close in
  // between, and so hits position 5.
  struct Case {
    file_shim::Fault fault;
    int failingCall;  // which of the six calls below fails, 0 for none
  };
  // The calls: CreateFileW, WriteFile, WriteFile, CreateFileA (after the close), ReadFile, DeleteFileW.
  const Case cases[] = {
      {{"WriteFile", 2, 1, file_shim::FaultKind::Error, ERROR_DISK_FULL}, 3},
      {{"CreateFile", 2, 1, file_shim::FaultKind::Error, ERROR_SHARING_VIOLATION}, 4},  // both forms count
      {{"CreateFileW", 2, 1, file_shim::FaultKind::Error, ERROR_SHARING_VIOLATION}, 0},
      {{"", 5, 1, file_shim::FaultKind::Error, ERROR_LOCK_VIOLATION}, 5},  // CloseHandle is not among "any"
      {{"", 1, 1, file_shim::FaultKind::Error, ERROR_ACCESS_DENIED}, 1},
      {{"DeleteFile", 1, 1, file_shim::FaultKind::Error, ERROR_ACCESS_DENIED}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fault on '" << c.fault.function << "' call " << c.fault.call);
    Make("a.txt", "");
    // A fault that never fired, like the one on a second CreateFileW, would otherwise stay armed
    // for the next case. This also sets FaultsFired back to 0 for the check at the end.
    file_shim::ClearFaults();
    file_shim::ScheduleFault(c.fault);
    std::vector<Outcome> outcomes;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD count = 0;
    char buffer[8];
    outcomes.push_back(Attempt([&] {
      file = probe_.createW(WPath("a.txt").c_str(), GENERIC_WRITE, 0, OPEN_EXISTING, 0);
      return file != INVALID_HANDLE_VALUE;
    }));
    outcomes.push_back(Attempt([&] { return probe_.write(file, "ab", 2, &count); }));
    outcomes.push_back(Attempt([&] { return probe_.write(file, "cd", 2, &count); }));
    // After a failed create there is no handle to close. The later steps still run, because Make
    // has put a.txt on disk whether or not the first create worked.
    if (file != INVALID_HANDLE_VALUE) probe_.close(file);
    outcomes.push_back(Attempt([&] {
      file = probe_.createA(Path("a.txt").c_str(), GENERIC_READ, 0, OPEN_EXISTING, 0);
      return file != INVALID_HANDLE_VALUE;
    }));
    outcomes.push_back(Attempt([&] { return probe_.read(file, buffer, sizeof buffer, &count); }));
    if (file != INVALID_HANDLE_VALUE) probe_.close(file);
    outcomes.push_back(Attempt([&] { return probe_.deleteW(WPath("a.txt").c_str()); }));
    for (int i = 0; i < static_cast<int>(outcomes.size()); ++i) {
      if (i + 1 == c.failingCall) {
        EXPECT_FALSE(outcomes[i].ok) << "call " << i + 1;
        EXPECT_EQ(outcomes[i].error, c.fault.error) << "call " << i + 1;
      } else if (!((c.failingCall == 1 && (i == 1 || i == 2)) || (c.failingCall == 4 && i == 4))) {
        // (With a create failing, the calls on its handle fail on their own.)
        EXPECT_TRUE(outcomes[i].ok) << "call " << i + 1 << " error " << outcomes[i].error;
      }
    }
    // Only the injected failure counts as fired, not the failures that follow from it, so the
    // number is never above 1 here.
    EXPECT_EQ(file_shim::FaultsFired(), c.failingCall ? 1u : 0u);
  }
}

TEST_F(FileShim, AFaultMayLastForSeveralCalls) {
  // Call 2 with times 2 covers the second and third reads, so the first and fourth still find the
  // stored value. The name has no W ending and matches the W form that the probe calls. Make runs
  // after this but does not go through the wrappers, so it uses up no call.
  file_shim::ScheduleFault({"GetPrivateProfileString", 2, 2, file_shim::FaultKind::Error, ERROR_SHARING_VIOLATION});
  Make("c.ini", "[s]\r\nk=stored\r\n");
  std::vector<std::wstring> values;
  for (int i = 0; i < 4; ++i) {
    // A new zeroed buffer for each read keeps one read's text from passing for the next one's.
    wchar_t buffer[32] = {};
    probe_.readProfileW(L"s", L"k", L"default", buffer, 32, WPath("c.ini").c_str());
    values.emplace_back(buffer);
  }
  // A profile read that fails gives the default, as one that cannot open its file does.
  const std::vector<std::wstring> expected = {L"stored", L"default", L"default", L"stored"};
  EXPECT_EQ(values, expected);
}

TEST_F(FileShim, AShortWriteWritesHalf) {
  // The second round has error 0, where the write reports success and only the written count tells
  // the caller that bytes are missing.
  for (DWORD error : {static_cast<DWORD>(ERROR_DISK_FULL), static_cast<DWORD>(0)}) {
    SCOPED_TRACE(error);
    file_shim::ClearFaults();
    file_shim::ScheduleFault({"WriteFile", 1, 1, file_shim::FaultKind::ShortWrite, error});
    // CREATE_ALWAYS empties the file, so the second round is not judged by the bytes of the first.
    HANDLE file = probe_.createW(WPath("a.txt").c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Starts at a number that no outcome gives, so the 4 below must have been stored by the call:
    // half of the 8 bytes, even when the call fails.
    DWORD written = 99;
    const Outcome outcome = Attempt([&] { return probe_.write(file, "abcdefgh", 8, &written); });
    probe_.close(file);
    EXPECT_EQ(outcome.ok != FALSE, error == 0);
    if (error) {
      EXPECT_EQ(outcome.error, error);
    }
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(Contents("a.txt"), "abcd");
  }
}

TEST_F(FileShim, ACrashPointEndsTheProcessBeforeOrAfterTheCall) {
  Make("a.txt", "old");
  Make("b.txt", "new");
  // On Windows a death test starts this test again in a child process, which runs SetUp and both
  // Make calls anew before the block. The fault and the crash stay in the child, while the files
  // are shared on disk, so the parent can look at what the child left. If the process survives the
  // move, exit code 0 fails the expectation.
  EXPECT_EXIT(
      {
        file_shim::ScheduleFault({"MoveFileEx", 1, 1, file_shim::FaultKind::Crash, 0});
        probe_.moveW(WPath("b.txt").c_str(), WPath("a.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
        std::exit(0);
      },
      ::testing::ExitedWithCode(static_cast<int>(file_shim::kCrashExitCode)), "");
  EXPECT_EQ(Contents("a.txt"), "old");
  EXPECT_EXIT(
      {
        file_shim::ScheduleFault({"MoveFileEx", 1, 1, file_shim::FaultKind::CrashAfter, 0});
        probe_.moveW(WPath("b.txt").c_str(), WPath("a.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
        std::exit(0);
      },
      ::testing::ExitedWithCode(static_cast<int>(file_shim::kCrashExitCode)), "");
  // The move was finished before the child ended, so its result stays on disk; with the crash
  // before the call, above, the old text was still there.
  EXPECT_EQ(Contents("a.txt"), "new");
}

TEST_F(FileShim, CoversBothFormsOfEveryFileFunction) {
  const std::vector<std::string>& covered = file_shim::CoveredFunctions();
  // A list of names that must be present, not the whole set: further covered functions do not fail
  // the test. On a failure the missing name is printed.
  for (const char* name :
       {"CreateFileA", "CreateFileW", "MoveFileExA", "MoveFileExW", "ReplaceFileA", "ReplaceFileW", "DeleteFileA",
        "DeleteFileW", "CopyFileA", "CopyFileW", "GetFileAttributesExW", "SetFileAttributesW", "CreateDirectoryW",
        "FindFirstChangeNotificationW", "GetPrivateProfileStringW", "WritePrivateProfileStringW",
        "GetFileInformationByHandleEx", "SetFileInformationByHandle", "SetFilePointerEx", "SetEndOfFile",
        "FlushFileBuffers", "CloseHandle"}) {
    EXPECT_NE(std::find(covered.begin(), covered.end(), name), covered.end()) << name;
  }
}

}  // namespace

// The simulator puts the wrappers into the plugin it loads, and asked-for replacements on top.
namespace {

// Called through the import slot of GetCurrentThreadId, so it must keep that function's signature
// and calling convention. The fixed number does not depend on the thread.
DWORD WINAPI NoThreadId() { return 4242; }

TEST(HostSimulatorImports, ReplacementsFollowEveryLoadAndLeaveWithUnload) {
  HostSimulator sim;
  const void* original = nullptr;
  // Asked for before any module is loaded, so it can only be noted here and applied by Load. The
  // original address is stored through the pointer by the time Load returns, so the variable has
  // to live until then.
  EXPECT_TRUE(sim.ReplaceImport("kernel32.dll", "GetCurrentThreadId", Address(&NoThreadId), &original));
  ASSERT_TRUE(sim.Load("FakePlugin.dll"));
  ASSERT_NE(original, nullptr);
  HMODULE module = static_cast<HMODULE>(sim.PluginModule());
  const std::vector<std::string> imported = ImportedFunctions(module, "kernel32.dll");
  // If the plugin did not import this function there would be no slot to patch, and the checks
  // below would have nothing to look at.
  ASSERT_NE(std::find(imported.begin(), imported.end(), "GetCurrentThreadId"), imported.end());
  // Another patch on the same function finds the first one's replacement as its original.
  auto probe = ImportPatch::Apply(module, "kernel32.dll", "GetCurrentThreadId", Address(&NoThreadId));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->Original(), Address(&NoThreadId));
  // Patches come off in the reverse of the order they went on, so that each puts back the address
  // it found. This one has to go before the simulator removes the replacement underneath it.
  probe.reset();
  sim.RemoveImportReplacements();
  probe = ImportPatch::Apply(module, "kernel32.dll", "GetCurrentThreadId", Address(&NoThreadId));
  ASSERT_NE(probe, nullptr);
  // With the simulator's replacement removed, a new patch finds the address the slot held at
  // first, which shows that the slot was restored.
  EXPECT_EQ(probe->Original(), original);
  // The patch must be undone while the module is still loaded, so it goes before Unload.
  probe.reset();
  sim.Unload();
}

}  // namespace

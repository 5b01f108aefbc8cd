// The version resource of Lumaret.dll, read the way Windows reads it for the
// file's Properties > Details: the version the host is given, the plugin's own
// description, in a string table for Chinese (Simplified) and Unicode.
#include <windows.h>
#include <winver.h>

#include <cstring>
#include <string>
#include <vector>

#include "PluginFixture.h"

namespace e2e {
namespace {

// Compares the version resource of the DLL file on disk with what the loaded plugin tells its
// host. The fixture first loads and initialises the plugin and keeps its version and description,
// which are GBK text. Each test then opens a VersionBlock on a file and queries it by path;
// resource strings are UTF-16, so Widen converts the plugin's texts before they are compared. This
// template turns looked-up addresses into typed function pointers by copying their bits, and a
// null address stays null, which the VersionBlock constructor relies on.
template <typename F>
F ProcAs(FARPROC proc) {
  static_assert(sizeof(F) == sizeof(FARPROC), "function pointers differ in size");
  F f;
  std::memcpy(&f, &proc, sizeof f);
  return f;
}

std::wstring Widen(const std::string& gbk) {
  // MultiByteToWideChar treats a source length of 0 as an error, so empty text is answered here.
  if (gbk.empty()) return {};
  // The first call only measures, the second converts. The explicit source length keeps a
  // terminator out of the count: the 30-byte description gives 15. Invalid GBK gives 0 and thus an
  // empty result, which then fails the comparison instead of passing with replacement characters.
  const int length = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), static_cast<int>(gbk.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), static_cast<int>(gbk.size()), &wide[0], length);
  return wide;
}

// The test executable's folder, where the build copies Lumaret.dll.
std::wstring BesideExecutable(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  // The + 1 keeps the backslash. The name may itself hold a subfolder, as
  // "short-waits\\Lumaret.dll" does.
  return folder.substr(0, folder.find_last_of(L'\\') + 1) + name;
}

// The version block of a file, through version.dll's readers (loaded here, so
// that the test executables need no extra import library).
class VersionBlock {
public:
  // Every failure on the way leaves block_ empty, and that is what Found() reports; nothing is
  // thrown. A filled block_ therefore implies that query_ is set.
  explicit VersionBlock(const std::wstring& file) : library_(LoadLibraryW(L"version.dll")) {
    if (!library_) return;
    // decltype uses only the function's type, so naming it here creates no link-time reference to
    // version.dll.
    const auto size = ProcAs<decltype(&::GetFileVersionInfoSizeW)>(GetProcAddress(library_, "GetFileVersionInfoSizeW"));
    const auto read = ProcAs<decltype(&::GetFileVersionInfoW)>(GetProcAddress(library_, "GetFileVersionInfoW"));
    query_ = ProcAs<decltype(&::VerQueryValueW)>(GetProcAddress(library_, "VerQueryValueW"));
    if (!size || !read || !query_) return;
    DWORD ignored = 0;
    const DWORD bytes = size(file.c_str(), &ignored);
    if (bytes == 0) return;
    block_.resize(bytes);
    // A failed read must empty the block again, or its zero bytes would count as found.
    if (!read(file.c_str(), 0, bytes, block_.data())) block_.clear();
  }
  ~VersionBlock() {
    if (library_) FreeLibrary(library_);
  }
  // A copy would free the same library handle a second time.
  VersionBlock(const VersionBlock&) = delete;
  VersionBlock& operator=(const VersionBlock&) = delete;

  bool Found() const { return !block_.empty(); }

  // A value of the block by its path, e.g. L"\\VarFileInfo\\Translation".
  bool Query(const wchar_t* path, const void** value, UINT* bytes) const {
    // The outputs are written only on success. The returned pointer leads into block_, so it is
    // valid only while this object lives. The length is in bytes for the root and the translation
    // table, but in characters for strings.
    void* found = nullptr;
    UINT length = 0;
    if (block_.empty() || !query_(block_.data(), path, &found, &length)) return false;
    *value = found;
    *bytes = length;
    return true;
  }

  // Stays all zero when the block is missing or too short, which the signature check in the test
  // then catches.
  VS_FIXEDFILEINFO Fixed() const {
    VS_FIXEDFILEINFO fixed{};
    const void* value = nullptr;
    UINT bytes = 0;
    if (Query(L"\\", &value, &bytes) && bytes >= sizeof fixed) std::memcpy(&fixed, value, sizeof fixed);
    return fixed;
  }

  // A string of the Chinese (Simplified), Unicode table; "<missing>" if absent.
  std::wstring String(const wchar_t* name) const {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\080404B0\\") + name;
    const void* value = nullptr;
    UINT chars = 0;
    // A marker instead of an empty text, so that an absent string can't match an empty
    // expectation.
    if (!Query(path.c_str(), &value, &chars)) return L"<missing>";
    // The reported length can include the terminating zero, which would make an otherwise equal
    // text differ; trailing zeros are stripped for that reason.
    std::wstring text(static_cast<const wchar_t*>(value), chars);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
  }

private:
  HMODULE library_;
  decltype(&::VerQueryValueW) query_ = nullptr;
  std::vector<unsigned char> block_;
};

// "1.0.6" from 1,0,6,0; a fourth part only when it is not zero.
std::wstring VersionNumbers(DWORD high, DWORD low) {
  // Each DWORD packs two parts, the earlier one in its high word. For 1.1.0 the high DWORD is
  // 0x00010001 and the low one 0, so the zero fourth part is left off and the text equals the
  // plugin's own.
  std::wstring text = std::to_wstring(HIWORD(high)) + L"." + std::to_wstring(LOWORD(high)) + L"." +
                      std::to_wstring(HIWORD(low));
  if (LOWORD(low) != 0) text += L"." + std::to_wstring(LOWORD(low));
  return text;
}

class VersionResource : public ::testing::Test {
protected:
  void SetUp() override {
    WipeDataFolder();
    host = std::make_unique<HostSimulator>();
    ASSERT_TRUE(host->Load("Lumaret.dll"));
    // Init has to succeed first, since the description is read from the buffer it fills.
    ASSERT_EQ(host->Init(), 1);
    version = host->GetPluginVersion();
    description = host->PluginDescriptionFromInit();
    // An empty version could match an empty resource string, so it is ruled out before any test
    // compares.
    ASSERT_FALSE(version.empty());
  }
  void TearDown() override {
    host->Uninit();
    host->Unload();
  }
  std::unique_ptr<HostSimulator> host;
  std::string version, description;
};

TEST_F(VersionResource, FileAndProductVersionAreTheVersionTheHostIsGiven) {
  const VersionBlock block(BesideExecutable(L"Lumaret.dll"));
  ASSERT_TRUE(block.Found());
  EXPECT_EQ(block.String(L"FileVersion"), Widen(version));
  EXPECT_EQ(block.String(L"ProductVersion"), Widen(version));
  const VS_FIXEDFILEINFO fixed = block.Fixed();
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(VersionNumbers(fixed.dwFileVersionMS, fixed.dwFileVersionLS), Widen(version));
  EXPECT_EQ(VersionNumbers(fixed.dwProductVersionMS, fixed.dwProductVersionLS), Widen(version));
  EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_DLL));
  // Only flag bits that the mask marks as valid are looked at.
  EXPECT_EQ(fixed.dwFileFlags & fixed.dwFileFlagsMask, 0u);  // neither debug nor pre-release
}

TEST_F(VersionResource, DescriptionIsThePluginsOwnInChineseSimplifiedUnicode) {
  const VersionBlock block(BesideExecutable(L"Lumaret.dll"));
  ASSERT_TRUE(block.Found());
  const void* value = nullptr;
  UINT bytes = 0;
  ASSERT_TRUE(block.Query(L"\\VarFileInfo\\Translation", &value, &bytes));
  // One language and code page pair is two WORDs; a second translation would make the value longer
  // and fail here.
  ASSERT_EQ(bytes, 4u);
  WORD translation[2];
  std::memcpy(translation, value, sizeof translation);
  EXPECT_EQ(translation[0], 0x0804);  // Chinese (Simplified, PRC)
  EXPECT_EQ(translation[1], 0x04B0);  // Unicode (1200)

  EXPECT_EQ(block.String(L"FileDescription"), L"接收群聊及好友消息并转发到主人");
  // Together with the line above, this ties the resource, the literal and the text given to the
  // host to each other, so a change to the description must be made in all of them.
  EXPECT_EQ(block.String(L"FileDescription"), Widen(description));
  EXPECT_EQ(block.String(L"ProductName"), L"Lumaret");
  EXPECT_EQ(block.String(L"OriginalFilename"), L"Lumaret.dll");
}

TEST_F(VersionResource, CompanyAndCopyrightAreTheLicensesOwners) {
  const VersionBlock block(BesideExecutable(L"Lumaret.dll"));
  ASSERT_TRUE(block.Found());
  EXPECT_EQ(block.String(L"CompanyName"), L"Lumaret");
  // The whole text is compared, year included, here and for the short-waits build, so both
  // expectations have to follow a change in the resource.
  EXPECT_EQ(block.String(L"LegalCopyright"), L"Copyright (c) 2026 The Lumaret developers");
}

TEST_F(VersionResource, TheBuildWithShortWaitsCarriesTheSameVersion) {
  // This DLL is only read as a file. The version and description it is held against come from the
  // normal build, which the fixture has loaded.
  const VersionBlock block(BesideExecutable(L"short-waits\\Lumaret.dll"));
  ASSERT_TRUE(block.Found());
  EXPECT_EQ(block.String(L"FileVersion"), Widen(version));
  EXPECT_EQ(block.String(L"FileDescription"), Widen(description));
  EXPECT_EQ(block.String(L"LegalCopyright"), L"Copyright (c) 2026 The Lumaret developers");
}

}  // namespace
}  // namespace e2e

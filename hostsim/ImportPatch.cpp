// Import table patching: the PE import descriptors of a loaded module, their
// name tables (or, for a module linked without them, the addresses the loader
// wrote), and the address table entries they describe.
#include "ImportPatch.h"

#include <cstdint>
#include <cstring>
#include <functional>

namespace {

bool SameNameIgnoringCase(const char* a, const std::string& b) {
  return lstrcmpiA(a, b.c_str()) == 0;
}

const IMAGE_NT_HEADERS* HeadersOf(HMODULE module) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (module == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

// Calls visit(name or nullptr for an ordinal, address table entry) for every
// import of module from dll.
void ForEachImport(HMODULE module, const std::string& dll,
                   const std::function<void(const char* name, void** slot)>& visit) {
  const IMAGE_NT_HEADERS* nt = HeadersOf(module);
  if (nt == nullptr) return;
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0 || directory.Size == 0) return;
  auto* base = reinterpret_cast<unsigned char*>(module);
  for (auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       descriptor->Name != 0; ++descriptor) {
    if (!SameNameIgnoringCase(reinterpret_cast<const char*>(base + descriptor->Name), dll)) continue;
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
    // Without a name table the loader's addresses are all there is to go by.
    const IMAGE_THUNK_DATA* names =
        descriptor->OriginalFirstThunk != 0
            ? reinterpret_cast<const IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk)
            : nullptr;
    for (std::size_t i = 0; slots[i].u1.Function != 0; ++i) {
      const char* name = nullptr;
      if (names != nullptr && !IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) {
        name = reinterpret_cast<const char*>(
            reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData)->Name);
      }
      visit(name, reinterpret_cast<void**>(&slots[i].u1.Function));
    }
  }
}

void WriteSlot(void** slot, const void* value) {
  DWORD old = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return;
  *slot = const_cast<void*>(value);
  VirtualProtect(slot, sizeof *slot, old, &old);
  FlushInstructionCache(GetCurrentProcess(), slot, sizeof *slot);
}

}  // namespace

std::unique_ptr<ImportPatch> ImportPatch::Apply(HMODULE module, const std::string& dll, const std::string& function,
                                                const void* replacement) {
  // For a module without a name table: the address the loader would have bound.
  const void* exported = nullptr;
  if (HMODULE target = GetModuleHandleA(dll.c_str())) {
    FARPROC proc = GetProcAddress(target, function.c_str());
    std::memcpy(&exported, &proc, sizeof exported);
  }
  std::unique_ptr<ImportPatch> patch(new ImportPatch);
  ForEachImport(module, dll, [&](const char* name, void** slot) {
    const bool matches = name != nullptr ? std::strcmp(name, function.c_str()) == 0
                                         : exported != nullptr && *slot == exported;
    if (!matches) return;
    if (patch->slots_.empty()) patch->original_ = *slot;
    patch->slots_.push_back(slot);
  });
  if (patch->slots_.empty()) return nullptr;
  patch->replacement_ = replacement;
  patch->function_ = function;
  for (void** slot : patch->slots_) WriteSlot(slot, replacement);
  return patch;
}

ImportPatch::~ImportPatch() {
  // A patch stacked on top of this one later keeps its entries until it goes itself.
  for (void** slot : slots_) {
    if (*slot == replacement_) WriteSlot(slot, original_);
  }
}

std::vector<std::string> ImportedFunctions(HMODULE module, const std::string& dll) {
  std::vector<std::string> names;
  ForEachImport(module, dll, [&](const char* name, void**) {
    if (name != nullptr) names.emplace_back(name);
  });
  return names;
}

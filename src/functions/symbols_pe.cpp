// Naming code addresses on Windows from the modules' own symbols: the COFF
// symbol table that mingw's linker leaves in the file unless it is stripped
// (read from the module's file, since the loader does not map it), which
// names static functions too, else the export table of the mapped image.
// A function is placed by the DWARF line table of a module built with -g
// (read from its file, where mingw's linker leaves .debug_line), else by its
// module's file name, as on Linux without debug information.
// The Windows counterpart of symbols.cpp; CMake compiles one of the two.
#include <windows.h>

#include <cxxabi.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "functions/dwarf_lines.h"
#include "functions/functions.h"

namespace zelk::functions {
namespace {

struct Symbol {
    uint32_t start;  // relative to the module's base
    uint32_t limit;  // one past the last address it may name
    int rank;        // among symbols at one address, the lowest wins
    size_t name;     // offset in the module's name pool
};

// One loaded module with its function symbols, sorted by start.
struct ModuleSymbols {
    uintptr_t base = 0;
    uint32_t imageSize = 0;
    std::wstring widePath;  // as the loader gives it, to tell a module from another at the same base
    std::string path;       // in UTF-8
    std::string fileName;
    std::string buildId;
    std::vector<Symbol> symbols;
    std::string names;  // the symbols' names, each ended by '\0'
    bool linesRead = false;
    uint64_t linkedBase = 0;  // the file's ImageBase, which the line table's addresses count from
    LineTable lines;
};

// Never destroyed: hooks may still name functions while the process runs
// its exit handlers. A module leaves it once it is unloaded.
std::vector<std::unique_ptr<ModuleSymbols>>& moduleCache() {
    static auto* cache = new std::vector<std::unique_ptr<ModuleSymbols>>();
    return *cache;
}

// The mapped image's headers, checked to lie inside it.
const IMAGE_NT_HEADERS* imageHeaders(uintptr_t base) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 0x10000) return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<uint32_t>(dos->e_lfanew));
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) return nullptr;
    return nt;
}

bool inImage(const ModuleSymbols& module, uint32_t rva, uint32_t size) {
    return rva <= module.imageSize && size <= module.imageSize - rva;
}

// What a linker's decoration adds on 32-bit x86: the leading underscore of
// C and C++ names, and a stdcall or fastcall function's "@<argument bytes>".
std::string undecorated(const char* name, size_t length, bool x86) {
    std::string plain(name, length);
    if (!x86 || plain.empty()) return plain;
    const bool fastcall = plain[0] == '@';
    if (plain[0] == '_' || fastcall) plain.erase(0, 1);
    if (plain.rfind("_Z", 0) == 0) return plain;
    const size_t at = plain.rfind('@');
    if (at != std::string::npos && at > 0 && at + 1 < plain.size() &&
        plain.find_first_not_of("0123456789", at + 1) == std::string::npos)
        plain.erase(at);
    return plain;
}

// Among aliases the public name wins: one without the implementation's
// "__" prefix, then external over static.
int aliasRank(const std::string& name, bool external) {
    const int reserved = name.size() >= 2 && name[0] == '_' && name[1] == '_' ? 2 : 0;
    return reserved + (external ? 0 : 1);
}

void addSymbol(ModuleSymbols* module, const std::string& name, uint32_t start, uint32_t limit, int rank) {
    module->symbols.push_back(Symbol{start, limit, rank, module->names.size()});
    module->names.append(name);
    module->names.push_back('\0');
}

// The image's executable sections, [first, end) relative to the base.
struct Section {
    uint32_t first;
    uint32_t end;
    bool code;
};

std::vector<Section> sectionsOf(const IMAGE_NT_HEADERS* nt) {
    std::vector<Section> sections;
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        const uint32_t size = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
        const bool code = (section->Characteristics & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE)) != 0;
        sections.push_back(Section{section->VirtualAddress, section->VirtualAddress + size, code});
    }
    return sections;
}

// The exported functions: each names its own address only, since an export
// table says nothing of where a function ends (a stripped module's static
// function after an export is named by its offset instead).
void readExports(ModuleSymbols* module, const IMAGE_NT_HEADERS* nt) {
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT || directory.Size == 0 ||
        !inImage(*module, directory.VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY)))
        return;
    const uintptr_t base = module->base;
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    const uint32_t count = exports->NumberOfNames;
    if (count > 0x100000 || !inImage(*module, exports->AddressOfNames, count * 4) ||
        !inImage(*module, exports->AddressOfNameOrdinals, count * 2) ||
        exports->NumberOfFunctions > 0x100000 ||
        !inImage(*module, exports->AddressOfFunctions, exports->NumberOfFunctions * 4))
        return;
    const auto* names = reinterpret_cast<const uint32_t*>(base + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const uint16_t*>(base + exports->AddressOfNameOrdinals);
    const auto* functions = reinterpret_cast<const uint32_t*>(base + exports->AddressOfFunctions);
    const std::vector<Section> sections = sectionsOf(nt);
    for (uint32_t i = 0; i < count; ++i) {
        if (ordinals[i] >= exports->NumberOfFunctions) continue;
        const uint32_t start = functions[ordinals[i]];
        // A forwarder points into the directory, at another module's name.
        if (start >= directory.VirtualAddress && start - directory.VirtualAddress < directory.Size) continue;
        const bool code = std::any_of(sections.begin(), sections.end(), [start](const Section& s) {
            return s.code && start >= s.first && start < s.end;
        });
        if (!code || names[i] >= module->imageSize) continue;
        const char* name = reinterpret_cast<const char*>(base + names[i]);
        const size_t length = strnlen(name, module->imageSize - names[i]);
        if (length == 0 || length == module->imageSize - names[i]) continue;
        const std::string plain(name, length);
        addSymbol(module, plain, start, start + 1, aliasRank(plain, true));
    }
}

// Reads size bytes at offset of the file; false on any shortfall.
bool readAt(HANDLE file, uint64_t offset, void* into, size_t size) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) return false;
    auto* at = static_cast<char*>(into);
    while (size > 0) {
        DWORD got = 0;
        const DWORD want = size > 0x1000000 ? 0x1000000 : static_cast<DWORD>(size);
        if (!ReadFile(file, at, want, &got, nullptr) || got == 0) return false;
        at += got;
        size -= got;
    }
    return true;
}

constexpr size_t kCoffSymbolSize = 18;
constexpr uint8_t kClassExternal = 2;  // IMAGE_SYM_CLASS_EXTERNAL
constexpr uint8_t kClassStatic = 3;    // IMAGE_SYM_CLASS_STATIC
constexpr uint16_t kTypeFunction = 0x20;  // IMAGE_SYM_DTYPE_FUNCTION in the derived-type bits

// The COFF symbol table of the module's file, when the file is the one
// mapped (its file header is the image's) and keeps one. A function symbol
// names the addresses from its start to the next symbol's, within its
// section.
void readCoffSymbols(ModuleSymbols* module, const IMAGE_NT_HEADERS* nt, bool x86) {
    const IMAGE_FILE_HEADER& mapped = nt->FileHeader;
    if (mapped.PointerToSymbolTable == 0 || mapped.NumberOfSymbols == 0 ||
        mapped.NumberOfSymbols > 0x1000000)
        return;
    HANDLE file = CreateFileW(module->widePath.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    IMAGE_DOS_HEADER dos;
    IMAGE_FILE_HEADER header;
    DWORD signature = 0;
    std::vector<unsigned char> table;
    uint32_t stringsSize = 0;
    const uint64_t tableAt = mapped.PointerToSymbolTable;
    const size_t tableSize = static_cast<size_t>(mapped.NumberOfSymbols) * kCoffSymbolSize;
    bool read = readAt(file, 0, &dos, sizeof dos) && dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 &&
                readAt(file, static_cast<uint32_t>(dos.e_lfanew), &signature, sizeof signature) &&
                signature == IMAGE_NT_SIGNATURE &&
                readAt(file, static_cast<uint32_t>(dos.e_lfanew) + sizeof signature, &header, sizeof header) &&
                memcmp(&header, &mapped, sizeof header) == 0 &&
                readAt(file, tableAt + tableSize, &stringsSize, sizeof stringsSize) && stringsSize >= 4 &&
                stringsSize <= 0x10000000;
    if (read) {
        try {
            table.resize(tableSize + stringsSize + 1);  // ended by '\0', whatever the file holds
        } catch (...) {
            CloseHandle(file);
            throw;
        }
        read = readAt(file, tableAt, table.data(), tableSize + stringsSize);
    }
    CloseHandle(file);
    if (!read) return;

    const char* strings = reinterpret_cast<const char*>(table.data() + tableSize);
    const std::vector<Section> sections = sectionsOf(nt);
    for (size_t i = 0; i < mapped.NumberOfSymbols; ++i) {
        const unsigned char* entry = table.data() + i * kCoffSymbolSize;
        const size_t auxiliaries = entry[17];
        uint32_t value, nameOffset;
        int16_t sectionNumber;
        uint16_t type;
        memcpy(&value, entry + 8, 4);
        memcpy(&sectionNumber, entry + 12, 2);
        memcpy(&type, entry + 14, 2);
        memcpy(&nameOffset, entry + 4, 4);
        const uint8_t storage = entry[16];
        const size_t index = i;
        i += auxiliaries;
        if ((type & 0x30) != kTypeFunction || (storage != kClassExternal && storage != kClassStatic) ||
            sectionNumber <= 0 || static_cast<size_t>(sectionNumber) > sections.size())
            continue;
        const Section& section = sections[static_cast<size_t>(sectionNumber) - 1];
        if (!section.code || value >= section.end - section.first) continue;
        const char* name;
        size_t length;
        uint32_t zero;
        memcpy(&zero, entry, 4);
        if (zero == 0) {  // a long name, in the string table
            if (nameOffset < 4 || nameOffset >= stringsSize) continue;
            name = strings + nameOffset;
            length = strlen(name);
        } else {
            name = reinterpret_cast<const char*>(table.data() + index * kCoffSymbolSize);
            length = strnlen(name, 8);
        }
        const std::string plain = undecorated(name, length, x86);
        if (plain.empty() || plain[0] == '.') continue;
        addSymbol(module, plain, section.first + value, section.end, aliasRank(plain, storage == kClassExternal));
    }
}

// The DWARF line table of the module's file, when the file is the one
// mapped and has a .debug_line section. Its long section names are
// "/<offset>" into the COFF string table.
void readDebugLines(ModuleSymbols* module, const IMAGE_NT_HEADERS* nt) {
    const IMAGE_FILE_HEADER& mapped = nt->FileHeader;
    HANDLE file = CreateFileW(module->widePath.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    struct Closer {
        HANDLE file;
        ~Closer() { CloseHandle(file); }
    } closer{file};
    LARGE_INTEGER fileSize;
    IMAGE_DOS_HEADER dos;
    IMAGE_FILE_HEADER header;
    DWORD signature = 0;
    if (!GetFileSizeEx(file, &fileSize) || fileSize.QuadPart <= 0 || !readAt(file, 0, &dos, sizeof dos) ||
        dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
        !readAt(file, static_cast<uint32_t>(dos.e_lfanew), &signature, sizeof signature) ||
        signature != IMAGE_NT_SIGNATURE ||
        !readAt(file, static_cast<uint32_t>(dos.e_lfanew) + sizeof signature, &header, sizeof header) ||
        memcmp(&header, &mapped, sizeof header) != 0 || header.SizeOfOptionalHeader < 32)
        return;
    const uint64_t size = static_cast<uint64_t>(fileSize.QuadPart);
    const uint64_t optionalAt = static_cast<uint32_t>(dos.e_lfanew) + sizeof signature + sizeof header;
    std::vector<unsigned char> optional(header.SizeOfOptionalHeader);
    std::vector<IMAGE_SECTION_HEADER> sections(header.NumberOfSections);
    if (!readAt(file, optionalAt, optional.data(), optional.size()) ||
        (!sections.empty() && !readAt(file, optionalAt + optional.size(), sections.data(),
                                      sections.size() * sizeof(IMAGE_SECTION_HEADER))))
        return;
    uint16_t magic;
    memcpy(&magic, optional.data(), 2);
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        uint32_t base32;
        memcpy(&base32, optional.data() + 28, 4);
        module->linkedBase = base32;
    } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        memcpy(&module->linkedBase, optional.data() + 24, 8);
    } else {
        return;
    }
    std::vector<char> strings;  // the COFF string table, ended by '\0'
    const uint64_t stringsAt = static_cast<uint64_t>(header.PointerToSymbolTable) +
                               static_cast<uint64_t>(header.NumberOfSymbols) * kCoffSymbolSize;
    uint32_t stringsSize = 0;
    if (header.PointerToSymbolTable != 0 && stringsAt + 4 <= size &&
        readAt(file, stringsAt, &stringsSize, sizeof stringsSize) && stringsSize >= 4 &&
        stringsSize <= size - stringsAt) {
        strings.resize(stringsSize + 1, '\0');
        if (!readAt(file, stringsAt, strings.data(), stringsSize)) strings.clear();
    }
    auto nameOf = [&](const IMAGE_SECTION_HEADER& section) {
        const char* name = reinterpret_cast<const char*>(section.Name);
        std::string shortName(name, strnlen(name, IMAGE_SIZEOF_SHORT_NAME));
        if (shortName.size() < 2 || shortName[0] != '/') return shortName;
        size_t offset = 0;
        for (size_t i = 1; i < shortName.size(); ++i) {
            if (shortName[i] < '0' || shortName[i] > '9') return std::string();
            offset = offset * 10 + static_cast<size_t>(shortName[i] - '0');
        }
        return offset >= 4 && offset < stringsSize && !strings.empty() ? std::string(strings.data() + offset)
                                                                       : std::string();
    };
    std::vector<unsigned char> bytes[3];  // .debug_line, .debug_line_str, .debug_str
    const char* const wanted[3] = {".debug_line", ".debug_line_str", ".debug_str"};
    for (const IMAGE_SECTION_HEADER& section : sections) {
        const std::string name = nameOf(section);
        for (size_t i = 0; i < 3; ++i) {
            if (name != wanted[i] || !bytes[i].empty()) continue;
            // The raw size is rounded up to the file's alignment.
            const uint32_t length = section.Misc.VirtualSize != 0
                                        ? std::min(section.Misc.VirtualSize, section.SizeOfRawData)
                                        : section.SizeOfRawData;
            if (length == 0 || section.PointerToRawData == 0 || section.PointerToRawData > size ||
                length > size - section.PointerToRawData)
                continue;
            bytes[i].resize(length);
            if (!readAt(file, section.PointerToRawData, bytes[i].data(), length)) bytes[i].clear();
        }
    }
    if (bytes[0].empty()) return;
    module->lines = LineTable::parse(ByteSpan{bytes[0].data(), bytes[0].size()},
                                     ByteSpan{bytes[1].data(), bytes[1].size()},
                                     ByteSpan{bytes[2].data(), bytes[2].size()});
}

// The source file and line of a code address, where the module's line
// table places it. The table is read at the module's first question.
bool findSourceLine(ModuleSymbols* module, uintptr_t address, FunctionName* out) {
    if (!module->linesRead) {
        if (const IMAGE_NT_HEADERS* nt = imageHeaders(module->base)) readDebugLines(module, nt);
        module->linesRead = true;
    }
    std::string source;
    int32_t line = 0;
    if (!module->lines.find(module->linkedBase + (address - module->base), &source, &line)) return false;
    out->file = fileNameOf(source);
    out->sourcePath = source;
    out->line = line;
    return true;
}

// Each symbol names up to the next start in its section: COFF gives no sizes.
void sortAndBound(ModuleSymbols* module) {
    auto& symbols = module->symbols;
    std::sort(symbols.begin(), symbols.end(), [](const Symbol& a, const Symbol& b) {
        return a.start != b.start ? a.start < b.start : a.rank < b.rank;
    });
    for (size_t i = 0; i < symbols.size(); ++i) {
        size_t next = i + 1;
        while (next < symbols.size() && symbols[next].start == symbols[i].start) ++next;
        if (next < symbols.size()) symbols[i].limit = std::min(symbols[i].limit, symbols[next].start);
    }
}

const Symbol* findSymbol(const ModuleSymbols& module, uint32_t offset) {
    const auto& symbols = module.symbols;
    auto after = std::upper_bound(symbols.begin(), symbols.end(), offset,
                                  [](uint32_t value, const Symbol& s) { return value < s.start; });
    if (after == symbols.begin()) return nullptr;
    auto at = after - 1;
    while (at != symbols.begin() && (at - 1)->start == at->start) --at;
    // Any alias at that start may reach further (a COFF symbol beside an
    // export); the best ranked of those that cover the offset wins.
    for (auto s = at; s != after; ++s)
        if (offset < s->limit) return &*s;
    return nullptr;
}

std::string utf8Of(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], size, nullptr, nullptr);
    return text;
}

// The module's file as the loader has it; empty when it cannot say.
std::wstring modulePath(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) return std::wstring();
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= 32768) return std::wstring();
        path.resize(path.size() * 2);
    }
}

// The module holding address, or null.
HMODULE moduleOf(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return nullptr;
    return module;
}

// The CodeView record of a module linked with a build-id (ld's --build-id):
// its GUID and age tell one build from another. Empty without one.
std::string buildIdOf(const ModuleSymbols& module, const IMAGE_NT_HEADERS* nt) {
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG) return std::string();
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    if (directory.Size == 0 || !inImage(module, directory.VirtualAddress, directory.Size)) return std::string();
    const auto* entries = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(module.base + directory.VirtualAddress);
    for (size_t i = 0; i < directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
        const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
        // "RSDS", the GUID and the age.
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 || entry.SizeOfData < 24 ||
            !inImage(module, entry.AddressOfRawData, 24))
            continue;
        const char* record = reinterpret_cast<const char*>(module.base + entry.AddressOfRawData);
        if (memcmp(record, "RSDS", 4) == 0) return std::string(record + 4, 20);
    }
    return std::string();
}

// The symbols of the image mapped at base from the file at widePath.
std::unique_ptr<ModuleSymbols> readModule(uintptr_t base, std::wstring widePath) {
    auto module = std::make_unique<ModuleSymbols>();
    module->base = base;
    module->path = utf8Of(widePath);
    module->widePath = std::move(widePath);
    module->fileName = fileNameOf(module->path);
    if (const IMAGE_NT_HEADERS* nt = imageHeaders(base)) {
        module->imageSize = nt->OptionalHeader.SizeOfImage;
        module->buildId = buildIdOf(*module, nt);
        const bool x86 = nt->FileHeader.Machine == IMAGE_FILE_MACHINE_I386;
        readCoffSymbols(module.get(), nt, x86);
        readExports(module.get(), nt);
        sortAndBound(module.get());
    }
    return module;
}

ModuleSymbols* moduleFor(HMODULE handle, std::wstring widePath) {
    const auto base = reinterpret_cast<uintptr_t>(handle);
    for (const auto& module : moduleCache())
        if (module->base == base && module->widePath == widePath) return module.get();
    moduleCache().push_back(readModule(base, std::move(widePath)));
    return moduleCache().back().get();
}

std::wstring wideOf(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
    if (size <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), &wide[0], size);
    return wide;
}

std::string demangle(const char* name) {
    if (name[0] != '_' || name[1] != 'Z') return name;
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (plain == nullptr) return name;
    std::string result = status == 0 ? plain : name;
    free(plain);
    return result;
}

// "fn_dll.dll+0x1a2b": the offset from the module's base (its relative
// virtual address).
std::string moduleOffsetName(const ModuleSymbols& module, uintptr_t address) {
    char text[2 + 2 * sizeof(uintptr_t) + 1];
    snprintf(text, sizeof text, "0x%" PRIxPTR, address - module.base);
    return (module.fileName.empty() ? std::string("(unknown)") : module.fileName) + "+" + text;
}

std::string pathShown(const ModuleSymbols& module) {
    return module.path.empty() ? std::string("(unknown)") : module.path;
}

}  // namespace

std::string fileNameOf(const std::string& path) {
    const size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

void formatAddress(const void* address, char* out, size_t size) {
    snprintf(out, size, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(address));
}

FunctionName describeFunction(const void* address) {
    FunctionName result;
    const HMODULE handle = moduleOf(address);
    std::wstring widePath = handle != nullptr ? modulePath(handle) : std::wstring();
    if (handle == nullptr || widePath.empty()) {
        char hex[2 + 2 * sizeof(uintptr_t) + 1];
        formatAddress(address, hex, sizeof hex);
        result.name = hex;
        result.file = result.objectPath = "(unknown)";
        return result;
    }
    ModuleSymbols* module = moduleFor(handle, std::move(widePath));
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    result.objectPath = pathShown(*module);
    result.objectBias = module->base;
    result.buildId = module->buildId;
    const Symbol* symbol =
        at - module->base <= UINT32_MAX ? findSymbol(*module, static_cast<uint32_t>(at - module->base)) : nullptr;
    result.name = symbol != nullptr ? demangle(module->names.c_str() + symbol->name) : moduleOffsetName(*module, at);
    if (!findSourceLine(module, at, &result))
        result.file = module->fileName.empty() ? "(unknown)" : module->fileName;
    return result;
}

bool readsSourceLines() { return true; }

FileAddressName describeFileAddress(const std::string& path, uint64_t moduleStart, uint64_t address) {
    // Mapped as an image that is never run (no code of it is called, nothing
    // it imports is loaded), and kept for the process's life like the
    // loaded modules' tables.
    struct Mapped {
        std::string path;
        uint64_t start;
        std::unique_ptr<ModuleSymbols> module;  // null when the file cannot be mapped
    };
    static auto* cache = new std::vector<Mapped>();
    const Mapped* found = nullptr;
    for (const Mapped& mapped : *cache)
        if (mapped.path == path && mapped.start == moduleStart) found = &mapped;
    if (found == nullptr) {
        // A note may come from a process of another user: a path on another
        // machine (\\server\share, \\?\UNC) is never opened, so that no
        // network share is reached, nor a device.
        std::wstring wide = wideOf(path);
        const bool local = wide.size() >= 3 && wide[1] == L':' && (wide[2] == L'\\' || wide[2] == L'/');
        HMODULE handle = local ? LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE) : nullptr;
        // The handle's low bits mark an image mapped as a resource.
        const uintptr_t base = reinterpret_cast<uintptr_t>(handle) & ~uintptr_t{3};
        cache->push_back(Mapped{path, moduleStart, handle != nullptr ? readModule(base, std::move(wide)) : nullptr});
        found = &cache->back();
    }
    FileAddressName result;
    ModuleSymbols* module = found->module.get();
    if (module == nullptr) return result;
    result.fileRead = true;
    result.fileBuildId = module->buildId;
    const uint64_t offset = address - moduleStart;
    if (address < moduleStart || offset >= module->imageSize) return result;
    const Symbol* symbol = findSymbol(*module, static_cast<uint32_t>(offset));
    if (symbol == nullptr) return result;
    result.named = true;
    result.name.name = demangle(module->names.c_str() + symbol->name);
    result.name.objectPath = path;
    result.name.objectBias = static_cast<uintptr_t>(moduleStart);
    result.name.buildId = module->buildId;
    findSourceLine(module, module->base + static_cast<uintptr_t>(offset), &result.name);
    return result;
}

// Windows keeps no count of unloads to compare: each described module is
// looked up again at its base, which costs a loader call per module on
// every miss of the hooks (a function's first call).
std::vector<UnloadedObject> takeUnloadedObjects() {
    auto& cache = moduleCache();
    if (cache.empty()) return {};
    std::vector<char> unloaded(cache.size(), 0);
    std::vector<UnloadedObject> gone;
    for (size_t i = 0; i < cache.size(); ++i) {
        const ModuleSymbols& module = *cache[i];
        const HMODULE handle = moduleOf(reinterpret_cast<const void*>(module.base));
        if (handle != nullptr && reinterpret_cast<uintptr_t>(handle) == module.base &&
            modulePath(handle) == module.widePath)
            continue;
        unloaded[i] = 1;
        gone.push_back(UnloadedObject{pathShown(module), module.base, module.buildId,
                                      {{module.base, module.base + module.imageSize}}});
    }
    // Dropped only once the list is whole: an allocation failure loses none.
    size_t kept = 0;
    for (size_t i = 0; i < cache.size(); ++i)
        if (unloaded[i] == 0) cache[kept++] = std::move(cache[i]);
    cache.resize(kept);
    return gone;
}

}  // namespace zelk::functions

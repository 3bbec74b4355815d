// Naming code addresses from the symbol tables of the loaded ELF objects,
// read with elfutils' libelf, and placing them in their source from the
// objects' own DWARF line tables with libdw where it is built in (separate
// debug files are not searched: that could reach a debuginfod server over
// the network from inside a traced function).
// Linux only, like the rest of function tracing.
#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(ZELK_HAVE_LIBDW)
#include <elfutils/libdw.h>
#endif

#include "functions/functions.h"

namespace zelk::functions {
namespace {

#if defined(ZELK_HAVE_LIBDW)
// The address ranges of one compilation unit, from its DIE: an index of its
// own, since not every compiler writes .debug_aranges (clang does not).
struct UnitRange {
    Dwarf_Addr low;
    Dwarf_Addr high;  // one past the end
    Dwarf_Off unit;   // offset of the unit's DIE
};

struct DebugLines {
    Dwarf* dwarf = nullptr;  // ended with its object
    std::vector<UnitRange> ranges;  // by low
};

void indexUnits(DebugLines* lines) {
    Dwarf_Off offset = 0, next = 0;
    size_t headerSize = 0;
    while (dwarf_nextcu(lines->dwarf, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die unit;
        if (dwarf_offdie(lines->dwarf, offset + headerSize, &unit) != nullptr) {
            Dwarf_Addr base = 0, low = 0, high = 0;
            for (ptrdiff_t at = 0; (at = dwarf_ranges(&unit, at, &base, &low, &high)) > 0;)
                if (high > low) lines->ranges.push_back(UnitRange{low, high, offset + headerSize});
        }
        offset = next;
    }
    std::sort(lines->ranges.begin(), lines->ranges.end(),
              [](const UnitRange& a, const UnitRange& b) { return a.low < b.low; });
}

// The unit whose ranges hold the address (as the file counts it).
const UnitRange* findUnit(const DebugLines& lines, Dwarf_Addr address) {
    auto after = std::upper_bound(lines.ranges.begin(), lines.ranges.end(), address,
                                  [](Dwarf_Addr value, const UnitRange& r) { return value < r.low; });
    if (after != lines.ranges.begin() && address < (after - 1)->high) return &*(after - 1);
    // Overlapping ranges (rare): any that holds it.
    for (const UnitRange& r : lines.ranges)
        if (address >= r.low && address < r.high) return &r;
    return nullptr;
}
#endif

struct Symbol {
    uint64_t start;  // as in the file: relative to the load bias
    uint64_t size;
    int rank;        // among symbols at one address, the lowest wins
    const char* name;  // in the file's mapped string table
};

using Ranges = std::vector<std::pair<uintptr_t, uintptr_t>>;

// One loaded object with its function symbols, sorted by start. The Elf
// handle and its mapping live as long as the object stays loaded, since the
// names point into them.
struct ObjectSymbols {
    uintptr_t bias = 0;
    std::string loaderName;  // as the loader lists it: empty for the program
    std::string path;
    std::string fileName;  // the path's last part
    std::string buildId;
    Ranges ranges;  // its loaded segments
    std::vector<Symbol> symbols;
    Elf* elf = nullptr;
    bool fileRead = false;  // placed from its file (not loaded here), which was read
#if defined(ZELK_HAVE_LIBDW)
    bool linesLooked = false;  // the debug information is read on first need
    DebugLines lines;          // no dwarf without debug information
#endif

    ObjectSymbols() = default;
    ObjectSymbols(const ObjectSymbols&) = delete;
    ObjectSymbols& operator=(const ObjectSymbols&) = delete;
    ~ObjectSymbols() {
#if defined(ZELK_HAVE_LIBDW)
        if (lines.dwarf != nullptr) dwarf_end(lines.dwarf);
#endif
        if (elf != nullptr) elf_end(elf);
    }
};

// Never destroyed: hooks may still name functions while the process runs
// its exit handlers. An object leaves it once it is unloaded.
std::vector<std::unique_ptr<ObjectSymbols>>& objectCache() {
    static auto* cache = new std::vector<std::unique_ptr<ObjectSymbols>>();
    return *cache;
}

// Among aliases the public name wins: one without the implementation's
// "__" prefix (glibc's getpid over __getpid), then global over weak over
// local.
int aliasRank(const char* name, unsigned char info) {
    const int reserved = name[0] == '_' && name[1] == '_' ? 3 : 0;
    switch (GELF_ST_BIND(info)) {
        case STB_GLOBAL: return reserved;
        case STB_WEAK: return reserved + 1;
        default: return reserved + 2;
    }
}

void readSymbols(Elf* elf, Elf_Scn* section, const GElf_Shdr& header, std::vector<Symbol>* out) {
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr || header.sh_entsize == 0) return;
    const size_t count = header.sh_size / header.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) break;
        const int type = GELF_ST_TYPE(sym.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF) continue;
        const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
        if (name == nullptr || name[0] == '\0') continue;
        out->push_back(Symbol{sym.st_value, sym.st_size, aliasRank(name, sym.st_info), name});
    }
}

// The GNU build id from the file's note sections, for an object that is
// not loaded here.
std::string fileBuildId(Elf* elf) {
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_NOTE) continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        if (data == nullptr) continue;
        GElf_Nhdr note;
        size_t offset = 0, nameAt = 0, descAt = 0;
        while ((offset = gelf_getnote(data, offset, &note, &nameAt, &descAt)) > 0) {
            const char* bytes = static_cast<const char*>(data->d_buf);
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && memcmp(bytes + nameAt, "GNU", 4) == 0)
                return std::string(bytes + descAt, note.n_descsz);
        }
    }
    return std::string();
}

// Where a file mapped from `start` (its mapping of file offset 0) puts its
// own addresses: start less the lowest loaded segment's address, taken down
// to its page as the loader maps it.
bool biasFromFile(Elf* elf, uint64_t start, uintptr_t* bias) {
    size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0) return false;
    bool found = false;
    uint64_t lowest = 0;
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr || segment.p_type != PT_LOAD) continue;
        const uint64_t base = (segment.p_vaddr - segment.p_offset) & ~uint64_t{0xFFF};
        if (!found || base < lowest) lowest = base;
        found = true;
    }
    if (found) *bias = static_cast<uintptr_t>(start - lowest);
    return found;
}

// Reads the full symbol table when the file has one (a program linked
// without -rdynamic has its own functions only there), else the dynamic one.
// placeAt: the object is not loaded here but was mapped from there, so
// its bias and build id come from the file.
void loadSymbols(ObjectSymbols* object, const uint64_t* placeAt = nullptr) {
    static const bool versionOk = elf_version(EV_CURRENT) != EV_NONE;
    if (!versionOk) return;
    // A file named by a note is read only when it is a regular file: the
    // note may come from a process of another user, and a FIFO or a device
    // could block or feed the reader forever.
    const int fd = open(object->path.c_str(), O_RDONLY | O_CLOEXEC | (placeAt != nullptr ? O_NONBLOCK : 0));
    if (fd < 0) return;
    struct stat status;
    if (placeAt != nullptr && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(fd);
        return;
    }
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF ||
        (placeAt != nullptr && !biasFromFile(elf, *placeAt, &object->bias))) {
        if (elf != nullptr) elf_end(elf);
        close(fd);
        return;
    }
    if (placeAt != nullptr) {
        object->buildId = fileBuildId(elf);
        object->fileRead = true;
    }
    Elf_Scn* chosen = nullptr;
    GElf_Shdr chosenHeader{};
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
         section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr) continue;
        if (header.sh_type == SHT_SYMTAB || (header.sh_type == SHT_DYNSYM && chosen == nullptr)) {
            chosen = section;
            chosenHeader = header;
            if (header.sh_type == SHT_SYMTAB) break;
        }
    }
    if (chosen != nullptr) readSymbols(elf, chosen, chosenHeader, &object->symbols);
    if (object->symbols.empty()) {
        elf_end(elf);  // nothing points into it
        close(fd);
        return;
    }
    std::sort(object->symbols.begin(), object->symbols.end(), [](const Symbol& a, const Symbol& b) {
        return a.start != b.start ? a.start < b.start : a.rank < b.rank;
    });
    object->elf = elf;
    // The mapping outlives the descriptor.
    close(fd);
}

const Symbol* findSymbol(const ObjectSymbols& object, uint64_t offset) {
    const auto& symbols = object.symbols;
    auto after = std::upper_bound(symbols.begin(), symbols.end(), offset,
                                  [](uint64_t value, const Symbol& s) { return value < s.start; });
    if (after == symbols.begin()) return nullptr;
    // The nearest start at or below the offset; the first of its aliases
    // has the best rank.
    auto at = after - 1;
    while (at != symbols.begin() && (at - 1)->start == at->start) --at;
    const bool covers = at->size == 0 ? offset == at->start : offset - at->start < at->size;
    return covers ? &*at : nullptr;
}

struct ObjectQuery {
    uintptr_t address;
    bool found = false;
    bool failed = false;  // out of memory while copying what was found
    uintptr_t bias = 0;
    std::string name;
    std::string buildId;
    Ranges ranges;
};

bool inRanges(const Ranges& ranges, uintptr_t first, uintptr_t size) {
    for (const auto& [low, high] : ranges)
        if (first >= low && first <= high && size <= high - first) return true;
    return false;
}

// The GNU build-id note, read from the object's mapped notes: it tells two
// builds apart even when the file has gone.
std::string buildIdOf(const dl_phdr_info* info, const Ranges& loaded) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const uintptr_t first = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type != PT_NOTE || !inRanges(loaded, first, segment.p_memsz)) continue;
        const size_t align = segment.p_align == 8 ? 8 : 4;
        auto padded = [align](size_t n) { return (n + align - 1) & ~(align - 1); };
        const char* at = reinterpret_cast<const char*>(first);
        const char* end = at + segment.p_memsz;
        while (static_cast<size_t>(end - at) >= sizeof(ElfW(Nhdr))) {
            ElfW(Nhdr) note;
            memcpy(&note, at, sizeof note);
            at += sizeof note;
            const size_t nameSpan = padded(note.n_namesz);
            if (nameSpan > static_cast<size_t>(end - at) || note.n_descsz > static_cast<size_t>(end - at) - nameSpan)
                break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && memcmp(at, "GNU", 4) == 0)
                return std::string(at + nameSpan, note.n_descsz);
            const size_t span = nameSpan + padded(note.n_descsz);
            if (span > static_cast<size_t>(end - at)) break;
            at += span;
        }
    }
    return std::string();
}

int findObject(dl_phdr_info* info, size_t, void* context) {
    auto* query = static_cast<ObjectQuery*>(context);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (query->address - start < segment.p_memsz) {
            query->found = true;
            query->bias = info->dlpi_addr;
            // Nothing may be thrown through the loader, which holds its lock.
            try {
                query->name = info->dlpi_name != nullptr ? info->dlpi_name : "";
                for (int j = 0; j < info->dlpi_phnum; ++j) {
                    const ElfW(Phdr)& loaded = info->dlpi_phdr[j];
                    if (loaded.p_type == PT_LOAD)
                        query->ranges.emplace_back(info->dlpi_addr + loaded.p_vaddr,
                                                   info->dlpi_addr + loaded.p_vaddr + loaded.p_memsz);
                }
                query->buildId = buildIdOf(info, query->ranges);
            } catch (...) {
                query->failed = true;
            }
            return 1;
        }
    }
    return 0;
}

// What the loader lists, and its count of unloads, taken in one pass.
struct LoadedObject {
    uintptr_t bias;
    std::string name;
};

struct LoaderScan {
    bool counted = false;   // the first object was seen
    bool hasCount = false;  // the loader gives its count of unloads
    bool unchanged = false;  // nothing was unloaded since the last scan
    bool failed = false;
    unsigned long long unloads = 0;
    std::vector<LoadedObject> loaded;
};

// The loader's count of unloads at the last scan that found the objects.
bool g_unloadsKnown = false;
unsigned long long g_unloadsSeen = 0;

int listObjects(dl_phdr_info* info, size_t size, void* context) {
    auto* scan = static_cast<LoaderScan*>(context);
    if (!scan->counted) {
        scan->counted = true;
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
            scan->hasCount = true;
            scan->unloads = info->dlpi_subs;
            if (g_unloadsKnown && scan->unloads == g_unloadsSeen) {
                scan->unchanged = true;
                return 1;
            }
        }
    }
    try {
        scan->loaded.push_back(LoadedObject{info->dlpi_addr, info->dlpi_name != nullptr ? info->dlpi_name : ""});
    } catch (...) {
        scan->failed = true;
        return 1;
    }
    return 0;
}

// The main program has no name in the loader's list.
std::string programPath() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    return std::string(path, static_cast<size_t>(length));
}

ObjectSymbols* objectFor(const ObjectQuery& query) {
    for (const auto& object : objectCache())
        if (object->bias == query.bias && object->loaderName == query.name) return object.get();
    std::string path = query.name.empty() ? programPath() : query.name;
    auto object = std::make_unique<ObjectSymbols>();
    object->bias = query.bias;
    object->loaderName = query.name;
    object->buildId = query.buildId;
    object->ranges = query.ranges;
    object->path = std::move(path);
    object->fileName = fileNameOf(object->path);
    if (!object->path.empty()) loadSymbols(object.get());
    objectCache().push_back(std::move(object));
    return objectCache().back().get();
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

// The source file (its name only) and line of a code address, where the
// object's debug information places it.
bool findSourceLine(ObjectSymbols* object, uintptr_t address, FunctionName* out) {
#if defined(ZELK_HAVE_LIBDW)
    DebugLines& lines = object->lines;
    if (!object->linesLooked) {
        object->linesLooked = true;
        if (object->elf != nullptr) lines.dwarf = dwarf_begin_elf(object->elf, DWARF_C_READ, nullptr);
        if (lines.dwarf != nullptr) indexUnits(&lines);
    }
    if (lines.dwarf == nullptr) return false;
    const Dwarf_Addr inFile = address - object->bias;
    const UnitRange* range = findUnit(lines, inFile);
    Dwarf_Die unit;
    if (range == nullptr || dwarf_offdie(lines.dwarf, range->unit, &unit) == nullptr) return false;
    Dwarf_Line* line = dwarf_getsrc_die(&unit, inFile);
    int lineNumber = 0;
    const char* source = line != nullptr ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
    if (source == nullptr || source[0] == '\0' || dwarf_lineno(line, &lineNumber) != 0 || lineNumber <= 0)
        return false;
    out->file = fileNameOf(source);
    out->sourcePath = source;
    out->line = lineNumber;
    return true;
#else
    (void)object;
    (void)address;
    (void)out;
    return false;
#endif
}

// "libfoo.so+0x1a2b": the offset as the file's own addresses count it.
std::string objectOffsetName(const ObjectSymbols& object, uintptr_t address) {
    char text[2 + 2 * sizeof(uintptr_t) + 1];
    snprintf(text, sizeof text, "0x%" PRIxPTR, address - object.bias);
    return (object.fileName.empty() ? std::string("(unknown)") : object.fileName) + "+" + text;
}

std::string pathShown(const ObjectSymbols& object) {
    return object.path.empty() ? std::string("(unknown)") : object.path;
}

}  // namespace

std::string fileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void formatAddress(const void* address, char* out, size_t size) {
    snprintf(out, size, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(address));
}

FunctionName describeFunction(const void* address) {
    FunctionName result;
    ObjectQuery query;
    query.address = reinterpret_cast<uintptr_t>(address);
    dl_iterate_phdr(findObject, &query);
    if (query.failed) throw std::bad_alloc();
    if (!query.found) {
        char hex[2 + 2 * sizeof(uintptr_t) + 1];
        formatAddress(address, hex, sizeof hex);
        result.name = hex;
        result.file = result.objectPath = "(unknown)";
        return result;
    }
    ObjectSymbols* object = objectFor(query);
    result.objectPath = pathShown(*object);
    result.objectBias = object->bias;
    result.buildId = object->buildId;
    const Symbol* symbol = findSymbol(*object, query.address - query.bias);
    result.name = symbol != nullptr ? demangle(symbol->name) : objectOffsetName(*object, query.address);
    if (!findSourceLine(object, query.address, &result))
        result.file = object->fileName.empty() ? "(unknown)" : object->fileName;
    return result;
}

bool readsSourceLines() {
#if defined(ZELK_HAVE_LIBDW)
    return true;
#else
    return false;
#endif
}

FileAddressName describeFileAddress(const std::string& path, uint64_t moduleStart, uint64_t address) {
    // Kept for the process's life, like the loaded objects' tables: a
    // reader names many frames of few modules.
    static auto* cache = new std::vector<std::unique_ptr<ObjectSymbols>>();
    ObjectSymbols* object = nullptr;
    for (const auto& cached : *cache)
        if (cached->path == path && cached->ranges.size() == 1 && cached->ranges[0].first == moduleStart)
            object = cached.get();
    if (object == nullptr) {
        auto made = std::make_unique<ObjectSymbols>();
        made->path = path;
        made->fileName = fileNameOf(path);
        made->ranges.emplace_back(static_cast<uintptr_t>(moduleStart), static_cast<uintptr_t>(moduleStart));
        made->bias = static_cast<uintptr_t>(moduleStart);
        if (!path.empty()) loadSymbols(made.get(), &moduleStart);
        cache->push_back(std::move(made));
        object = cache->back().get();
    }
    FileAddressName result;
    result.fileBuildId = object->buildId;
    result.fileRead = object->fileRead;
    if (object->elf == nullptr) return result;
    const uintptr_t at = static_cast<uintptr_t>(address);
    const Symbol* symbol = findSymbol(*object, at - object->bias);
    if (symbol == nullptr) return result;
    result.named = true;
    result.name.name = demangle(symbol->name);
    result.name.objectPath = path;
    result.name.objectBias = object->bias;
    result.name.buildId = object->buildId;
    findSourceLine(object, at, &result.name);
    return result;
}

std::vector<UnloadedObject> takeUnloadedObjects() {
    auto& cache = objectCache();
    if (cache.empty()) return {};
    LoaderScan scan;
    dl_iterate_phdr(listObjects, &scan);
    if (scan.failed) throw std::bad_alloc();
    if (scan.unchanged) return {};
    // An object is the same while the loader lists it at the same bias under
    // the same name.
    std::vector<char> unloaded(cache.size(), 0);
    std::vector<UnloadedObject> gone;
    for (size_t i = 0; i < cache.size(); ++i) {
        const ObjectSymbols& object = *cache[i];
        const bool listed = std::any_of(scan.loaded.begin(), scan.loaded.end(), [&](const LoadedObject& l) {
            return l.bias == object.bias && l.name == object.loaderName;
        });
        if (listed) continue;
        unloaded[i] = 1;
        gone.push_back(UnloadedObject{pathShown(object), object.bias, object.buildId, object.ranges});
    }
    // Dropped only once the list is whole: an allocation failure loses none.
    size_t kept = 0;
    for (size_t i = 0; i < cache.size(); ++i)
        if (unloaded[i] == 0) cache[kept++] = std::move(cache[i]);
    cache.resize(kept);
    g_unloadsKnown = scan.hasCount;
    g_unloadsSeen = scan.unloads;
    return gone;
}

}  // namespace zelk::functions

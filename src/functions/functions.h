// Internal interface of function tracing: the settings it reads from the
// configuration variable, the lock-free map from code addresses to routine
// ids, and the naming of a code address from the symbols of its ELF object.
// The compiler's hooks that tie them to the record entry points are in
// hooks.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelk::functions {

// ---- Settings ---------------------------------------------------------------

// Which functions are traced, decided once per function when it is named.
// A function is left out when its source file matches an FNX pattern, its
// object an FNO pattern or its name an FNN pattern, and, when FNI patterns
// are given, when its source file matches none of them (a function without
// a known source file matches no pattern of FNX or FNI).
struct FunctionFilter {
    std::vector<std::string> excludeFiles;    // FNX: full source paths
    std::vector<std::string> includeFiles;    // FNI: full source paths
    std::vector<std::string> excludeObjects;  // FNO: object file names (full paths for a pattern with a separator)
    std::vector<std::string> excludeNames;    // FNN: demangled names

    bool empty() const {
        return excludeFiles.empty() && includeFiles.empty() && excludeObjects.empty() && excludeNames.empty();
    }
};

// Component and level given to every traced function, the routine
// capacity that sizes the address map, the deepest call traced and the
// filter. Read from the same variable as the core, whose parser ignores the
// keys of function tracing:
//   "FNC=<n>"  component of the traced functions (default 8, "Misc")
//   "FNL=<n>"  their level (default 1)
//   "RTN=<n>"  the core's routine capacity (0 or invalid: the core's default)
//   "FND=<n>"  calls deeper than n traced functions on their thread record
//              nothing (0 or below: no limit)
//   "FNX=<pattern>", "FNI=<pattern>", "FNO=<pattern>", "FNN=<pattern>"
//              the filter's patterns, each key repeatable; an empty
//              pattern is ignored
struct FunctionSettings {
    int32_t component;
    int32_t level;
    int32_t routineCapacity;
    int32_t maxDepth;
    FunctionFilter filter;
};

constexpr int32_t kDefaultFunctionComponent = 8;
constexpr int32_t kDefaultFunctionLevel = 1;

// Parses the variable's value with the core's grammar: items split at ",",
// the key before an item's first "=", keys matched exactly, numbers read as
// atol reads them (saturating at the 32-bit limits); the last item of a
// numeric key counts, every item of a pattern key adds a pattern. A null
// text gives the defaults. May throw std::bad_alloc.
//   "AFT,FNC=3"      => component 3, level 1
//   "FNL=7,FNL=9"    => level 9
//   "FNC"            => no value: ignored
FunctionSettings parseFunctionSettings(const char* text);

// Shell-style matching of the whole text: "*" matches any run of
// characters, "/" included, "?" any one character, every other character
// itself (bytes compared, no locale, no classes, no escape).
bool matchesPattern(const char* pattern, const char* text);

// Whether the filter leaves out the function of that demangled name, in
// the object at that path ("(unknown)" outside every object), from that
// source file ("" when unknown). Allocates nothing.
bool filterExcludes(const FunctionFilter& filter, const char* name, const char* objectPath, const char* sourcePath);

// ---- Address map --------------------------------------------------------------

// Code address -> routine id, open addressing with linear probing in a
// table allocated once. Lookups take no lock; inserts and forgets must be
// serialised by the caller. An entry changes only when it is forgotten (its
// object was unloaded, so no thread can be looking it up); its slot keeps
// the probe chains intact and takes a later insert. Zero-initialised storage
// is a valid empty map (it may be used before any constructor has run).
class AddressMap {
public:
    // Value of an address that was seen and must not be traced (the core
    // refused to register it).
    static constexpr int32_t kRefused = -1;

    // Called by forget for each entry: true forgets it.
    using ForgetTest = bool (*)(void* context, uintptr_t address, int32_t value, int32_t line);

    // Allocates the table for up to entryLimit entries, at most half full.
    // False when it cannot be allocated; the map then stays empty and full.
    bool init(size_t entryLimit);

    // The value of address, or 0 when it has none, and the line stored with
    // it when line is given. Safe from any thread.
    int32_t find(uintptr_t address, int32_t* line = nullptr) const;

    // Adds address with value (not 0) and a line; false when the map is full
    // or has no table. The caller holds the lock that serialises inserts.
    bool insert(uintptr_t address, int32_t value, int32_t line = 0);

    // Forgets every entry that test accepts and returns how many; the
    // addresses then have no value until inserted again. Only for addresses
    // no thread can be looking up (their object is unloaded). The caller
    // holds the insert lock.
    size_t forget(ForgetTest test, void* context);

    // True once no further address can be added. Safe from any thread.
    bool full() const { return __atomic_load_n(&full_, __ATOMIC_ACQUIRE); }

    // Slots taken, forgotten ones included.
    size_t count() const { return count_; }

    // Frees the table and empties the map. Only for maps no other thread
    // can reach (the hooks' map lives as long as the process).
    void release();

private:
    struct Slot {
        uintptr_t address;  // 0: empty; kForgotten: free again; published last, with release order
        int32_t value;
        int32_t line;
    };
    // No code lies at the last address.
    static constexpr uintptr_t kForgotten = ~uintptr_t{0};
    size_t slotOf(uintptr_t address) const;

    Slot* slots_;
    size_t mask_;
    unsigned shift_;
    size_t count_;
    size_t limit_;
    bool full_;
};

// ---- Naming a code address ---------------------------------------------------

struct FunctionName {
    // Demangled. Without a symbol that covers the address, the object's file
    // name and the offset in it, as addr2line takes them ("libfoo.so+0x1a2b");
    // outside every object the address itself ("0x7f12...").
    std::string name;
    // Short: the source file's name without its directory where the debug
    // information has it, else the object's file name; "(unknown)" outside
    // every object.
    std::string file;
    int32_t line = 0;        // source line of the entry; 0 without debug information
    std::string sourcePath;  // the source file as the debug information names it; empty without
    std::string objectPath;  // the ELF object holding it; "(unknown)" when none does
    // What tells this object from another loaded at the same place later:
    // its load bias and the bytes of its GNU build-id note (empty without
    // one, or outside every object).
    uintptr_t objectBias = 0;
    std::string buildId;
};

// Names a code address from the loaded object that holds it: its full
// symbol table when the file carries one, else its dynamic symbol table,
// and its DWARF line table where the file has one (read with libdw, where
// the library was built with it). Each object's file is read once and its
// tables kept. Not thread-safe: callers serialise. May throw std::bad_alloc.
FunctionName describeFunction(const void* address);

// An address of a module file that need not be loaded in this process (a
// reader naming the stack of a process that died): the file at `path`
// (UTF-8), which was mapped from `moduleStart` (ELF: its mapping of file
// offset 0; PE: its image base). Build ids: ELF's GNU build id, PE's
// CodeView GUID and age.
struct FileAddressName {
    bool named = false;        // a symbol of the file covers the address
    FunctionName name;         // when named: the function, and its source line where known (line 0 without)
    std::string fileBuildId;   // the file's build id, empty without one or without a readable file
    bool fileRead = false;     // the file was read as an object of this system
};
// Each file is read once and kept. Not thread-safe. May throw std::bad_alloc.
FileAddressName describeFileAddress(const std::string& path, uint64_t moduleStart, uint64_t address);

// Whether this build places addresses in their source (DWARF lines).
bool readsSourceLines();

// An object describeFunction named an address of, since unloaded.
struct UnloadedObject {
    std::string path;  // as objectPath gave it
    uintptr_t bias;
    std::string buildId;
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;  // its loaded segments, [first, end)
};

// The objects described before and unloaded since the last call, dropped
// from the tables describeFunction keeps, so that an object loaded at their
// addresses later is read afresh. When the loader has unloaded nothing since
// the last call this is one step of dl_iterate_phdr. Not thread-safe:
// callers serialise it with describeFunction. May throw std::bad_alloc
// (then nothing is dropped and the next call looks again).
std::vector<UnloadedObject> takeUnloadedObjects();

// The part of a path after its last '/'.
std::string fileNameOf(const std::string& path);

// The address as "0x" and lower-case hex digits, into out (at least 19
// bytes).
void formatAddress(const void* address, char* out, size_t size);

}  // namespace zelk::functions

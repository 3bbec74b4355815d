// The compiler's function-instrumentation hooks. A program built with
// -finstrument-functions calls __cyg_profile_func_enter and
// __cyg_profile_func_exit around every function; preloaded (LD_PRELOAD) or
// linked, this library turns them into traceEntryAPI and traceExitAPI calls.
//
// Each function address is registered once as a routine, named from its
// object's symbols and placed by its debug information (file and line of its
// entry) or else by its object's file name, and its routine id and line kept
// in a lock-free map. A hit costs
// a load of traceOn, a thread-local test and a probe of the map before the
// entry point; a miss takes the registration lock, which is held while the
// name is looked up and the core registers the routine (registration lock
// first, then the core's own locks; the core never calls back).
//
// A function the settings leave out (FNX, FNI, FNO, FNN) is judged when it
// is named and kept in the map as excluded: its later calls cost the probe
// and make no record. Under a depth limit (FND) each thread counts the
// traced functions it is inside; a call made with the limit reached, and
// every call inside it, only counts itself in and out, without a probe.
//
// An unloaded object's addresses are forgotten before anything can be named
// at them again: this library's dlclose, which the program's calls reach
// ahead of the C library's, looks after each unload, and every miss looks
// too, for unloads that went past it. A hit stays as it was. Windows has
// no dlclose to stand before: there the misses alone look.
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "functions/functions.h"
#include "platform/platform.h"
#include "trace/layout.h"  // the core's default routine capacity
#include "zelktrace.h"

#ifdef _WIN32
// Exported from the DLL under their plain C names.
#define ZELK_FN_HOOK extern "C" __declspec(dllexport) __attribute__((no_instrument_function))
#else
#define ZELK_FN_HOOK extern "C" __attribute__((visibility("default"), no_instrument_function))
#endif
#define ZELK_FN_INTERNAL __attribute__((no_instrument_function))

namespace zelk::functions {
namespace {

// Set while this thread runs the hooks' own code: a hook called from
// anything they call (an instrumented operator new or malloc, a signal
// handler) returns at once, so the hooks never recurse. Its enter and its
// exit both fall inside the flagged span, so the pair stays balanced.
// Initial-exec: reaching it must not allocate.
__attribute__((tls_model("initial-exec"))) thread_local unsigned char t_inHook = 0;

// Under a depth limit: the traced functions this thread is inside (their
// Enter records made by the hooks), and the calls open beyond the limit.
// While any of the latter is open every entry and exit only counts, so the
// two stay paired whatever the functions are.
__attribute__((tls_model("initial-exec"))) thread_local int32_t t_tracedDepth = 0;
__attribute__((tls_model("initial-exec"))) thread_local int32_t t_tooDeep = 0;

enum State : int { kUnset = 0, kReady = 1, kFailed = 2 };

// Everything below is constant-initialised: hooks may run before any
// constructor of this library.
unsigned char g_registrationLock = 1;  // exs spin lock, free; guards inserts and the symbol cache
int g_state = kUnset;                  // published with release once settings and map are set
struct HookSettings {
    int32_t component;
    int32_t level;
    int32_t maxDepth;  // 0: none
};
HookSettings g_settings = {kDefaultFunctionComponent, kDefaultFunctionLevel, 0};
// Null without patterns. Never freed: hooks may run while the process ends.
const FunctionFilter* g_filter = nullptr;
AddressMap g_map;

// Value of an address the settings leave out.
constexpr int32_t kExcluded = -2;
static_assert(kExcluded != AddressMap::kRefused, "told apart from a refused routine");

// The names matter only when a routine is registered; later entries pass
// its id and any non-null names.
constexpr const char* kNoName = "";

// Entries beyond the routine table allow for functions the core refused.
constexpr size_t kExtraEntries = 1024;
constexpr size_t kExcludedEntriesPerRoutine = 8;

// Keeps the caller's errno: the hooks run in the middle of any function,
// and the slow path opens and reads files.
using platform::ErrorKeeper;

// The entries of unloaded objects, kept so that the same build loaded again
// at the same place takes its routines back rather than a second set: an
// object is the same when its path, load bias and build-id are (without a
// build-id it never is). Guarded by the registration lock; never destroyed,
// like the symbol cache.
struct ForgottenObject {
    std::string path;
    uintptr_t bias;
    std::string buildId;
};
struct ForgottenEntry {
    int32_t value;
    int32_t line;
    size_t object;  // in objects
};
struct Forgotten {
    std::vector<ForgottenObject> objects;
    std::unordered_map<uintptr_t, ForgottenEntry> entries;
};

ZELK_FN_INTERNAL Forgotten& forgotten() {
    static auto* memory = new Forgotten();
    return *memory;
}

constexpr size_t kNotKept = ~size_t{0};

struct ForgetContext {
    const std::vector<UnloadedObject>* gone;
    const std::vector<size_t>* kept;  // each one's place in Forgotten::objects, or kNotKept
};

ZELK_FN_INTERNAL bool forgetIfUnloaded(void* context, uintptr_t address, int32_t value, int32_t line) {
    const auto* c = static_cast<const ForgetContext*>(context);
    for (size_t k = 0; k < c->gone->size(); ++k) {
        for (const auto& [low, high] : (*c->gone)[k].ranges) {
            if (address < low || address >= high) continue;
            if ((*c->kept)[k] != kNotKept) {
                try {
                    forgotten().entries[address] = ForgottenEntry{value, line, (*c->kept)[k]};
                } catch (...) {
                    // Then it is registered anew if it comes back.
                }
            }
            return true;
        }
    }
    return false;
}

// Forgets the entries of the objects unloaded since the last look. Caller
// holds the registration lock, with the map ready.
ZELK_FN_INTERNAL void forgetUnloadedLocked() {
    std::vector<UnloadedObject> gone;
    std::vector<size_t> kept;
    try {
        gone = takeUnloadedObjects();
        if (gone.empty()) return;
        kept.assign(gone.size(), kNotKept);
    } catch (...) {
        return;  // nothing was dropped: the next look tries again
    }
    auto& objects = forgotten().objects;
    for (size_t k = 0; k < gone.size(); ++k) {
        const UnloadedObject& g = gone[k];
        if (g.buildId.empty()) continue;
        for (size_t i = 0; i < objects.size() && kept[k] == kNotKept; ++i)
            if (objects[i].bias == g.bias && objects[i].path == g.path && objects[i].buildId == g.buildId) kept[k] = i;
        if (kept[k] != kNotKept) continue;
        try {
            objects.push_back(ForgottenObject{g.path, g.bias, g.buildId});
            kept[k] = objects.size() - 1;
        } catch (...) {
        }
    }
    ForgetContext context{&gone, &kept};
    g_map.forget(forgetIfUnloaded, &context);
}

// The value and line address had when its object was unloaded, when named
// shows the same object back at the same place; the kept entry is dropped
// either way.
ZELK_FN_INTERNAL bool takeForgotten(uintptr_t address, const FunctionName& named, int32_t* value, int32_t* line) {
    auto& memory = forgotten();
    const auto found = memory.entries.find(address);
    if (found == memory.entries.end()) return false;
    const ForgottenEntry entry = found->second;
    memory.entries.erase(found);
    const ForgottenObject& object = memory.objects[entry.object];
    if (named.buildId.empty() || named.buildId != object.buildId || named.objectBias != object.bias ||
        named.objectPath != object.path)
        return false;
    *value = entry.value;
    *line = entry.line;
    return true;
}

class RegistrationGuard {
public:
    ZELK_FN_INTERNAL RegistrationGuard() { exsEnter(&g_registrationLock); }
    ZELK_FN_INTERNAL ~RegistrationGuard() { exsExit(&g_registrationLock); }
    RegistrationGuard(const RegistrationGuard&) = delete;
    RegistrationGuard& operator=(const RegistrationGuard&) = delete;
};

ZELK_FN_INTERNAL inline bool recording() { return __atomic_load_n(&traceOn, __ATOMIC_RELAXED) != 0; }

// Reads the settings once and allocates the map. Caller holds the
// registration lock.
ZELK_FN_INTERNAL void initialiseLocked() {
    if (__atomic_load_n(&g_state, __ATOMIC_RELAXED) != kUnset) return;
    int64_t capacity = 0;
    try {
        FunctionSettings s = parseFunctionSettings(getenv("ZELKQUARNTRACE"));
        g_settings = HookSettings{s.component, s.level, s.maxDepth > 0 ? s.maxDepth : 0};
        if (!s.filter.empty()) g_filter = new FunctionFilter(std::move(s.filter));
        capacity = s.routineCapacity;
    } catch (...) {
        // Rather than trace what the settings leave out, trace nothing.
        __atomic_store_n(&g_state, kFailed, __ATOMIC_RELEASE);
        return;
    }
    if (capacity <= 0 || capacity > (int64_t{1} << 20)) capacity = zelk::kDefaultRoutineCapacity;
    // Functions left out take entries too, and a C++ program's headers
    // alone can give thousands of them.
    const size_t excludedEntries = g_filter != nullptr ? kExcludedEntriesPerRoutine * static_cast<size_t>(capacity) : 0;
    const bool allocated = g_map.init(static_cast<size_t>(capacity) + kExtraEntries + excludedEntries);
    __atomic_store_n(&g_state, allocated ? kReady : kFailed, __ATOMIC_RELEASE);
}

// The first entry of a function: names it, judges it by the filter and
// registers it, which also makes its Enter record. Without memory for the
// name it is registered under its address. True when it was entered as a
// traced function.
ZELK_FN_INTERNAL bool registerAndEnter(void* function) {
    ErrorKeeper keepErrno;
    const uintptr_t address = reinterpret_cast<uintptr_t>(function);
    int32_t id;
    {
        RegistrationGuard guard;
        initialiseLocked();
        if (__atomic_load_n(&g_state, __ATOMIC_RELAXED) != kReady) return false;
        forgetUnloadedLocked();
        id = g_map.find(address);
        if (id == 0) {  // still unknown: no other thread registered it meanwhile
            if (g_map.full()) return false;
            const HookSettings& s = g_settings;
            int32_t line = 0;
            bool restored = false;
            try {
                const FunctionName named = describeFunction(function);
                line = named.line;
                restored = takeForgotten(address, named, &id, &line);
                if (!restored) {
                    if (g_filter != nullptr && filterExcludes(*g_filter, named.name.c_str(), named.objectPath.c_str(),
                                                              named.sourcePath.c_str()))
                        id = kExcluded;
                    else
                        id = traceEntryAPI(0, named.name.c_str(), s.component, s.level, named.file.c_str(), line);
                }
            } catch (...) {
                forgotten().entries.erase(address);
                char hex[2 + 2 * sizeof(uintptr_t) + 1];
                formatAddress(function, hex, sizeof hex);
                if (g_filter != nullptr && filterExcludes(*g_filter, hex, "(unknown)", ""))
                    id = kExcluded;
                else
                    id = traceEntryAPI(0, hex, s.component, s.level, "(unknown)", 0);
            }
            if (restored) {
                // Its object back: its routine, and an Enter record as on a hit.
                g_map.insert(address, id, id > 0 ? line : 0);
                if (id > 0) traceEntryAPI(id, kNoName, s.component, s.level, kNoName, line);
                return id > 0;
            }
            if (id > 0) {
                g_map.insert(address, id, line);
            } else if (id == kExcluded) {
                // The settings do not change: so it stays for the process.
                g_map.insert(address, kExcluded);
            } else if (recording()) {
                // Filtered out or the routine table is full: so it stays for
                // this trace, and asking again would take the lock each time.
                g_map.insert(address, AddressMap::kRefused);
            }
            return id > 0;
        }
    }
    if (id > 0) {
        int32_t line = 0;
        g_map.find(address, &line);
        traceEntryAPI(id, kNoName, g_settings.component, g_settings.level, kNoName, line);
    }
    return id > 0;
}

// Whether the entry made an Enter record of a traced function.
ZELK_FN_INTERNAL bool enterTraced(void* function) {
    if (__atomic_load_n(&g_state, __ATOMIC_ACQUIRE) == kReady) {
        int32_t line = 0;
        const int32_t id = g_map.find(reinterpret_cast<uintptr_t>(function), &line);
        if (id > 0) {
            traceEntryAPI(id, kNoName, g_settings.component, g_settings.level, kNoName, line);
            return true;
        }
        if (id < 0 || g_map.full()) return false;  // refused or excluded
    } else if (__atomic_load_n(&g_state, __ATOMIC_ACQUIRE) == kFailed) {
        return false;
    }
    return registerAndEnter(function);
}

ZELK_FN_INTERNAL void enterFunction(void* function) {
    // Settings are read once the state is ready (until then no limit).
    const int32_t limit = __atomic_load_n(&g_state, __ATOMIC_ACQUIRE) == kReady ? g_settings.maxDepth : 0;
    if (limit > 0 && (t_tooDeep > 0 || t_tracedDepth >= limit)) {
        ++t_tooDeep;
        return;
    }
    if (enterTraced(function) && g_settings.maxDepth > 0) ++t_tracedDepth;
}

ZELK_FN_INTERNAL void exitFunction(void* function) {
    if (__atomic_load_n(&g_state, __ATOMIC_ACQUIRE) != kReady) return;
    const int32_t limit = g_settings.maxDepth;
    if (limit > 0 && t_tooDeep > 0) {
        --t_tooDeep;
        return;
    }
    // A function whose entry was not traced has no id here, or has one that
    // its entry also found: entries and exits stay paired.
    const int32_t id = g_map.find(reinterpret_cast<uintptr_t>(function));
    if (id <= 0) return;
    traceExitAPI(id, 0, 0);
    if (limit > 0 && t_tracedDepth > 0) --t_tracedDepth;
}

// The hooks' own work outside the two hooks (the load, an unload), under
// the registration lock and flagged as inside the hooks, so that what it
// reaches (an instrumented operator new or destructor) records nothing.
template <typename Work>
ZELK_FN_INTERNAL void insideHooksLocked(Work work) {
    t_inHook = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    {
        RegistrationGuard guard;
        work();
    }
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    t_inHook = 0;
}

#ifndef _WIN32
// After an unload: forgets what the unloaded objects held.
ZELK_FN_INTERNAL void noticeUnload() {
    // Inside the hooks (an instrumented destructor that unloads) the next
    // miss looks instead.
    if (t_inHook != 0 || __atomic_load_n(&g_state, __ATOMIC_ACQUIRE) != kReady) return;
    ErrorKeeper keepErrno;
    insideHooksLocked([] { forgetUnloadedLocked(); });
}

using CloseFunction = int (*)(void*);
CloseFunction g_nextDlclose = nullptr;
#endif

// Reads the settings at load, as the core reads the variable; a hook that
// comes first does it itself.
__attribute__((constructor, no_instrument_function)) void loadFunctionTracing() {
    ErrorKeeper keepErrno;
    // The patterns are allocated, maybe by an instrumented operator new.
    insideHooksLocked([] { initialiseLocked(); });
}

}  // namespace
}  // namespace zelk::functions

// Found by the core's configuration step (platform::symbolLoaded), which then
// sizes the string area for the routine table.
ZELK_FN_HOOK int zelkFunctionTracingLoaded() noexcept { return 1; }

namespace {
constexpr bool sameText(const char* a, const char* b) {
    return *a == *b && (*a == '\0' || sameText(a + 1, b + 1));
}
static_assert(sameText(zelk::kFunctionTracingMarker, "zelkFunctionTracingLoaded"),
              "the marker the configuration step looks for");
}  // namespace

#ifndef _WIN32
// The loader's dlclose, then a look at what it unloaded. Found before the
// call, so that the call's own error is what dlerror reports.
ZELK_FN_HOOK int dlclose(void* handle) noexcept {
    using namespace zelk::functions;
    CloseFunction next = __atomic_load_n(&g_nextDlclose, __ATOMIC_ACQUIRE);
    if (next == nullptr) {
        void* symbol = dlsym(RTLD_NEXT, "dlclose");
        if (symbol == nullptr) return -1;
        static_assert(sizeof next == sizeof symbol, "a function's address fits a pointer");
        memcpy(&next, &symbol, sizeof next);
        __atomic_store_n(&g_nextDlclose, next, __ATOMIC_RELEASE);
    }
    const int result = next(handle);
    if (result == 0) noticeUnload();
    return result;
}
#endif

ZELK_FN_HOOK void __cyg_profile_func_enter(void* function, void* callSite) noexcept {
    (void)callSite;
    using namespace zelk::functions;
    if (!recording() || t_inHook != 0) return;
    t_inHook = 1;
    // Keeps the compiler from moving the flag's stores across the body, as
    // seen by a signal handler on this thread.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    enterFunction(function);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    t_inHook = 0;
}

ZELK_FN_HOOK void __cyg_profile_func_exit(void* function, void* callSite) noexcept {
    (void)callSite;
    using namespace zelk::functions;
    if (!recording() || t_inHook != 0) return;
    t_inHook = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    exitFunction(function);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    t_inHook = 0;
}

// Loads the shared library, records through it and unloads it, again and
// again: each load configures a trace and each unload ends it. Under
// LeakSanitizer any allocation an unload leaves behind is reported at exit.
//   zelk_dlopen_client LIBRARY CYCLES
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

using EntryFunction = int (*)(int, const char*, int, int, const char*, int);
using TextFunction = void (*)(int, int, const char*, int);
using ExitFunction = void (*)(int, int, int);

template <typename Function>
Function lookUp(void* library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* path = argv[1];
    const int cycles = std::atoi(argv[2]);
    int unloaded = 0;
    for (int i = 0; i < cycles; ++i) {
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            return 2;
        }
        const auto entry = lookUp<EntryFunction>(library, "traceEntryAPI");
        const auto text = lookUp<TextFunction>(library, "traceTextAPI");
        const auto leave = lookUp<ExitFunction>(library, "traceExitAPI");
        if (entry == nullptr || text == nullptr || leave == nullptr) return 2;
        const int id = entry(0, "loadCycle", 1, 1, "dlopen_client.cpp", 30);
        text(id, i, "recorded in this load", 31);
        leave(id, 0, 32);
        if (dlclose(library) != 0) return 3;
        // Gone from the process, so that the next load starts afresh.
        if (void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(still);
        } else {
            ++unloaded;
        }
    }
    std::printf("unloaded=%d\n", unloaded);
    return 0;
}

// A small multi-threaded program built with -finstrument-functions and no
// line of tracing code, run by tests/functions_test.cpp. Its own functions
// have names only in its full symbol table (it is linked without
// -rdynamic); its library's only in the dynamic one.
//   fn_demo                 threads and calls, then prints what it saw
//   fn_demo nested          calls a function directly and again deeper
//                           down, then prints the sum
//   fn_demo plugin <path>   loads the library at path, deletes the file,
//                           then calls into it
//   fn_demo reload <first> <function> <second> <function> [past]
//                           calls a function of first, unloads it, then
//                           one of second, most often loaded where first
//                           was; prints the two functions' addresses
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace fnlib {
int scale(int x);
}

namespace demo {

int leaf(int x) { return x * 2 + 1; }

struct Worker {
    static int run(int calls);
};

int Worker::run(int calls) {
    int sum = 0;
    for (int i = 0; i < calls; ++i) sum += leaf(i);
    return sum;
}

}  // namespace demo

constexpr int kThreads = 4;
constexpr int kCalls = 50;

static int helper(int calls) { return demo::Worker::run(calls); }

static int readErrno() { return errno; }

extern "C" void* threadMain(void* arg) {
    *static_cast<int*>(arg) = helper(kCalls) + fnlib::scale(2);
    return nullptr;
}

// An instrumented global allocator: the hooks' own allocations come back
// into them through it. ThreadSanitizer owns operator new itself.
#include "demo_allocator.h"
#if !defined(ZELK_DEMO_SANITIZER_ALLOCATOR)
void* operator new(std::size_t size) {
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

// The hooks find the library's file gone when they name its function, and
// must leave errno as it was all the same.
static int callDeletedPlugin(const char* path) {
    void* plugin = dlopen(path, RTLD_NOW);
    if (plugin == nullptr) return 1;
    auto* pluginErrno = reinterpret_cast<int (*)()>(dlsym(plugin, "pluginErrno"));
    if (pluginErrno == nullptr || unlink(path) != 0) return 1;
    errno = 4242;
    const int seen = pluginErrno();
    std::printf("plugin errno=%d\n", seen);
    return 0;
}

using Reloaded = int (*)(int);

// Calls the library's function with 1 and unloads the library; with past,
// through the C library's own dlclose, past any that comes before it.
// -1 on any failure.
static int callAndUnload(const char* path, const char* function, bool past, void** address) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return -1;
    *address = dlsym(library, function);
    if (*address == nullptr) return -1;
    const int result = reinterpret_cast<Reloaded>(*address)(1);
    int (*unload)(void*) = dlclose;
    if (past) {
        void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        unload = libc != nullptr ? reinterpret_cast<int (*)(void*)>(dlsym(libc, "dlclose")) : nullptr;
    }
    return unload != nullptr && unload(library) == 0 ? result : -1;
}

// First called after an unload that went past the hooks' dlclose.
static int afterUnload(int x) { return x; }

static int reload(char** argv, bool past) {
    void* first = nullptr;
    void* second = nullptr;
    int a = callAndUnload(argv[2], argv[3], past, &first);
    if (past) a = afterUnload(a);
    const int b = callAndUnload(argv[4], argv[5], false, &second);
    std::printf("first=%p second=%p results=%d,%d\n", first, second, a, b);
    return a < 0 || b < 0 ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "nested") == 0) {
        const int sum = demo::leaf(1) + helper(1) + demo::leaf(2);
        std::printf("nested=%d\n", sum);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "plugin") == 0) return callDeletedPlugin(argv[2]);
    if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "reload") == 0)
        return reload(argv, argc == 7 && std::strcmp(argv[6], "past") == 0);

    // The first entry of readErrno names it from the files on disk; the
    // value set here must still be there inside it.
    errno = 4242;
    const int seen = readErrno();

    pthread_t threads[kThreads];
    int results[kThreads] = {};
    for (int i = 0; i < kThreads; ++i) pthread_create(&threads[i], nullptr, threadMain, &results[i]);
    for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], nullptr);

    int* boxed = new int(results[0]);
    const int sum = *boxed;
    delete boxed;
    std::printf("errno=%d sum=%d\n", seen, sum);
    return 0;
}

// POSIX implementation of the platform layer.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/regfile.h"
#include "trace/trace.h"
#include "zelktrace.h"

namespace zelk::platform {
namespace {

// 0 until the thread first asks; reset in a forked child.
thread_local uint32_t t_cachedThreadId = 0;

// The clock's zero: the moment the library was loaded (set by the load hook,
// or by the first reading if a client calls in before it).
int64_t g_loadTimeNs = 0;
ClockHook g_clockHook = nullptr;
OpenHook g_openHook = nullptr;

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

uint32_t processId() { return static_cast<uint32_t>(getpid()); }

uint32_t threadId() {
    uint32_t id = t_cachedThreadId;
    if (id == 0) {
        id = static_cast<uint32_t>(syscall(SYS_gettid));
        t_cachedThreadId = id;
    }
    return id;
}

uint32_t nowMs() {
    ClockHook hook = __atomic_load_n(&g_clockHook, __ATOMIC_ACQUIRE);
    if (hook != nullptr) return hook();
    int64_t base = __atomic_load_n(&g_loadTimeNs, __ATOMIC_RELAXED);
    if (base == 0) {
        int64_t now = monotonicNs();
        int64_t expected = 0;
        __atomic_compare_exchange_n(&g_loadTimeNs, &expected, now, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
        base = __atomic_load_n(&g_loadTimeNs, __ATOMIC_RELAXED);
    }
    // Wraps at 2^32 ms (about 49.7 days), as the record's field does.
    return static_cast<uint32_t>(static_cast<uint64_t>(monotonicNs() - base) / 1000000u);
}

void sleepOneMs() {
    // A signal cuts the sleep short: sleep the rest. The spin locks sleep
    // here on behalf of their callers, whose errno stays as it was.
    const int savedErrno = errno;
    timespec ts{0, 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    errno = savedErrno;
}

char* copyEnvironment(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr || value[0] == '\0') return nullptr;
    return strdup(value);
}

char pathSeparator() { return '/'; }

char* currentDirectory() {
    for (size_t size = 256; size <= (size_t{1} << 20); size *= 2) {
        char* buffer = static_cast<char*>(malloc(size));
        if (buffer == nullptr) return nullptr;
        if (getcwd(buffer, size) != nullptr) return buffer;
        free(buffer);
        if (errno != ERANGE) return nullptr;
    }
    return nullptr;
}

FILE* openFile(const char* path, FileMode mode) {
    OpenHook hook = __atomic_load_n(&g_openHook, __ATOMIC_ACQUIRE);
    if (hook != nullptr) return hook(path, mode);
    switch (mode) {
        case FileMode::ReadBinary: return fopen(path, "rb");
        case FileMode::WriteBinary: return fopen(path, "wb");
        case FileMode::UpdateBinary: return fopen(path, "r+b");
        case FileMode::WriteText: return fopen(path, "w");
        case FileMode::AppendText: return fopen(path, "a+");
    }
    return nullptr;
}

bool streamIsBinary(FILE*) { return false; }

bool listDirectory(const char* directory, void (*visit)(const char*, void*), void* context) {
    DIR* dir = opendir(directory);
    if (dir == nullptr) return false;
    while (dirent* entry = readdir(dir)) visit(entry->d_name, context);
    closedir(dir);
    return true;
}

bool createSharedFileMapping(const char* path, size_t size, SharedFileMapping* mapping) {
    if (path == nullptr || mapping == nullptr || size == 0) return false;
    // O_EXCL with O_CREAT never follows a link and never opens what is
    // there already, so nothing another user planted is written.
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat status;
    bool made = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (made) {
        int result;
        do {
            result = posix_fallocate(fd, 0, static_cast<off_t>(size));
        } while (result == EINTR);
        made = result == 0;
    }
    void* address = MAP_FAILED;
    if (made) address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);  // the mapping keeps the file
    if (address == MAP_FAILED) {
        unlink(path);
        return false;
    }
    *mapping = SharedFileMapping{address, size, 0};
    return true;
}

void releaseSharedFileMapping(SharedFileMapping* mapping) {
    if (mapping == nullptr || mapping->address == nullptr) return;
    munmap(mapping->address, mapping->size);
    *mapping = SharedFileMapping{nullptr, 0, 0};
}

bool removeFile(const char* path) { return path != nullptr && unlink(path) == 0; }

bool processRunning(uint32_t processId) {
    if (processId == 0 || processId > static_cast<uint32_t>(INT_MAX)) return false;
    // EPERM: it exists, under another user.
    return kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

bool readRegistryValue(const char* keyName, const char* valueName, unsigned char* buffer,
                       uint32_t capacity, uint32_t* length) {
    const char* file = getenv("ZELKREGISTRY");
    if (file == nullptr || file[0] == '\0') file = "/etc/zelk/registry.reg";
    return readRegistryFileValue(file, keyName, valueName, buffer, capacity, length);
}

SavedError saveError() { return SavedError{errno, 0}; }
void restoreError(const SavedError& saved) { errno = saved.errnoValue; }

void setClockHook(ClockHook hook) { __atomic_store_n(&g_clockHook, hook, __ATOMIC_RELEASE); }
void setOpenHook(OpenHook hook) { __atomic_store_n(&g_openHook, hook, __ATOMIC_RELEASE); }

namespace {

void onForkChild() {
    t_cachedThreadId = 0;
    zelk::forgetInheritedTrace();
}

// Load and unload hooks stand in for the Windows entry routine. The clock's
// zero is taken first so that records made during configuration count from
// the load.
__attribute__((constructor(101))) void onLoad() {
    SavedError saved = saveError();
    int64_t expected = 0;
    __atomic_compare_exchange_n(&g_loadTimeNs, &expected, monotonicNs(), false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
    pthread_atfork(nullptr, nullptr, onForkChild);
    CZelkTrace::processAttach(1);
    restoreError(saved);
}

__attribute__((destructor(101))) void onUnload() {
    SavedError saved = saveError();
    CZelkTrace::processAttach(0);
    restoreError(saved);
}

}  // namespace
}  // namespace zelk::platform

// POSIX implementation of the platform layer.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#if defined(__linux__)
#include <linux/membarrier.h>
#endif
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/hooks.h"
#include "platform/platform.h"
#include "platform/regfile.h"

namespace zelk::platform {
namespace {

// 0 until the thread first asks; reset in a forked child.
thread_local uint32_t t_cachedThreadId ZELK_SIGNAL_SAFE_TLS = 0;

// The clock's zero: the moment the library was loaded (set by the load hook,
// or by the first reading if a client calls in before it).
int64_t g_loadTimeNs = 0;
ClockHook g_clockHook = nullptr;

// One key whose destructor runs onThreadExit's handler; made at load.
pthread_key_t g_threadExitKey;
bool g_threadExitKeyMade = false;
void (*g_threadExitHandler)(void*) = nullptr;

void runThreadExitHandler(void* value) {
    if (auto handler = __atomic_load_n(&g_threadExitHandler, __ATOMIC_ACQUIRE)) handler(value);
}

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t loadTimeNs() {
    int64_t base = __atomic_load_n(&g_loadTimeNs, __ATOMIC_RELAXED);
    if (base == 0) {
        int64_t expected = 0;
        __atomic_compare_exchange_n(&g_loadTimeNs, &expected, monotonicNs(), false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
        base = __atomic_load_n(&g_loadTimeNs, __ATOMIC_RELAXED);
    }
    return base;
}

// ---- The counter cache of the millisecond clock ------------------------------
// Reading CLOCK_MONOTONIC through the vDSO costs about three times what
// reading the time-stamp counter does. Each thread keeps the millisecond of
// its last real reading together with the counter values for which that
// millisecond cannot have ended yet:
//   from  = the counter read just after the reading: a counter at or above
//           it is read no earlier than the reading, so the millisecond has
//           not gone back;
//   until = the counter read just before the reading, plus the rest of the
//           millisecond at the counter's lowest possible rate: a counter
//           below it is read before the millisecond ends.
// A counter outside [from, until), one that went backwards included, reads
// the clock again. The lowest rate is calibrated against the clock once
// enough time has passed since the load, with a margin far above what
// time adjustments can slew the monotonic clock by.

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kCalibrationNs = 20 * kNsPerMs;  // the measured interval
constexpr uint64_t kRateMarginShift = 6;           // the rate less 1/64 (1.6 %)
constexpr int64_t kBoundaryGuardNs = 20000;        // each window ends 20 us early

struct CounterWindow {
    uint64_t from;
    uint64_t until;
    uint32_t ms;
};
// Empty (from above until) until the thread's first real reading.
thread_local CounterWindow t_window ZELK_SIGNAL_SAFE_TLS = {1, 0, 0};

bool g_counterUsable = false;       // set by the load check, after the two below
uint64_t g_calibrationTicks = 0;    // counter just after the load's reading
int64_t g_calibrationNs = 0;        // that reading
uint64_t g_lowestTicksPerMs = 0;    // 0 until calibrated
CounterHook g_counterHook = nullptr;
uint64_t g_hookTicksPerMs = 0;

#if defined(__x86_64__) || defined(__i386__)
// Around the real reading, RDTSCP: it waits until every earlier instruction
// has executed, so the window's bounds are not read ahead of the reading.
inline uint64_t readCounterOrdered() {
    unsigned int processor;
    return __rdtscp(&processor);
}

// For the test against a window, plain RDTSC (half the cost). Read ahead of
// earlier instructions it gives a smaller value, by nanoseconds: below the
// window it only forces a real reading, and inside it the window's end lies
// 20 us before the millisecond's.
inline uint64_t readCounter() { return __rdtsc(); }

// CPUID: leaf 0x80000007 EDX bit 8 is the invariant counter, leaf
// 0x80000001 EDX bit 27 is RDTSCP.
bool processorCounterInvariant() {
    unsigned int eax, ebx, ecx, edx;
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u) return false;
    if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0 || (edx & (1u << 27)) == 0) return false;
    return __get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1u << 8)) != 0;
}
#else
inline uint64_t readCounterOrdered() { return 0; }
inline uint64_t readCounter() { return 0; }
bool processorCounterInvariant() { return false; }
#endif

// The kernel keeps time by the counter only while it trusts it across every
// processor: it falls back to another clocksource when it finds it drifting.
bool kernelKeepsTimeByCounter() {
    const int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                        O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char name[16] = {};
    const ssize_t length = read(fd, name, sizeof name - 1);
    close(fd);
    return length >= 3 && strncmp(name, "tsc", 3) == 0 && (length == 3 || name[3] == '\n');
}

inline uint64_t counterNow(CounterHook hook) { return hook != nullptr ? hook() : readCounter(); }
inline uint64_t counterNowOrdered(CounterHook hook) { return hook != nullptr ? hook() : readCounterOrdered(); }

uint64_t lowestTicksPerMs(CounterHook hook) {
    return __atomic_load_n(hook != nullptr ? &g_hookTicksPerMs : &g_lowestTicksPerMs, __ATOMIC_RELAXED);
}

// Once the interval since the load's reading is long enough: the ticks that
// surely passed (counter before this reading less counter after that one)
// over the nanoseconds, less the margin.
void calibrate(uint64_t ticksBefore, int64_t ns) {
    const int64_t elapsedNs = ns - g_calibrationNs;
    if (elapsedNs < kCalibrationNs || ticksBefore <= g_calibrationTicks) return;
    const unsigned __int128 ticks = ticksBefore - g_calibrationTicks;
    uint64_t perMs = static_cast<uint64_t>(ticks * kNsPerMs / static_cast<uint64_t>(elapsedNs));
    perMs -= perMs >> kRateMarginShift;
    if (perMs > 0) __atomic_store_n(&g_lowestTicksPerMs, perMs, __ATOMIC_RELAXED);
}

// The real reading, and this thread's new window around it.
uint32_t readAndCache(CounterHook hook, int64_t base) {
    const uint64_t before = counterNowOrdered(hook);
    const int64_t ns = monotonicNs();
    const uint64_t after = counterNowOrdered(hook);
    const int64_t sinceLoad = ns - base;
    const uint32_t ms = static_cast<uint32_t>(static_cast<uint64_t>(sinceLoad) / kNsPerMs);
    uint64_t perMs = lowestTicksPerMs(hook);
    if (perMs == 0 && hook == nullptr && counterClockUsable()) {
        calibrate(before, ns);
        perMs = lowestTicksPerMs(hook);
    }
    const int64_t leftNs = kNsPerMs - static_cast<int64_t>(static_cast<uint64_t>(sinceLoad) % kNsPerMs) -
                           kBoundaryGuardNs;
    if (perMs == 0 || leftNs <= 0 || after < before) {
        t_window = {1, 0, 0};
        return ms;
    }
    const uint64_t span = static_cast<uint64_t>(static_cast<unsigned __int128>(leftNs) * perMs / kNsPerMs);
    t_window = {after, before + span < before ? UINT64_MAX : before + span, ms};
    return ms;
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
    const CounterHook counterHook = __atomic_load_n(&g_counterHook, __ATOMIC_ACQUIRE);
    if (counterHook == nullptr && !counterClockUsable()) return clockMs();
    const uint64_t counter = counterNow(counterHook);
    const CounterWindow window = t_window;
    if (counter >= window.from && counter < window.until) return window.ms;
    return readAndCache(counterHook, loadTimeNs());
}

uint32_t clockMs() {
    // Wraps at 2^32 ms (about 49.7 days), as the record's field does.
    const int64_t base = loadTimeNs();
    return static_cast<uint32_t>(static_cast<uint64_t>(monotonicNs() - base) / kNsPerMs);
}

bool counterClockUsable() { return __atomic_load_n(&g_counterUsable, __ATOMIC_ACQUIRE); }

OrderClock orderClockKind() { return counterClockUsable() ? OrderClock::Counter : OrderClock::Monotonic; }

uint64_t orderClockNow() {
    if (counterClockUsable()) return readCounter();
    return static_cast<uint64_t>(monotonicNs());
}

uint32_t nowMsAt(uint64_t orderTime) {
    ClockHook hook = __atomic_load_n(&g_clockHook, __ATOMIC_ACQUIRE);
    if (hook != nullptr) return hook();
    // A stand-in counter is not the order clock: nowMs reads it.
    if (__atomic_load_n(&g_counterHook, __ATOMIC_ACQUIRE) != nullptr) return nowMs();
    if (!counterClockUsable())  // the order time is the monotonic clock's
        return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(orderTime) - loadTimeNs()) /
                                     kNsPerMs);
    const CounterWindow window = t_window;
    if (orderTime >= window.from && orderTime < window.until) return window.ms;
    return readAndCache(nullptr, loadTimeNs());
}

uint64_t orderClockNowMs(uint32_t* ms) {
    const uint64_t now = orderClockNow();
    *ms = nowMsAt(now);
    return now;
}

uint64_t orderClockTicksPerMs() {
    if (!counterClockUsable()) return kNsPerMs;
    // The clock read between two counter readings, again while they lie
    // more than 10 us apart (the thread was preempted between them).
    uint64_t before = 0;
    uint64_t after = 0;
    int64_t ns = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        before = readCounterOrdered();
        ns = monotonicNs();
        after = readCounterOrdered();
        const uint64_t lowest = lowestTicksPerMs(nullptr);
        if (after < before || lowest == 0 || after - before <= lowest / 100) break;
    }
    const uint64_t ticks = after >= before ? before + (after - before) / 2 : before;
    const int64_t elapsedNs = ns - g_calibrationNs;
    if (elapsedNs < kNsPerMs || ticks <= g_calibrationTicks) return 0;
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks - g_calibrationTicks) * kNsPerMs /
                                 static_cast<uint64_t>(elapsedNs));
}

void setCounterHook(CounterHook hook, uint64_t ticksPerMs) {
    __atomic_store_n(&g_hookTicksPerMs, ticksPerMs, __ATOMIC_RELAXED);
    __atomic_store_n(&g_counterHook, hook, __ATOMIC_RELEASE);
    t_window = {1, 0, 0};  // the calling thread's window was of the other counter
}

bool enableProcessBarrier() {
#if defined(__linux__) && defined(SYS_membarrier)
    // The expedited private barrier interrupts only the process's own
    // threads that are running; it must be registered before use. A kernel
    // without it, or a sandbox that refuses the call, leaves the fences.
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
#else
    return false;
#endif
}

void processBarrier() {
#if defined(__linux__) && defined(SYS_membarrier)
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0);
#endif
}

bool onThreadExit(void (*handler)(void*), void* value) {
    if (!__atomic_load_n(&g_threadExitKeyMade, __ATOMIC_ACQUIRE)) return false;
    __atomic_store_n(&g_threadExitHandler, handler, __ATOMIC_RELEASE);
    return pthread_setspecific(g_threadExitKey, value) == 0;
}

void sleepOneMs() {
    // A signal cuts the sleep short: sleep on to the same deadline. Sleeping
    // the remaining time instead never ends under signals every few tens of
    // microseconds, as the timer's slack is added to each rest. The spin
    // locks sleep here on behalf of their callers, whose errno stays as it
    // was.
    ErrorKeeper keepError;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_nsec -= 1000000000;
        ++deadline.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

char* copyEnvironment(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr || value[0] == '\0') return nullptr;
    return strdup(value);
}

bool symbolLoaded(const char* name) { return dlsym(RTLD_DEFAULT, name) != nullptr; }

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

char* absolutePath(const char* path) {
    if (path == nullptr) return nullptr;
    if (path[0] == '/') return strdup(path);
    char* directory = currentDirectory();
    if (directory == nullptr || path[0] == '\0') return directory;
    const size_t directoryLength = strlen(directory);
    const bool endsWithSeparator = directoryLength > 0 && directory[directoryLength - 1] == '/';
    const size_t size = directoryLength + 1 + strlen(path) + 1;
    char* joined = static_cast<char*>(malloc(size));
    if (joined != nullptr) snprintf(joined, size, "%s%s%s", directory, endsWithSeparator ? "" : "/", path);
    free(directory);
    return joined;
}

namespace {

// open(2)'s access flags of a mode; creation is openName's.
int openFlagsOf(const FileModeTraits& how) {
    int flags = how.reads && how.writes ? O_RDWR : how.writes ? O_WRONLY : O_RDONLY;
    if (how.appends) flags |= O_APPEND;
    return flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
}

int openRetrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the name as it is, or makes it new for a mode that creates, and says
// which: a file this call made is the process's own whoever the file system
// says owns it (a server that maps root to another user). The modes that
// empty a file mostly make new ones, so they try to make it first; appending
// mostly finds the file there. O_EXCL never follows a link: a link at the
// name fails the making, and the plain open below refuses it (ELOOP).
int openName(const char* path, const FileModeTraits& how, bool* created) {
    const int flags = openFlagsOf(how);
    bool makeFirst = how.creates && !how.appends;
    for (int attempt = 0; attempt < 4; ++attempt) {  // another process may make or remove it between
        if (makeFirst) {
            const int fd = openRetrying(path, flags | O_CREAT | O_EXCL, 0666);
            if (fd >= 0 || errno != EEXIST) {
                *created = fd >= 0;
                return fd;
            }
        }
        const int fd = openRetrying(path, flags, 0);
        if (fd >= 0 || errno != ENOENT || !how.creates) {
            *created = false;
            return fd;
        }
        makeFirst = true;
    }
    errno = EEXIST;
    return -1;
}

// The reason to refuse an opened file, as an errno value; 0 when it is a
// regular file the mode may use.
int refusalOf(const struct stat& info, bool writes, bool created) {
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    // Another name for the file may be a planted hard link to a file the
    // process should not write.
    if (writes && info.st_nlink > 1) return EMLINK;
    // A file another user left at the name would receive what the process
    // writes, readable to that user whatever the process's umask.
    if (writes && !created && info.st_uid != geteuid()) return EPERM;
    return 0;
}

void closeKeepingErrno(int fd, int error) {
    close(fd);
    errno = error;
}

// The soft limit on the size of the files the process writes; false when
// there is none. Writing past it raises SIGXFSZ, which ends the process
// unless the program handles it.
bool fileSizeLimit(off_t* limit) {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
    const rlim_t widest = static_cast<rlim_t>(INT64_MAX);
    *limit = static_cast<off_t>(rl.rlim_cur < widest ? rl.rlim_cur : widest);
    return true;
}

#ifdef __GLIBC__
// A stream whose writes stop at the file-size limit: a write that would pass
// it writes what fits and fails with EFBIG, as it does where SIGXFSZ is
// ignored, so that it is a failed write and not the end of the process.
struct LimitedFile {
    int fd;
    off_t limit;
};

ssize_t readLimited(void* cookie, char* buffer, size_t size) {
    const LimitedFile* file = static_cast<LimitedFile*>(cookie);
    ssize_t got;
    do {
        got = read(file->fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t writeLimited(void* cookie, const char* buffer, size_t size) {
    const LimitedFile* file = static_cast<LimitedFile*>(cookie);
    // An appending file writes at its end, whatever its offset says.
    off_t at;
    if ((fcntl(file->fd, F_GETFL) & O_APPEND) != 0) {
        struct stat info {};
        at = fstat(file->fd, &info) == 0 ? info.st_size : -1;
    } else {
        at = lseek(file->fd, 0, SEEK_CUR);
    }
    if (at < 0) return 0;  // a short count is the stream's error
    const off_t room = at < file->limit ? file->limit - at : 0;
    const size_t allowed = static_cast<uint64_t>(room) < size ? static_cast<size_t>(room) : size;
    size_t done = 0;
    while (done < allowed) {
        const ssize_t wrote = write(file->fd, buffer + done, allowed - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return static_cast<ssize_t>(done);
        done += static_cast<size_t>(wrote);
    }
    if (done < size) errno = EFBIG;
    return static_cast<ssize_t>(done);
}

int seekLimited(void* cookie, off64_t* offset, int whence) {
    const LimitedFile* file = static_cast<LimitedFile*>(cookie);
    const off64_t at = lseek64(file->fd, *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

int closeLimited(void* cookie) {
    LimitedFile* file = static_cast<LimitedFile*>(cookie);
    const int result = close(file->fd);
    free(file);
    return result;
}

FILE* openLimitedStream(int fd, off_t limit, const char* mode) {
    LimitedFile* file = static_cast<LimitedFile*>(malloc(sizeof(LimitedFile)));
    if (file == nullptr) {
        closeKeepingErrno(fd, ENOMEM);
        return nullptr;
    }
    *file = LimitedFile{fd, limit};
    const cookie_io_functions_t functions{readLimited, writeLimited, seekLimited, closeLimited};
    FILE* stream = fopencookie(file, mode, functions);
    if (stream == nullptr) {
        free(file);
        closeKeepingErrno(fd, errno);
    }
    return stream;
}
#endif

}  // namespace

FileHandle openFileHandle(const char* path, FileMode mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return kNoFile;
    }
    const FileModeTraits& how = fileModeTraits(mode);
    // O_NONBLOCK: opening a FIFO must not wait for its other end; the file
    // is known to be regular before anything is read or written.
    bool created = false;
    const int fd = openName(path, how, &created);
    if (fd < 0) return kNoFile;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        closeKeepingErrno(fd, errno);
        return kNoFile;
    }
    if (const int refusal = refusalOf(info, how.writes, created)) {
        closeKeepingErrno(fd, refusal);
        return kNoFile;
    }
    // A file that is empty already is not truncated: on ext4 truncating to
    // zero marks the file to be flushed to disk when it is closed, which
    // would make every new buffer file a synchronous write.
    const int statusFlags = fcntl(fd, F_GETFL);
    if (statusFlags < 0 || fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0 ||
        (how.empties && info.st_size != 0 && ftruncate(fd, 0) != 0)) {
        closeKeepingErrno(fd, errno);
        return kNoFile;
    }
    return fd;
}

void closeFileHandle(FileHandle file) {
    if (file != kNoFile) close(static_cast<int>(file));
}

FILE* openRegularFile(const char* path, FileMode mode) {
    const FileHandle fd = openFileHandle(path, mode);
    if (fd == kNoFile) return nullptr;
    const FileModeTraits& how = fileModeTraits(mode);
#ifdef __GLIBC__
    // Only under a limit: the plain stream is the one without it.
    off_t limit = 0;
    if (how.writes && fileSizeLimit(&limit)) return openLimitedStream(static_cast<int>(fd), limit, how.streamMode);
#endif
    FILE* stream = fdopen(static_cast<int>(fd), how.streamMode);
    if (stream == nullptr) closeKeepingErrno(static_cast<int>(fd), errno);
    return stream;
}

FILE* openChosenOutput(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
#ifdef __GLIBC__
    struct stat info {};
    off_t limit = 0;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && fileSizeLimit(&limit))
        return openLimitedStream(fd, limit, "wb");
#endif
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) closeKeepingErrno(fd, errno);
    return stream;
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
    // Reserving past the file-size limit would raise SIGXFSZ.
    off_t limit = 0;
    if (size > static_cast<uint64_t>(INT64_MAX) || (fileSizeLimit(&limit) && static_cast<off_t>(size) > limit)) {
        errno = EFBIG;
        return false;
    }
    // O_EXCL with O_CREAT never follows a link and never opens what is
    // there already, so nothing another user planted is written.
    const int fd = openRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The image of the process's memory is its owner's alone, as a core file
    // is, whatever the umask; the lock says its writer runs.
    struct stat status;
    bool made = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && fchmod(fd, 0600) == 0 &&
                tryLockFileHandle(fd);
    if (made) {
        int result;
        do {
            result = posix_fallocate(fd, 0, static_cast<off_t>(size));
        } while (result == EINTR);
        made = result == 0;
    }
    void* address = MAP_FAILED;
#ifdef MAP_POPULATE
    // Every page faulted in now, at the start, not by the first records.
    const int flags = MAP_SHARED | MAP_POPULATE;
#else
    const int flags = MAP_SHARED;
#endif
    if (made) address = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (address == MAP_FAILED) {
        unlink(path);
        close(fd);
        return false;
    }
    *mapping = SharedFileMapping{address, size, 0, fd};
    return true;
}

void releaseSharedFileMapping(SharedFileMapping* mapping) {
    if (mapping == nullptr || mapping->address == nullptr) return;
    munmap(mapping->address, mapping->size);
    closeFileHandle(mapping->lock);
    *mapping = SharedFileMapping{nullptr, 0, 0, kNoFile};
}

bool moveFileNoReplace(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        return false;
    }
#if defined(__linux__) && defined(SYS_renameat2)
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* RENAME_NOREPLACE */) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
#endif
    // Where the file system cannot rename without replacing: a new link
    // fails on any name that is there, then the old name goes.
    if (link(from, to) != 0) return false;
    if (unlink(from) != 0) {
        const int error = errno;
        unlink(to);
        errno = error;
        return false;
    }
    return true;
}

bool ownRegularFile(const char* path) {
    struct stat info {};
    return path != nullptr && lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid();
}

bool removeFile(const char* path) { return path != nullptr && unlink(path) == 0; }

bool tryLockFileHandle(FileHandle file) {
    if (file == kNoFile) {
        errno = EBADF;
        return false;
    }
    int result;
    do {
        result = flock(static_cast<int>(file), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

FileLockState tryLockFile(const char* path, FileHandle* handle) {
    *handle = kNoFile;
    const FileHandle file = openFileHandle(path, FileMode::ReadBinary);
    if (file == kNoFile) return FileLockState::Unknown;
    if (tryLockFileHandle(file)) {
        *handle = file;
        return FileLockState::Taken;
    }
    const int error = errno;
    closeKeepingErrno(static_cast<int>(file), error);
    return error == EWOULDBLOCK ? FileLockState::Held : FileLockState::Unknown;
}


bool fileIdentity(const char* path, FileIdentity* identity) {
    struct stat info;
    if (path == nullptr || stat(path, &info) != 0) return false;
    identity->device = static_cast<uint64_t>(info.st_dev);
    identity->file = static_cast<uint64_t>(info.st_ino);
    return true;
}

bool readRegistryValue(const char* keyName, const char* valueName, unsigned char* buffer,
                       uint32_t capacity, uint32_t* length) {
    const char* file = getenv("ZELKREGISTRY");
    if (file == nullptr || file[0] == '\0') file = "/etc/zelk/registry.reg";
    return readRegistryFileValue(file, keyName, valueName, buffer, capacity, length);
}

bool mapFileReadOnly(const char* path, ReadOnlyFileMapping* mapping) {
    if (path == nullptr || mapping == nullptr) return false;
    *mapping = ReadOnlyFileMapping{nullptr, 0, 0};
    // Non-blocking, so that a FIFO planted at the name cannot hold the open.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    void* address = MAP_FAILED;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        address = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
    }
    close(fd);  // the mapping keeps the file
    if (address == MAP_FAILED) return false;
    *mapping = ReadOnlyFileMapping{address, static_cast<size_t>(info.st_size), 0};
    return true;
}

void releaseReadOnlyFileMapping(ReadOnlyFileMapping* mapping) {
    if (mapping == nullptr || mapping->address == nullptr) return;
    munmap(const_cast<void*>(mapping->address), mapping->size);
    *mapping = ReadOnlyFileMapping{nullptr, 0, 0};
}

namespace {

#ifdef __linux__
// A process that has ended stays a zombie until its parent collects it,
// and kill() still finds it then.
bool isZombie(uint32_t processId) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", processId);
    FILE* stat = fopen(path, "r");
    if (stat == nullptr) return false;
    char line[512];
    const size_t got = fread(line, 1, sizeof line - 1, stat);
    fclose(stat);
    line[got] = '\0';
    // "pid (name) S ...": the state follows the last ')', as the name may
    // hold parentheses itself.
    const char* close = strrchr(line, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'Z';
}
#else
bool isZombie(uint32_t) { return false; }
#endif

volatile sig_atomic_t g_interrupted = 0;

void onInterrupt(int) { g_interrupted = 1; }

}  // namespace

#ifdef __linux__
uint64_t processStartMark(uint32_t processId) {
    // The start time in clock ticks since boot: field 22 of /proc/<pid>/stat,
    // the 20th after the name in parentheses (which may hold spaces and
    // parentheses itself: the last ')' ends it).
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", processId);
    FILE* stat = fopen(path, "r");
    if (stat == nullptr) return 0;
    char line[1024];
    const size_t got = fread(line, 1, sizeof line - 1, stat);
    fclose(stat);
    line[got] = '\0';
    const char* p = strrchr(line, ')');
    for (int field = 3; p != nullptr && field <= 22; ++field) p = strchr(p + 1, ' ');
    return p != nullptr ? strtoull(p + 1, nullptr, 10) : 0;
}
#else
uint64_t processStartMark(uint32_t) { return 0; }
#endif

bool processRunning(uint32_t processId) {
    if (processId == 0 || processId > static_cast<uint32_t>(INT_MAX)) return false;
    const int savedErrno = errno;
    // EPERM: it exists, under another user.
    const bool exists = kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
    errno = savedErrno;
    return exists && !isZombie(processId);
}

bool fileModifiedTime(const char* path, int64_t* nanoseconds) {
    struct stat info {};
    if (path == nullptr || nanoseconds == nullptr || stat(path, &info) != 0) return false;
    *nanoseconds = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

void sleepMs(int milliseconds) {
    if (milliseconds <= 0) return;
    timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000};
    // An interrupt cuts the sleep short, which is what its callers want.
    nanosleep(&ts, nullptr);
}

void catchInterrupt() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

bool interruptRequested() { return g_interrupted != 0; }

void setClockHook(ClockHook hook) { __atomic_store_n(&g_clockHook, hook, __ATOMIC_RELEASE); }

namespace {

// The load check, and the first end of the calibration interval.
void startCounterClock() {
    if (!processorCounterInvariant() || !kernelKeepsTimeByCounter()) return;
    g_calibrationNs = monotonicNs();
    g_calibrationTicks = readCounterOrdered();
    __atomic_store_n(&g_counterUsable, true, __ATOMIC_RELEASE);  // after what calibrate reads
}

}  // namespace

// The platform's part of the load and unload hooks (hooks_posix.cpp).
void loadPlatform() {
    int64_t expected = 0;
    __atomic_compare_exchange_n(&g_loadTimeNs, &expected, monotonicNs(), false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
    startCounterClock();
    if (pthread_key_create(&g_threadExitKey, runThreadExitHandler) == 0)
        __atomic_store_n(&g_threadExitKeyMade, true, __ATOMIC_RELEASE);
}

void platformForkedChild() { t_cachedThreadId = 0; }

void unloadPlatform() {
    // The key's destructor is this library's code: no thread that exits
    // after an unload may call it.
    if (__atomic_exchange_n(&g_threadExitKeyMade, false, __ATOMIC_ACQ_REL)) pthread_key_delete(g_threadExitKey);
}

}  // namespace zelk::platform

namespace zelk::platform {

bool fileOwner(const char* path, uint32_t* owner) {
    struct stat info {};
    if (path == nullptr || owner == nullptr || lstat(path, &info) != 0) return false;
    *owner = static_cast<uint32_t>(info.st_uid);
    return true;
}

}  // namespace zelk::platform

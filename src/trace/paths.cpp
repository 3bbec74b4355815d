// The process's output directory and the file paths built from it: the one
// place that holds them, builds them and knows the locks that guard them.
//
// The directory, the trace path and the buffer path change only under the
// control lock and the process trace's buffer lock together, and are read
// under either: a recording thread changing buffers holds the buffer lock,
// the control calls hold the control lock. The trace and buffer paths are
// built on their first use, by a buffer change. The log path is set by
// startTrace under the control lock and read by the log's writer without
// one, as the log's own lock keeps one record's write whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/file_names.h"
#include "lock/lock.h"
#include "platform/platform.h"
#include "trace/access.h"
#include "trace/file_writes.h"
#include "trace/control.h"
#include "trace/paths.h"
#include "trace/trace.h"

namespace zelk {
namespace {

// Constant-initialised: the load hook may run before static constructors.
struct ProcessPaths {
    char* outputDirectory;     // owned; null when none
    char* logPath;             // owned; built by startTrace
    char* oldLogPath;          // owned; logPath + ".1", where KEP rotates the log
    char* tracePath;           // owned; built on first use by writeTrace
    char* bufferPath;          // owned; built on first use by writeBuffer
    size_t bufferPathBaseLength;  // length of bufferPath without its number
};
ProcessPaths g_paths = {nullptr, nullptr, nullptr, nullptr, nullptr, 0};

// Room after the buffer path's base "...kx<pid>." for the buffer number: up
// to 11 characters of a 32-bit number and the terminator, or a stream's
// "t<slot>." before it.
constexpr size_t kBufferNumberRoom = 20;

// "directory<sep>kx<pid>.<extension>" in a malloc'd string with `room` more
// bytes after it; null without a directory or memory. The length of the
// path, without the spare room, goes to *length when asked for.
char* buildProcessFilePath(uint32_t processId, const char* extension, size_t room, size_t* length) {
    const char* directory = g_paths.outputDirectory;
    if (directory == nullptr) return nullptr;
    const char separator = platform::pathSeparator();
    const int needed = formatProcessFileName(nullptr, 0, directory, separator, processId, extension);
    if (needed < 0) return nullptr;
    const size_t size = static_cast<size_t>(needed) + 1 + room;
    char* path = static_cast<char*>(malloc(size));
    if (path == nullptr) return nullptr;
    formatProcessFileName(path, size, directory, separator, processId, extension);
    if (length != nullptr) *length = static_cast<size_t>(needed);
    return path;
}

// The process trace's buffer lock, when it has a block.
unsigned char* processBufferLock() {
    CZelkTrace* trace = processTrace();
    STraceHeader* h = trace != nullptr ? zelk::TraceInternals::block(*trace) : nullptr;
    return h != nullptr ? &h->bufferLock : nullptr;
}

}  // namespace

char* processFilePath(uint32_t processId, const char* extension) {
    return buildProcessFilePath(processId, extension, 0, nullptr);
}

char* setAsideFilePath(uint32_t processId, uint32_t number, const char* extension) {
    const char* directory = g_paths.outputDirectory;
    if (directory == nullptr) return nullptr;
    const char separator = platform::pathSeparator();
    const int needed = formatSetAsideFileName(nullptr, 0, directory, separator, processId, number, extension);
    if (needed < 0) return nullptr;
    const size_t size = static_cast<size_t>(needed) + 1;
    char* path = static_cast<char*>(malloc(size));
    if (path != nullptr) formatSetAsideFileName(path, size, directory, separator, processId, number, extension);
    return path;
}

bool hasOutputDirectory() { return g_paths.outputDirectory != nullptr; }

const char* outputDirectory() { return g_paths.outputDirectory; }

const char* processOutputDirectory() { return outputDirectory(); }

void replaceOutputDirectory(char* directory) {
    // A recording thread may be changing buffers, which uses the paths: swap
    // them under the process trace's buffer lock.
    unsigned char* bufferLock = processBufferLock();
    if (bufferLock != nullptr) {
        noteLockTaken(LockRank::Buffer);
        exsEnter(bufferLock);
    }
    char* oldDirectory = g_paths.outputDirectory;
    char* oldTracePath = g_paths.tracePath;
    char* oldBufferPath = g_paths.bufferPath;
    g_paths.outputDirectory = directory;
    g_paths.tracePath = nullptr;
    g_paths.bufferPath = nullptr;
    forgetTraceFileContents();  // a new path may reuse the old one's address
    if (bufferLock != nullptr) {
        exsExit(bufferLock);
        noteLockReleased(LockRank::Buffer);
    }
    free(oldDirectory);
    free(oldTracePath);
    free(oldBufferPath);
}

namespace {

// Paths kept for a thread the end gave up on, reachable from here so that
// a leak checker sees them kept rather than lost.
struct KeptPaths {
    KeptPaths* next;
    char* paths[3];
};
KeptPaths* g_keptPaths = nullptr;

}  // namespace

void keepPathsInUse() {
    char* directory = g_paths.outputDirectory;
    char* copy = nullptr;
    if (directory != nullptr) {
        const size_t size = strlen(directory) + 1;
        copy = static_cast<char*>(malloc(size));
        if (copy == nullptr) return;  // the paths stay; a later change of directory frees them
        memcpy(copy, directory, size);
    }
    if (KeptPaths* kept = static_cast<KeptPaths*>(malloc(sizeof(KeptPaths)))) {
        *kept = KeptPaths{g_keptPaths, {directory, g_paths.tracePath, g_paths.bufferPath}};
        g_keptPaths = kept;
    }
    g_paths.outputDirectory = copy;
    g_paths.tracePath = nullptr;
    g_paths.bufferPath = nullptr;
}

const char* traceFilePath(uint32_t processId) {
    if (g_paths.tracePath == nullptr) g_paths.tracePath = processFilePath(processId, "trc");
    return g_paths.tracePath;
}

const char* bufferFilePath(uint32_t processId, int32_t number) {
    if (g_paths.bufferPath == nullptr) {
        g_paths.bufferPath =
            buildProcessFilePath(processId, "", kBufferNumberRoom, &g_paths.bufferPathBaseLength);
        if (g_paths.bufferPath == nullptr) return nullptr;
    }
    snprintf(g_paths.bufferPath + g_paths.bufferPathBaseLength, kBufferNumberRoom, "%d", number);
    return g_paths.bufferPath;
}

const char* streamFilePath(uint32_t processId, int slot, int32_t number) {
    if (bufferFilePath(processId, 0) == nullptr) return nullptr;  // builds the base
    snprintf(g_paths.bufferPath + g_paths.bufferPathBaseLength, kBufferNumberRoom, "t%d.%d", slot, number);
    return g_paths.bufferPath;
}

char* copyTracePath() {
    // The wait is bounded: a thread stopped while holding the lock at
    // process end must not hang the dump.
    unsigned char* bufferLock = processBufferLock();
    if (bufferLock != nullptr) noteLockTaken(LockRank::Buffer);
    const bool locked = bufferLock != nullptr && tryEnterFor(bufferLock, kBoundedLockWaitMs);
    if (bufferLock != nullptr && !locked) noteLockReleased(LockRank::Buffer);
    char* copy = nullptr;
    if (const char* path = g_paths.tracePath) {
        const size_t length = strlen(path);
        copy = static_cast<char*>(malloc(length + 1));
        if (copy != nullptr) memcpy(copy, path, length + 1);
    }
    if (locked) {
        exsExit(bufferLock);
        noteLockReleased(LockRank::Buffer);
    }
    return copy;
}

void setLogPath(uint32_t processId, bool logEnabled) {
    free(g_paths.logPath);
    g_paths.logPath = logEnabled ? processFilePath(processId, "log") : nullptr;
    free(g_paths.oldLogPath);
    g_paths.oldLogPath = logEnabled ? processFilePath(processId, "log.1") : nullptr;
}

void forgetLogPath() {
    free(g_paths.logPath);
    g_paths.logPath = nullptr;
    free(g_paths.oldLogPath);
    g_paths.oldLogPath = nullptr;
}

const char* logFilePath() { return g_paths.logPath; }

const char* oldLogFilePath() { return g_paths.oldLogPath; }

void forgetProcessPaths() {
    free(g_paths.outputDirectory);
    free(g_paths.logPath);
    free(g_paths.tracePath);
    free(g_paths.bufferPath);
    free(g_paths.oldLogPath);
    g_paths = ProcessPaths{nullptr, nullptr, nullptr, nullptr, nullptr, 0};
}

}  // namespace zelk

// The operating system, behind one small interface. posix.cpp and win32.cpp
// implement it and CMake compiles one of them; nothing else of the library
// calls the operating system directly. (The function-tracing library in
// src/functions/, ELF-only by nature, reads its objects' symbols itself.)
// The layer calls nothing above it: the process notifications it receives
// reach the library through the hooks at the end of this header.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Thread-local variables that a signal handler may reach: the initial-exec
// model reaches them without a call that could allocate (on Windows,
// which has no asynchronous signals, the default model).
#ifdef _WIN32
#define ZELK_SIGNAL_SAFE_TLS
#else
#define ZELK_SIGNAL_SAFE_TLS __attribute__((tls_model("initial-exec")))
#endif

namespace zelk::platform {

// Current process id (getpid / GetCurrentProcessId).
uint32_t processId();

// The calling thread's platform id, cached per thread after the first call
// (and forgotten in a forked child).
uint32_t threadId();

// Milliseconds since the library was loaded, from a monotonic clock; wraps at
// 32 bits. Exactly the value clockMs() would give at some moment of the call,
// though on some hosts most calls answer from a per-thread cache.
uint32_t nowMs();

// The same clock read from the operating system on every call (no cache, no
// hook).
uint32_t clockMs();

// True when nowMs may answer from its per-thread cache of the processor's
// time-stamp counter: the counter runs at a constant rate in every power
// state and the kernel keeps time by it. Checked once, at load.
bool counterClockUsable();

// The order clock of per-thread record streams (trace/streams.h): 64 bits
// that every thread reads alike. Where counterClockUsable, the time-stamp
// counter (plain RDTSC: an ordered read, RDTSCP or LFENCE first, costs as
// much again as the whole record path on some hosts), else the monotonic
// clock's own ticks.
enum class OrderClock : uint32_t { Counter = 1, Monotonic = 2 };
OrderClock orderClockKind();
uint64_t orderClockNow();
// nowMs for the moment an orderClockNow reading was made: the record's
// millisecond from the same reading, without reading a clock again where
// the per-thread cache answers.
uint32_t nowMsAt(uint64_t orderTime);
// Both in one call: an orderClockNow reading, and nowMsAt of it in *ms.
uint64_t orderClockNowMs(uint32_t* ms);
// Its ticks per millisecond: the monotonic clock's exactly; the counter's as
// measured against the monotonic clock since the load, 0 before a
// millisecond has passed.
uint64_t orderClockTicksPerMs();

// A process-wide memory barrier: when it returns, every thread of the
// process has passed a full barrier since it was called, so that threads
// pairing with the caller need only a compiler barrier. Available only once
// enableProcessBarrier (called at load) said so (membarrier on Linux).
bool enableProcessBarrier();
void processBarrier();

// Calls handler(value) when the calling thread exits, in that thread; the
// handler must be the same on every call. False where threads' exits cannot
// be followed (then nothing is called).
bool onThreadExit(void (*handler)(void*), void* value);

// Sleeps about one millisecond (the spin locks' back-off).
void sleepOneMs();

// A copy of an environment variable's value from malloc, or null when it is
// absent, empty or cannot be copied. The caller frees it. Values of any
// length are read whole.
char* copyEnvironment(const char* name);

// True when an object loaded into the process exports a symbol of that
// name (dlsym over the global scope; on Windows GetProcAddress over every
// module the process has mapped, the ones still being initialised
// included, so that the load step sees a functions DLL loaded beside it).
bool symbolLoaded(const char* name);

// The directory separator used to join file names ('/' or '\\').
char pathSeparator();

// The process's current working directory as an absolute path from malloc,
// or null. The caller frees it.
char* currentDirectory();

// path as an absolute path from malloc: itself when it is absolute, else
// joined to the current working directory (an empty path is that
// directory). Null when the working directory or memory cannot be had. The
// caller frees it.
char* absolutePath(const char* path);

// UpdateBinary opens an existing file to read and overwrite it in place
// ("r+b"); it fails when the file does not exist.
enum class FileMode { ReadBinary, WriteBinary, UpdateBinary, WriteText, AppendText };

// What a mode does, the same on every platform (files.cpp); each platform
// turns it into its own flags.
struct FileModeTraits {
    bool reads;
    bool writes;   // and so is refused a hard-linked file
    bool creates;  // a missing file
    bool empties;  // an existing file, once it has passed the checks
    bool appends;
    bool text;     // the platform's text translation
    const char* streamMode;  // for the C runtime's stream over the opened file
};
const FileModeTraits& fileModeTraits(FileMode mode);

// An open file's descriptor (POSIX) or handle (Windows) as an integer;
// kNoFile when there is none.
using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;

// Opens a regular file, and only that: the library's files lie in
// directories other users may write, so the open never follows a symbolic
// link (nor, on Windows, any reparse point) in the last part of the name,
// never opens a FIFO, device, socket or directory, never blocks, and for
// writing refuses a file with other hard links and an existing file that
// another user owns. The write modes create a missing file, and WriteBinary
// and WriteText empty an existing one only once it has passed these checks.
// Fails with errno ELOOP for a link, EISDIR for a directory, EINVAL for any
// other file that is not regular, EMLINK for a hard-linked file to be
// written, EPERM for another user's file to be written, or the system's own
// reason. The handle is not inherited by child processes.
FileHandle openFileHandle(const char* path, FileMode mode);
void closeFileHandle(FileHandle file);

// Why an open failed, in words: openFileHandle's own refusals named for
// what they are, any other errno value as the system words it.
inline const char* openErrorText(int error) {
    switch (error) {
        case ELOOP: return "it is a symbolic link, which is not followed";
        case EINVAL: return "it is not a regular file";
        case EMLINK: return "it has other hard links, so it is not written";
        case EPERM: return "it belongs to another user, so it is not written";
        default: return strerror(error);
    }
}

// openFileHandle's file as a stream that owns it; text modes use the
// platform's text translation (CR LF on Windows). Never goes through the
// open hook, so that hooks can pass opens on to it. Under a soft limit on
// the size of the process's files (RLIMIT_FSIZE), a write to the stream that
// would pass it writes what fits and fails with EFBIG, never raising SIGXFSZ.
FILE* openRegularFile(const char* path, FileMode mode);

// The output file a user named to a command (export -o): opened for writing
// as fopen's "wb" opens it, links followed and a device or FIFO taken as it
// is, for that is the file asked for; a regular file is emptied, and its
// writes stop at the file-size limit as openRegularFile's do.
FILE* openChosenOutput(const char* path);

// openRegularFile, or the open hook when one is set.
FILE* openFile(const char* path, FileMode mode);

// True when a stream translates nothing (opened in binary mode). POSIX
// streams are all text streams in this sense; Windows asks the C runtime.
bool streamIsBinary(FILE* stream);

// Calls visit(name, context) once for each entry of a directory. Returns
// false when the directory cannot be listed.
bool listDirectory(const char* directory, void (*visit)(const char* name, void* context),
                   void* context);

// A file mapped shared into memory: what the process writes to the memory
// is in the file at once, and stays there when the process dies.
struct SharedFileMapping {
    void* address;
    size_t size;
    uintptr_t handle;  // Windows: the mapping object; unused on POSIX
    FileHandle lock = kNoFile;  // the open file, holding its lock
};

// Creates a new regular file at path (failing when any name, a link
// included, is there already), readable and writable by its owner only
// (POSIX mode 0600 whatever the umask; on Windows a DACL of the owner alone),
// takes its lock (tryLockFileHandle) for as long as the mapping lasts,
// reserves size zeroed bytes of disk for it, so that no later write to the
// memory can fail for want of space, and maps it whole. False, with the file
// removed again, when any step fails; errno EFBIG, with nothing made, when
// size passes the soft limit on the process's file sizes.
bool createSharedFileMapping(const char* path, size_t size, SharedFileMapping* mapping);

// Unmaps the memory and closes the file, which gives its lock up; the file
// stays. Leaves the mapping empty.
void releaseSharedFileMapping(SharedFileMapping* mapping);

// Gives a file a new name, failing (errno EEXIST) when any name, a link
// included, is there already: nothing is ever replaced. Links are moved as
// themselves, never followed.
bool moveFileNoReplace(const char* from, const char* to);

// True when path names a regular file, not through a link, that the
// process's effective user owns (on Windows: the token's user or its default
// owner of new files).
bool ownRegularFile(const char* path);

// ---- Whether a live file's writer still runs --------------------------------
// The writer of a live file holds an exclusive lock on it for its trace's
// life. The lock belongs to the writer's open handle, which no child
// inherits across an exec, so it goes with the process image that maps the
// file: an exit, a death or an exec releases it, where a process id (kept by
// an exec, reused later) cannot tell.

// Takes the exclusive lock of an open file without waiting (flock on POSIX;
// on Windows LockFileEx of one byte far beyond any file's end, so that no
// read or write of the file itself is held up). True when the caller holds it
// now, until the handle is closed; false with errno EWOULDBLOCK when another
// handle holds it, or another errno when the file cannot be locked.
bool tryLockFileHandle(FileHandle file);

enum class FileLockState {
    Taken,    // the caller holds the lock now, through *handle
    Held,     // another handle holds it: its writer runs
    Unknown,  // the file cannot be opened (errno says why) or locked
};

// Opens an existing regular file for reading (as openFileHandle does, no
// link followed) and tries its lock. Taken leaves *handle open, holding the
// lock until closeFileHandle; otherwise *handle is kNoFile.
FileLockState tryLockFile(const char* path, FileHandle* handle);

// Removes a file (not a directory); false when it cannot.
bool removeFile(const char* path);

// True while a process of that id exists (it may not be the one that made a
// file long ago: ids are reused). A process that has ended but whose parent
// has not yet collected it counts as ended.
bool processRunning(uint32_t processId);

// A mark of when a process started, which tells it from a later process
// given the same id; 0 when it cannot be known (or it does not exist).
uint64_t processStartMark(uint32_t processId);

// What makes a file the file it is, whatever name or link reaches it: the
// device and inode (POSIX), the volume and file index (Windows).
// A device of 0 is one the system did not report (Wine sometimes gives a
// volume serial of 0 for a volume it reported a moment before): then the
// file numbers alone decide, so that a file is never taken for another one.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t file = 0;
    bool operator==(const FileIdentity& other) const {
        const bool deviceKnown = device != 0 && other.device != 0;
        return file == other.file && (!deviceKnown || device == other.device);
    }
};

// The identity of the file a path names, following links; false when there
// is no such file or it cannot be looked at.
bool fileIdentity(const char* path, FileIdentity* identity);

// Reads the bytes of a registry value under HKEY_LOCAL_MACHINE, at most
// capacity of them. Returns true and sets *length when the key opened, the
// value exists and fits; false otherwise, with nothing of the value left in
// buffer.
bool readRegistryValue(const char* keyName, const char* valueName, unsigned char* buffer,
                       uint32_t capacity, uint32_t* length);

// The caller's error state (errno, and the thread's last-error value on
// Windows), kept across an entry point so that tracing an error does not
// change it.
struct SavedError {
    int errnoValue;
    uint32_t lastError;
};
#ifdef _WIN32
SavedError saveError();
void restoreError(const SavedError& saved);
#else
// errno alone, inline: the function-tracing hooks, built outside this
// library, keep it the same way.
__attribute__((no_instrument_function)) inline SavedError saveError() { return SavedError{errno, 0}; }
__attribute__((no_instrument_function)) inline void restoreError(const SavedError& saved) {
    errno = saved.errnoValue;
}
#endif

// Keeps the caller's error state for its lifetime. Every entry point, the
// install look-ups, the control calls, the load and unload hooks and the
// function-tracing hooks hold one, so that nothing they do reaches the
// caller's errno or last-error value. Never instrumented: the function hooks
// run inside any function.
class ErrorKeeper {
public:
    __attribute__((no_instrument_function)) ErrorKeeper() : saved_(saveError()) {}
    __attribute__((no_instrument_function)) ~ErrorKeeper() { restoreError(saved_); }
    ErrorKeeper(const ErrorKeeper&) = delete;
    ErrorKeeper& operator=(const ErrorKeeper&) = delete;

private:
    SavedError saved_;
};

// ---- Reading another process's live file ----------------------------------

// A whole file mapped read-only, shared with the process that writes it: its
// writes show in the memory as they are made.
struct ReadOnlyFileMapping {
    const void* address;
    size_t size;
    uintptr_t handle;  // Windows: the mapping object; unused on POSIX
};

// Maps an existing regular file whole, following no symbolic link. False,
// with nothing mapped, for a missing, empty or special file or one that
// cannot be mapped.
bool mapFileReadOnly(const char* path, ReadOnlyFileMapping* mapping);

// Unmaps the memory and leaves the mapping empty; the file is untouched.
void releaseReadOnlyFileMapping(ReadOnlyFileMapping* mapping);

// The last modification time of a file in nanoseconds since some fixed
// point; false when the file cannot be examined.
bool fileModifiedTime(const char* path, int64_t* nanoseconds);

// Sleeps about the given number of milliseconds.
void sleepMs(int milliseconds);

// From the first call on, an interrupt from the terminal (Ctrl-C: SIGINT, or
// the console's Ctrl-C and Ctrl-Break) no longer ends the process but sets a
// flag that interruptRequested reads.
void catchInterrupt();
bool interruptRequested();

// Test seams. A null hook restores the real behaviour.
using ClockHook = uint32_t (*)();
using OpenHook = FILE* (*)(const char* path, FileMode mode);
void setClockHook(ClockHook hook);
void setOpenHook(OpenHook hook);
// Stands in for the time-stamp counter behind nowMs's cache, with
// ticksPerMs as its lowest rate; the cache is then used whatever the load
// check found. Null restores the counter. No effect where nowMs keeps no
// cache (Windows, other processors).
using CounterHook = uint64_t (*)();
void setCounterHook(CounterHook hook, uint64_t ticksPerMs);

#ifdef _WIN32
// The library entry routine's work (DllMain forwards to it): process attach
// runs the configuration step, process detach ends the trace (marking the
// process as ending when reserved is not null), thread notifications do
// nothing. Always returns 1. Callable directly, so that tests of a static
// link can deliver the notifications.
int libraryEntry(void* module, uint32_t reason, void* reserved);
#endif

// ---- Process notifications, implemented above this layer -------------------
// The load and unload glue (POSIX: constructor, destructor and fork handler;
// Windows: the entry routine, or load hooks in a static link) calls these,
// each with the caller's error state kept around it. src/config/ implements
// them.

// The library was loaded: the configuration step.
void libraryLoaded();
// The library is being unloaded. processEnding: the whole process is ending
// and its other threads are already gone, so a lock one of them held never
// opens.
void libraryUnloading(bool processEnding);
// In the child of a fork, before fork returns there.
void forkedChild();

}  // namespace zelk::platform

// ---- A file's owner ---------------------------------------------------------
namespace zelk::platform {

// The user id that owns the file at path, the last part of the name not
// followed when it is a link; false when there is no such file or the
// platform cannot tell (Windows: always false).
bool fileOwner(const char* path, uint32_t* owner);

}  // namespace zelk::platform

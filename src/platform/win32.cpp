// Windows implementation of the platform layer, and the library's entry
// routine. The C runtime is the system's msvcrt, shared with the clients, so
// errno, FILE* streams and heap blocks mean the same on both sides.
#include <windows.h>
#include <tlhelp32.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/hooks.h"
#include "platform/platform.h"

namespace zelk::platform {
namespace {

// TLS slot of the cached thread id (thread ids are never 0, so 0 means "not
// cached yet"). Allocated at load; lazily if a client calls in first.
DWORD g_threadIdSlot = TLS_OUT_OF_INDEXES;

// The clock's zero (performance-counter ticks at load) and the counter's
// frequency, which is fixed at boot. 0 until the load hook or the first
// reading sets them.
int64_t g_loadTicks = 0;
int64_t g_ticksPerSecond = 0;

ClockHook g_clockHook = nullptr;

// The configuration text's size: a value shorter than this is read in one
// call; a longer one is read again into a buffer of the reported size.
constexpr DWORD kEnvironmentProbeSize = 1024;

DWORD threadIdSlot() {
    DWORD slot = __atomic_load_n(&g_threadIdSlot, __ATOMIC_ACQUIRE);
    if (slot != TLS_OUT_OF_INDEXES) return slot;
    DWORD fresh = TlsAlloc();
    if (fresh == TLS_OUT_OF_INDEXES) return fresh;
    DWORD expected = TLS_OUT_OF_INDEXES;
    if (!__atomic_compare_exchange_n(&g_threadIdSlot, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        TlsFree(fresh);  // another thread published its slot first
        return expected;
    }
    return fresh;
}

int64_t counterTicks() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);  // cannot fail since Windows XP
    return now.QuadPart;
}

int64_t ticksPerSecond() {
    int64_t frequency = __atomic_load_n(&g_ticksPerSecond, __ATOMIC_RELAXED);
    if (frequency == 0) {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        frequency = f.QuadPart > 0 ? f.QuadPart : 1;
        __atomic_store_n(&g_ticksPerSecond, frequency, __ATOMIC_RELAXED);
    }
    return frequency;
}

void setLoadTime() {
    ticksPerSecond();
    int64_t expected = 0;
    __atomic_compare_exchange_n(&g_loadTicks, &expected, counterTicks(), false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
}

char* copyBytes(const char* text, size_t length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

uint32_t processId() { return GetCurrentProcessId(); }

uint32_t threadId() {
    const DWORD slot = threadIdSlot();
    if (slot == TLS_OUT_OF_INDEXES) return GetCurrentThreadId();
    // TlsGetValue clears the last-error value on success; the caller's is
    // put back.
    const DWORD lastError = GetLastError();
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(TlsGetValue(slot)));
    if (id == 0) {
        id = GetCurrentThreadId();
        TlsSetValue(slot, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    }
    SetLastError(lastError);
    return id;
}

uint32_t nowMs() {
    ClockHook hook = __atomic_load_n(&g_clockHook, __ATOMIC_ACQUIRE);
    if (hook != nullptr) return hook();
    return clockMs();
}

// The performance counter is the clock here; it is read every time.
bool counterClockUsable() { return false; }
void setCounterHook(CounterHook, uint64_t) {}

OrderClock orderClockKind() { return OrderClock::Monotonic; }
uint64_t orderClockNow() { return static_cast<uint64_t>(counterTicks()); }
uint32_t nowMsAt(uint64_t orderTime) {
    ClockHook hook = __atomic_load_n(&g_clockHook, __ATOMIC_ACQUIRE);
    if (hook != nullptr) return hook();
    if (__atomic_load_n(&g_loadTicks, __ATOMIC_RELAXED) == 0) setLoadTime();
    const int64_t elapsed = static_cast<int64_t>(orderTime) - __atomic_load_n(&g_loadTicks, __ATOMIC_RELAXED);
    const int64_t frequency = ticksPerSecond();
    const int64_t ms = elapsed / frequency * 1000 + elapsed % frequency * 1000 / frequency;
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

uint64_t orderClockNowMs(uint32_t* ms) {
    const uint64_t now = orderClockNow();
    *ms = nowMsAt(now);
    return now;
}

uint64_t orderClockTicksPerMs() {
    const uint64_t perMs = static_cast<uint64_t>(ticksPerSecond()) / 1000;
    return perMs > 0 ? perMs : 1;
}

uint32_t clockMs() {
    if (__atomic_load_n(&g_loadTicks, __ATOMIC_RELAXED) == 0) setLoadTime();
    const int64_t elapsed = counterTicks() - __atomic_load_n(&g_loadTicks, __ATOMIC_RELAXED);
    const int64_t frequency = ticksPerSecond();
    // Whole seconds and the remainder apart, so that the product cannot
    // overflow however long the process runs.
    const int64_t ms = elapsed / frequency * 1000 + elapsed % frequency * 1000 / frequency;
    // Wraps at 2^32 ms (about 49.7 days), as the record's field does.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

void sleepOneMs() { Sleep(1); }

// The record path keeps its own fence here.
bool enableProcessBarrier() { return false; }
void processBarrier() {}
bool onThreadExit(void (*)(void*), void*) { return false; }

char* copyEnvironment(const char* name) {
    // GetEnvironmentVariableA returns the length read (without the zero) when
    // the value fits, the size it needs (with the zero) when it does not, and
    // 0 when the variable is absent or empty.
    char text[kEnvironmentProbeSize];
    DWORD result = GetEnvironmentVariableA(name, text, kEnvironmentProbeSize);
    if (result == 0) return nullptr;
    if (result < kEnvironmentProbeSize) return copyBytes(text, result);
    // Too long for the configuration text: read it whole. Another thread may
    // change the variable between the calls, so try again with the size
    // reported each time, and only ever use what a call says it wrote.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD size = result;
        char* value = static_cast<char*>(malloc(size));
        if (value == nullptr) return nullptr;
        result = GetEnvironmentVariableA(name, value, size);
        if (result == 0) {
            free(value);
            return nullptr;
        }
        if (result < size) {
            value[result] = '\0';
            return value;
        }
        free(value);
    }
    return nullptr;
}

bool symbolLoaded(const char* name) {
    if (name == nullptr) return false;
    const DWORD lastError = GetLastError();
    HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    bool found = false;
    if (modules != INVALID_HANDLE_VALUE) {
        MODULEENTRY32 module{};
        module.dwSize = sizeof module;
        for (BOOL more = Module32First(modules, &module); more && !found; more = Module32Next(modules, &module))
            found = GetProcAddress(module.hModule, name) != nullptr;
        CloseHandle(modules);
    }
    SetLastError(lastError);
    return found;
}

char pathSeparator() { return '\\'; }

char* currentDirectory() {
    // The size with the zero when the buffer is too small, the length
    // without it when the name fits; the directory may change in between.
    DWORD size = GetCurrentDirectoryA(0, nullptr);
    for (int attempt = 0; attempt < 4 && size != 0; ++attempt) {
        char* buffer = static_cast<char*>(malloc(size));
        if (buffer == nullptr) return nullptr;
        const DWORD length = GetCurrentDirectoryA(size, buffer);
        if (length != 0 && length < size) {
            buffer[length] = '\0';
            return buffer;
        }
        free(buffer);
        size = length;
    }
    return nullptr;
}

char* absolutePath(const char* path) {
    if (path == nullptr) return nullptr;
    if (path[0] == '\0') return currentDirectory();
    // The size with the zero when the buffer is too small, the length
    // without it when the path fits; the directory may change in between.
    DWORD size = GetFullPathNameA(path, 0, nullptr, nullptr);
    for (int attempt = 0; attempt < 4 && size != 0; ++attempt) {
        char* buffer = static_cast<char*>(malloc(size));
        if (buffer == nullptr) return nullptr;
        const DWORD length = GetFullPathNameA(path, size, buffer, nullptr);
        if (length != 0 && length < size) return buffer;
        free(buffer);
        size = length;
    }
    return nullptr;
}

namespace {

DWORD accessOf(const FileModeTraits& how) {
    return (how.reads ? GENERIC_READ : 0) | (how.writes ? GENERIC_WRITE : 0);
}

// _open_osfhandle's flags of a mode.
int descriptorFlagsOf(const FileModeTraits& how) {
    return (how.writes ? 0 : _O_RDONLY) | (how.appends ? _O_APPEND : 0) | (how.text ? _O_TEXT : _O_BINARY);
}

int errnoOfLastError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        default:
            return EIO;  // EINVAL stays the refusal of a file that is not regular
    }
}

// The process token's user and its default owner of new objects (for an
// elevated administrator the Administrators group): the owners a file the
// process made has. Read once; empty when the token cannot be read.
struct TokenOwners {
    alignas(void*) unsigned char user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    alignas(void*) unsigned char owner[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_OWNER)];
    bool known;
};
TokenOwners g_tokenOwners{};
LONG g_tokenOwnersState = 0;  // 0 unread, 1 being read, 2 read

const TokenOwners& tokenOwners() {
    if (InterlockedCompareExchange(&g_tokenOwnersState, 1, 0) == 0) {
        HANDLE token = nullptr;
        DWORD size = 0;
        g_tokenOwners.known = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                              GetTokenInformation(token, TokenUser, g_tokenOwners.user, sizeof g_tokenOwners.user,
                                                  &size) &&
                              GetTokenInformation(token, TokenOwner, g_tokenOwners.owner,
                                                  sizeof g_tokenOwners.owner, &size);
        if (token != nullptr) CloseHandle(token);
        InterlockedExchange(&g_tokenOwnersState, 2);
    }
    while (InterlockedCompareExchange(&g_tokenOwnersState, 2, 2) != 2) Sleep(0);
    return g_tokenOwners;
}

PSID tokenUser() {
    const TokenOwners& owners = tokenOwners();
    return owners.known ? reinterpret_cast<const TOKEN_USER*>(owners.user)->User.Sid : nullptr;
}

// False only when the file's owner is known and is neither of the token's:
// a file system without owners (FAT) has no other user's files.
bool ownedByProcessUser(HANDLE file) {
    const TokenOwners& owners = tokenOwners();
    if (!owners.known) return true;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return true;
    const bool own = owner == nullptr ||
                     EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(owners.user)->User.Sid) ||
                     EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(owners.owner)->Owner);
    LocalFree(descriptor);
    return own;
}

// The reason to refuse an opened handle, as an errno value; 0 when it is a
// regular disk file the mode may use.
int refusalOf(HANDLE file, bool writes, bool created = false) {
    if (GetFileType(file) != FILE_TYPE_DISK) return EINVAL;  // a pipe, console or device
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return errnoOfLastError(GetLastError());
    // Opened with FILE_FLAG_OPEN_REPARSE_POINT, a symbolic link or junction
    // is the handle itself, not its target.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ELOOP;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return EINVAL;
    if (writes && info.nNumberOfLinks > 1) return EMLINK;
    // A file another user left at the name would receive what the process
    // writes.
    if (writes && !created && !ownedByProcessUser(file)) return EPERM;
    return 0;
}

HANDLE openWith(const char* path, DWORD access, DWORD disposition) {
    return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// An existing name is opened as it is, reparse point included, so that the
// checks see it; only a missing one is created. (Opening to create in one
// step can replace a link rather than open it on some systems.)
// *created says which: a file this call made is the process's own.
HANDLE openOrCreate(const char* path, DWORD access, bool creates, bool* created) {
    *created = false;
    HANDLE file = openWith(path, access, OPEN_EXISTING);
    if (file != INVALID_HANDLE_VALUE || !creates || GetLastError() != ERROR_FILE_NOT_FOUND)
        return file;
    file = openWith(path, access, CREATE_NEW);
    *created = file != INVALID_HANDLE_VALUE;
    // Another process created it in between: open what is there now.
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
        file = openWith(path, access, OPEN_EXISTING);
    return file;
}

void closeSettingErrno(HANDLE file, int error) {
    CloseHandle(file);
    errno = error;
}

}  // namespace

FileHandle openFileHandle(const char* path, FileMode mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return kNoFile;
    }
    const FileModeTraits& how = fileModeTraits(mode);
    bool created = false;
    HANDLE file = openOrCreate(path, accessOf(how), how.creates, &created);
    if (file == INVALID_HANDLE_VALUE) {
        errno = errnoOfLastError(GetLastError());
        return kNoFile;
    }
    if (const int refusal = refusalOf(file, how.writes, created)) {
        closeSettingErrno(file, refusal);
        return kNoFile;
    }
    if (how.empties && !SetEndOfFile(file)) {  // the new handle stands at offset 0
        closeSettingErrno(file, errnoOfLastError(GetLastError()));
        return kNoFile;
    }
    return reinterpret_cast<FileHandle>(file);
}

void closeFileHandle(FileHandle file) {
    if (file != kNoFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

FILE* openChosenOutput(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return fopen(path, "wb");  // Windows sets no limit on a file's size
}

FILE* openRegularFile(const char* path, FileMode mode) {
    const FileHandle file = openFileHandle(path, mode);
    if (file == kNoFile) return nullptr;
    const FileModeTraits& how = fileModeTraits(mode);
    // The descriptor takes over the handle, and the stream the descriptor.
    const int fd = _open_osfhandle(file, descriptorFlagsOf(how));
    if (fd < 0) {
        closeSettingErrno(reinterpret_cast<HANDLE>(file), EMFILE);
        return nullptr;
    }
    FILE* stream = _fdopen(fd, how.streamMode);
    if (stream == nullptr) {
        const int error = errno;
        _close(fd);
        errno = error;
    }
    return stream;
}

bool streamIsBinary(FILE* stream) {
    if (stream == nullptr) return false;
    const int fd = _fileno(stream);
    if (fd < 0) return false;
    // msvcrt has no call that only reads the mode: set binary, which
    // returns the mode it replaced, and put that mode back at once.
    const int previous = _setmode(fd, _O_BINARY);
    if (previous == -1) return false;
    if (previous != _O_BINARY) _setmode(fd, previous);
    return previous == _O_BINARY;
}

bool fileIdentity(const char* path, FileIdentity* identity) {
    if (path == nullptr) return false;
    // No access asked for: only the file's attributes are read. Directories
    // open only with backup semantics.
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known) return false;
    identity->device = info.dwVolumeSerialNumber;
    identity->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool listDirectory(const char* directory, void (*visit)(const char*, void*), void* context) {
    if (directory == nullptr) return false;
    const size_t length = strlen(directory);
    const bool endsWithSeparator =
        length > 0 && (directory[length - 1] == '\\' || directory[length - 1] == '/');
    char* pattern = static_cast<char*>(malloc(length + 3));
    if (pattern == nullptr) return false;
    memcpy(pattern, directory, length);
    size_t end = length;
    if (!endsWithSeparator) pattern[end++] = '\\';
    pattern[end++] = '*';
    pattern[end] = '\0';
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern, &entry);
    free(pattern);
    if (find == INVALID_HANDLE_VALUE) {
        // A directory that exists but holds nothing (a drive's root has no
        // "." or "..") is listed, empty; a missing one is not.
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    do {
        visit(entry.cFileName, context);
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return true;
}

namespace {

// Reserves the file's clusters: the allocation first, where the file system
// takes it as a request of its own, then the end of file, which allocates on
// the file systems that do not.
bool reserveFileSize(HANDLE file, size_t size) {
    LARGE_INTEGER length;
    length.QuadPart = static_cast<LONGLONG>(size);
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize = length;
    if (!SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation)) {
        const DWORD error = GetLastError();
        if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return false;
    }
    return SetFilePointerEx(file, length, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// A security descriptor whose DACL grants the token's user alone every
// access, and no one else any; from LocalAlloc. Null when it cannot be made:
// the file then has the directory's inherited access.
PSECURITY_DESCRIPTOR ownerOnlyDescriptor() {
    PSID user = tokenUser();
    char* sid = nullptr;
    if (user == nullptr || !ConvertSidToStringSidA(user, &sid)) return nullptr;
    char text[256];
    const int length = snprintf(text, sizeof text, "D:P(A;;FA;;;%s)", sid);
    LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return descriptor;
}

}  // namespace

bool createSharedFileMapping(const char* path, size_t size, SharedFileMapping* mapping) {
    if (path == nullptr || mapping == nullptr || size == 0) return false;
    // CREATE_NEW fails on any existing name, a link or junction included. The
    // image of the process's memory is its user's alone. The handle stays
    // open, holding the lock that says the writer runs; others may read,
    // write, rename and delete the file meanwhile, as on POSIX.
    PSECURITY_DESCRIPTOR descriptor = ownerOnlyDescriptor();
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              descriptor != nullptr ? &attributes : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (descriptor != nullptr) LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        errno = errnoOfLastError(GetLastError());
        return false;
    }
    HANDLE section = nullptr;
    void* address = nullptr;
    if (tryLockFileHandle(reinterpret_cast<FileHandle>(file)) && reserveFileSize(file, size)) {
        const uint64_t wide = size;
        section = CreateFileMappingA(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(wide >> 32),
                                     static_cast<DWORD>(wide & 0xFFFFFFFFu), nullptr);
        if (section != nullptr) address = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, size);
    }
    if (address == nullptr) {
        if (section != nullptr) CloseHandle(section);
        CloseHandle(file);
        DeleteFileA(path);
        return false;
    }
    *mapping = SharedFileMapping{address, size, reinterpret_cast<uintptr_t>(section),
                                 reinterpret_cast<FileHandle>(file)};
    return true;
}

void releaseSharedFileMapping(SharedFileMapping* mapping) {
    if (mapping == nullptr || mapping->address == nullptr) return;
    UnmapViewOfFile(mapping->address);
    CloseHandle(reinterpret_cast<HANDLE>(mapping->handle));
    closeFileHandle(mapping->lock);
    *mapping = SharedFileMapping{nullptr, 0, 0, kNoFile};
}

bool moveFileNoReplace(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING an existing name fails the move; a
    // reparse point at from is moved as itself.
    if (MoveFileExA(from, to, 0)) return true;
    errno = errnoOfLastError(GetLastError());
    return false;
}

bool ownRegularFile(const char* path) {
    if (path == nullptr) return false;
    HANDLE file = CreateFileA(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // The write refusals are the ones that say what a file is and whose.
    const bool own = refusalOf(file, false) == 0 && ownedByProcessUser(file);
    CloseHandle(file);
    return own;
}

// Locks on Windows keep other handles from reading and writing the bytes
// they cover: the live file's lock covers one byte at 2^62, far beyond any
// file's end, where no one reads.
constexpr DWORD kLockOffsetHigh = 0x40000000u;

bool tryLockFileHandle(FileHandle file) {
    if (file == kNoFile) {
        errno = EBADF;
        return false;
    }
    OVERLAPPED where{};
    where.Offset = 0;
    where.OffsetHigh = kLockOffsetHigh;
    if (LockFileEx(reinterpret_cast<HANDLE>(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                   0, &where))
        return true;
    const DWORD error = GetLastError();
    errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK : errnoOfLastError(error);
    return false;
}

FileLockState tryLockFile(const char* path, FileHandle* handle) {
    *handle = kNoFile;
    // Shared for deleting, unlike openFileHandle's: the holder of the lock
    // may rename the file it holds, as the set-aside of a stale trace does.
    HANDLE opened = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        errno = errnoOfLastError(GetLastError());
        return FileLockState::Unknown;
    }
    if (const int refusal = refusalOf(opened, false)) {
        closeSettingErrno(opened, refusal);
        return FileLockState::Unknown;
    }
    const FileHandle file = reinterpret_cast<FileHandle>(opened);
    if (tryLockFileHandle(file)) {
        *handle = file;
        return FileLockState::Taken;
    }
    const int error = errno;
    closeFileHandle(file);
    errno = error;
    return error == EWOULDBLOCK ? FileLockState::Held : FileLockState::Unknown;
}

bool removeFile(const char* path) {
    if (path == nullptr) return false;
    // A file that another process maps (a reader of the live file) is only
    // marked for deletion, and its name stays taken until the last view
    // goes: the next trace could not make its live file under that name. It
    // is renamed out of the way first, then deleted under its new name.
    const size_t length = strlen(path);
    char* aside = static_cast<char*>(malloc(length + 32));
    if (aside != nullptr) {
        snprintf(aside, length + 32, "%s.%lu.removed", path, static_cast<unsigned long>(GetTickCount()));
        if (MoveFileExA(path, aside, 0)) {
            const bool removed = DeleteFileA(aside) != 0;
            free(aside);
            return removed;
        }
        free(aside);
    }
    return DeleteFileA(path) != 0;
}

bool readRegistryValue(const char* keyName, const char* valueName, unsigned char* buffer,
                       uint32_t capacity, uint32_t* length) {
    if (keyName == nullptr || length == nullptr || (buffer == nullptr && capacity != 0))
        return false;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    // A null data pointer would turn the query into a size request that
    // succeeds for any value, so capacity 0 still passes a real address.
    unsigned char none = 0;
    unsigned char* data = capacity != 0 ? buffer : &none;
    DWORD size = capacity;
    const LONG status = RegQueryValueExA(key, valueName, nullptr, nullptr, data, &size);
    RegCloseKey(key);
    if (status == ERROR_SUCCESS && size <= capacity) {
        *length = size;
        return true;
    }
    // A value longer than the capacity leaves the buffer's bytes undefined
    // (some of the value may be there): clear them all. A missing value
    // writes nothing.
    if (capacity != 0 && (status == ERROR_MORE_DATA || status == ERROR_SUCCESS))
        memset(buffer, 0, capacity);
    return false;
}

SavedError saveError() { return SavedError{errno, GetLastError()}; }

void restoreError(const SavedError& saved) {
    errno = saved.errnoValue;
    SetLastError(saved.lastError);
}

bool mapFileReadOnly(const char* path, ReadOnlyFileMapping* mapping) {
    if (path == nullptr || mapping == nullptr) return false;
    *mapping = ReadOnlyFileMapping{nullptr, 0, 0};
    // Shared for writing and deleting: the writer keeps writing the file and
    // removes it at the end, whoever reads it. A reparse point (a link) is
    // opened as itself and refused below, never followed.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    const bool regular = GetFileInformationByHandle(file, &info) &&
                         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                         GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) &&
                         size.QuadPart > 0 && static_cast<uint64_t>(size.QuadPart) <= SIZE_MAX;
    HANDLE view = regular ? CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr) : nullptr;
    CloseHandle(file);  // the mapping object keeps the file
    if (view == nullptr) return false;
    const void* address = MapViewOfFile(view, FILE_MAP_READ, 0, 0, 0);
    if (address == nullptr) {
        CloseHandle(view);
        return false;
    }
    *mapping = ReadOnlyFileMapping{address, static_cast<size_t>(size.QuadPart), reinterpret_cast<uintptr_t>(view)};
    return true;
}

void releaseReadOnlyFileMapping(ReadOnlyFileMapping* mapping) {
    if (mapping == nullptr || mapping->address == nullptr) return;
    UnmapViewOfFile(mapping->address);
    CloseHandle(reinterpret_cast<HANDLE>(mapping->handle));
    *mapping = ReadOnlyFileMapping{nullptr, 0, 0};
}

uint64_t processStartMark(uint32_t processId) {
    const DWORD lastError = GetLastError();
    uint64_t mark = 0;
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId)) {
        FILETIME created, exited, kernel, user;
        if (GetProcessTimes(process, &created, &exited, &kernel, &user))
            mark = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        CloseHandle(process);
    }
    SetLastError(lastError);
    return mark;
}

bool processRunning(uint32_t processId) {
    if (processId == 0) return false;
    const DWORD lastError = GetLastError();
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    bool running;
    if (process == nullptr) {
        // Refused: it exists, but belongs to someone else.
        running = GetLastError() == ERROR_ACCESS_DENIED;
    } else {
        running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        CloseHandle(process);
    }
    SetLastError(lastError);
    return running;
}

bool fileModifiedTime(const char* path, int64_t* nanoseconds) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path == nullptr || nanoseconds == nullptr ||
        !GetFileAttributesExA(path, GetFileExInfoStandard, &data))
        return false;
    const uint64_t ticks = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                           data.ftLastWriteTime.dwLowDateTime;
    *nanoseconds = static_cast<int64_t>(ticks) * 100;  // 100 ns ticks since 1601
    return true;
}

void sleepMs(int milliseconds) {
    if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
}

namespace {

volatile LONG g_interrupted = 0;

BOOL WINAPI onConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    InterlockedExchange(&g_interrupted, 1);
    return TRUE;
}

}  // namespace

void catchInterrupt() { SetConsoleCtrlHandler(onConsoleControl, TRUE); }

bool interruptRequested() { return InterlockedCompareExchange(&g_interrupted, 0, 0) != 0; }

void setClockHook(ClockHook hook) { __atomic_store_n(&g_clockHook, hook, __ATOMIC_RELEASE); }

// The platform's part of the entry routine and the load hooks
// (hooks_win32.cpp).
void loadPlatform() {
    setLoadTime();  // first, so that records made during configuration count from the load
    threadIdSlot();
}

void releaseThreadIdSlot() {
    const DWORD slot = __atomic_exchange_n(&g_threadIdSlot, TLS_OUT_OF_INDEXES, __ATOMIC_ACQ_REL);
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
}

}  // namespace zelk::platform

namespace zelk::platform {

// Owners are security identifiers here, not numbers: unknown.
bool fileOwner(const char*, uint32_t*) { return false; }

}  // namespace zelk::platform

// The control endpoint on Windows: one instance of the named pipe
// \\.\pipe\zelktrace-<pid>, made with FILE_FLAG_FIRST_PIPE_INSTANCE (a name
// someone else made first is refused) and an access list of the process's
// user and Administrators alone, served by one thread that sleeps in
// WaitForMultipleObjects.
//
// The loader lock: the thread is created at load, perhaps inside DllMain,
// which may create a thread but never wait for one; it runs once the
// loader lock is released. In the DLL it holds a reference to the module
// (GetModuleHandleEx) and leaves through FreeLibraryAndExitThread, so the
// DLL is never unmapped under it: FreeLibrary leaves a controllable DLL
// loaded until the process ends, when its threads are gone before the
// detach. Linked into a program, the unload hook (a static destructor,
// outside the loader lock) stops the thread and waits for it, bounded.
#include <windows.h>

#include <sddl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/control.h"
#include "platform/platform.h"

namespace zelk::platform {
namespace {

constexpr DWORD kRequestReadMs = 2000;
constexpr DWORD kReplyWriteMs = 2000;
constexpr DWORD kStaticStopMs = 5000;

// Constant-initialised (no INVALID_HANDLE_VALUE, which is a cast): the load
// hook may run before the file's dynamic initialisation, which would then
// wipe what it made.
struct Endpoint {
    bool running = false;
    HANDLE thread = nullptr;
    HANDLE pipe = nullptr;  // null while there is none
    HANDLE stop = nullptr;  // manual reset: set once, at unload
    HANDLE io = nullptr;    // the pipe's overlapped operations
    HMODULE module = nullptr;  // the DLL's reference, or null linked into a program
    ControlHandler handler = nullptr;
    const char* acceptLine = nullptr;
    size_t maxRequest = 0;
};
Endpoint g_endpoint;

void pipeName(uint32_t pid, wchar_t* out, size_t capacity) {
    _snwprintf(out, capacity, L"\\\\.\\pipe\\zelktrace-%lu", static_cast<unsigned long>(pid));
    out[capacity - 1] = L'\0';
}

// "D:P(A;;GA;;;<user>)(A;;GA;;;BA)": the token's user and Administrators,
// nobody else, nothing inherited. LocalFree the result.
PSECURITY_DESCRIPTOR ownerOnlyDescriptor() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    unsigned char buffer[256];
    DWORD size = 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    wchar_t* sid = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        wchar_t sddl[256];
        _snwprintf(sddl, 256, L"D:P(A;;GA;;;%ls)(A;;GA;;;BA)", sid);
        sddl[255] = L'\0';
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
            descriptor = nullptr;
        LocalFree(sid);
    }
    CloseHandle(token);
    return descriptor;
}

// Waits for an overlapped operation on the pipe, the stop event or the
// timeout; true with *done bytes when the operation completed.
bool finish(OVERLAPPED* overlapped, BOOL started, DWORD timeoutMs, DWORD* done) {
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    HANDLE events[2] = {overlapped->hEvent, g_endpoint.stop};
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, timeoutMs);
    if (woke != WAIT_OBJECT_0) {
        CancelIo(g_endpoint.pipe);
        GetOverlappedResult(g_endpoint.pipe, overlapped, done, TRUE);
        return false;
    }
    return GetOverlappedResult(g_endpoint.pipe, overlapped, done, FALSE) != 0;
}

bool writeAll(const char* data, size_t length) {
    while (length > 0) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = g_endpoint.io;
        DWORD done = 0;
        const BOOL started = WriteFile(g_endpoint.pipe, data, static_cast<DWORD>(length), nullptr, &overlapped);
        if (!finish(&overlapped, started, kReplyWriteMs, &done) || done == 0) return false;
        data += done;
        length -= done;
    }
    return true;
}

void serveConnection() {
    const size_t limit = g_endpoint.maxRequest;
    char request[4096 + 1];
    char reply[4096];
    if (limit + 1 > sizeof request) return;
    size_t used = 0;
    char* newline = nullptr;
    const DWORD begun = GetTickCount();
    while (newline == nullptr) {
        const DWORD elapsed = GetTickCount() - begun;
        if (used == limit || elapsed >= kRequestReadMs) return;
        OVERLAPPED overlapped{};
        overlapped.hEvent = g_endpoint.io;
        DWORD done = 0;
        const BOOL started =
            ReadFile(g_endpoint.pipe, request + used, static_cast<DWORD>(limit - used), nullptr, &overlapped);
        if (!finish(&overlapped, started, kRequestReadMs - elapsed, &done) || done == 0) return;
        newline = static_cast<char*>(memchr(request + used, '\n', done));
        used += done;
    }
    char accepted[64];
    const int acceptedLength = _snprintf(accepted, sizeof accepted, "%s\n", g_endpoint.acceptLine);
    if (acceptedLength <= 0 || static_cast<size_t>(acceptedLength) >= sizeof accepted ||
        !writeAll(accepted, static_cast<size_t>(acceptedLength)))
        return;
    const size_t length = static_cast<size_t>(newline - request);
    const size_t replyLength = g_endpoint.handler(request, length, reply, sizeof reply);
    if (writeAll(reply, replyLength < sizeof reply ? replyLength : sizeof reply))
        FlushFileBuffers(g_endpoint.pipe);  // until the controller has read it all
}

DWORD WINAPI serve(void*) {
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = g_endpoint.io;
        DWORD done = 0;
        const BOOL started = ConnectNamedPipe(g_endpoint.pipe, &overlapped);
        bool connected;
        if (!started && GetLastError() == ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (!started && GetLastError() != ERROR_IO_PENDING) {
            break;  // the pipe is unusable: stop listening rather than spin
        } else {
            connected = finish(&overlapped, started, INFINITE, &done);
        }
        if (WaitForSingleObject(g_endpoint.stop, 0) == WAIT_OBJECT_0) break;
        if (connected) serveConnection();
        DisconnectNamedPipe(g_endpoint.pipe);
        if (WaitForSingleObject(g_endpoint.stop, 0) == WAIT_OBJECT_0) break;
    }
    if (g_endpoint.module != nullptr) FreeLibraryAndExitThread(g_endpoint.module, 0);
    return 0;
}

void closeEndpoint() {
    if (g_endpoint.pipe != nullptr) CloseHandle(g_endpoint.pipe);
    if (g_endpoint.io != nullptr) CloseHandle(g_endpoint.io);
    if (g_endpoint.stop != nullptr) CloseHandle(g_endpoint.stop);
    if (g_endpoint.thread != nullptr) CloseHandle(g_endpoint.thread);
    g_endpoint.pipe = nullptr;
    g_endpoint.io = g_endpoint.stop = g_endpoint.thread = nullptr;
}

bool sameUserAsCaller(uint32_t pid, bool* known) {
    *known = false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    HANDLE theirs = nullptr;
    HANDLE ours = nullptr;
    bool same = false;
    unsigned char theirUser[256];
    unsigned char ourUser[256];
    DWORD size = 0;
    if (OpenProcessToken(process, TOKEN_QUERY, &theirs) && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &ours) &&
        GetTokenInformation(theirs, TokenUser, theirUser, sizeof theirUser, &size) &&
        GetTokenInformation(ours, TokenUser, ourUser, sizeof ourUser, &size)) {
        *known = true;
        same = EqualSid(reinterpret_cast<TOKEN_USER*>(theirUser)->User.Sid,
                        reinterpret_cast<TOKEN_USER*>(ourUser)->User.Sid) != 0;
    }
    if (theirs != nullptr) CloseHandle(theirs);
    if (ours != nullptr) CloseHandle(ours);
    CloseHandle(process);
    return same;
}

// Reads from an overlapped client handle until the server disconnects: the
// first line within acceptMs, the rest within resultMs.
ControlOutcome readReply(HANDLE pipe, char* reply, size_t capacity, size_t* replyLength, DWORD acceptMs,
                         DWORD resultMs) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return ControlOutcome::Failed;
    size_t used = 0;
    bool firstLine = false;
    DWORD begun = GetTickCount();
    DWORD bound = acceptMs;
    ControlOutcome outcome = ControlOutcome::Failed;
    for (;;) {
        if (used == capacity) {
            outcome = ControlOutcome::TooLong;
            break;
        }
        const DWORD elapsed = GetTickCount() - begun;
        if (elapsed >= bound) {
            outcome = ControlOutcome::NoAnswer;
            break;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        DWORD done = 0;
        BOOL ok = ReadFile(pipe, reply + used, static_cast<DWORD>(capacity - used), nullptr, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(event, bound - elapsed) != WAIT_OBJECT_0) {
                CancelIo(pipe);
                GetOverlappedResult(pipe, &overlapped, &done, TRUE);
                outcome = ControlOutcome::NoAnswer;
                break;
            }
            ok = GetOverlappedResult(pipe, &overlapped, &done, FALSE);
        } else if (ok) {
            ok = GetOverlappedResult(pipe, &overlapped, &done, FALSE);
        }
        if (!ok || done == 0) {
            const DWORD error = GetLastError();
            if (!ok && error != ERROR_BROKEN_PIPE && error != ERROR_PIPE_NOT_CONNECTED && error != ERROR_NO_DATA) {
                outcome = ControlOutcome::Failed;
                break;
            }
            *replyLength = used;
            outcome = used == 0 ? ControlOutcome::Ended : ControlOutcome::Answered;
            break;
        }
        if (!firstLine && memchr(reply + used, '\n', done) != nullptr) {
            firstLine = true;
            begun = GetTickCount();
            bound = resultMs;
        }
        used += done;
    }
    CloseHandle(event);
    return outcome;
}

}  // namespace

bool startControlEndpoint(ControlHandler handler, const char* acceptLine, size_t maxRequest) {
    if (g_endpoint.running || handler == nullptr || maxRequest == 0 || maxRequest > 4096) return false;
    wchar_t name[64];
    pipeName(GetCurrentProcessId(), name, 64);
    PSECURITY_DESCRIPTOR descriptor = ownerOnlyDescriptor();
    if (descriptor == nullptr) return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE pipe = CreateNamedPipeW(
        name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0,
        &attributes);
    LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    g_endpoint.pipe = pipe;
    g_endpoint.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_endpoint.io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_endpoint.handler = handler;
    g_endpoint.acceptLine = acceptLine;
    g_endpoint.maxRequest = maxRequest;
    // The module holding this code: a DLL is kept loaded for the thread;
    // a program needs no reference to itself.
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&serve),
                           &module) &&
        module == GetModuleHandleW(nullptr)) {
        FreeLibrary(module);
        module = nullptr;
    }
    g_endpoint.module = module;
    if (g_endpoint.stop != nullptr && g_endpoint.io != nullptr)
        g_endpoint.thread = CreateThread(nullptr, 0, serve, nullptr, 0, nullptr);
    if (g_endpoint.thread == nullptr) {
        if (module != nullptr) FreeLibrary(module);
        g_endpoint.module = nullptr;
        closeEndpoint();
        return false;
    }
    g_endpoint.running = true;
    return true;
}

bool stopControlEndpoint() {
    if (!g_endpoint.running) return true;
    g_endpoint.running = false;
    // In the DLL this runs only at the process's end (the thread's
    // reference keeps any FreeLibrary from unloading it), when the thread is
    // gone already; a program's unload hook runs outside the loader lock and
    // may wait.
    if (g_endpoint.module == nullptr) {
        SetEvent(g_endpoint.stop);
        if (WaitForSingleObject(g_endpoint.thread, kStaticStopMs) != WAIT_OBJECT_0) return false;
        closeEndpoint();
    }
    return true;
}

void forgetControlEndpoint() {}  // no fork on Windows

bool programPath(char* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) return false;
    wchar_t wide[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, wide, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), buffer,
                                          static_cast<int>(capacity - 1), nullptr, nullptr);
    if (bytes <= 0) return false;
    buffer[bytes] = '\0';
    return true;
}

ControlOutcome exchangeControlRequest(uint32_t pid, const char* request, size_t length, char* reply,
                                      size_t capacity, size_t* replyLength, int acceptMs, int resultMs) {
    *replyLength = 0;
    if (pid == 0 || !processRunning(pid)) return ControlOutcome::NoProcess;
    wchar_t name[64];
    pipeName(pid, name, 64);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    const DWORD begun = GetTickCount();
    for (;;) {
        pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return ControlOutcome::NotControllable;
        if (error == ERROR_ACCESS_DENIED) {
            bool known = false;
            const bool same = sameUserAsCaller(pid, &known);
            return known && same ? ControlOutcome::UnsafeEndpoint : ControlOutcome::NotPermitted;
        }
        if (error != ERROR_PIPE_BUSY) return ControlOutcome::Failed;
        const DWORD elapsed = GetTickCount() - begun;
        if (elapsed >= static_cast<DWORD>(acceptMs)) return ControlOutcome::NoAnswer;
        WaitNamedPipeW(name, static_cast<DWORD>(acceptMs) - elapsed);
    }
    // The pipe must be the process's own: a name made first by another
    // process would otherwise hear the request.
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server) || server != pid) {
        CloseHandle(pipe);
        return ControlOutcome::UnsafeEndpoint;
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD written = 0;
    BOOL ok = WriteFile(pipe, request, static_cast<DWORD>(length), nullptr, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(event, static_cast<DWORD>(acceptMs)) != WAIT_OBJECT_0) CancelIo(pipe);
        ok = GetOverlappedResult(pipe, &overlapped, &written, TRUE);
    } else if (ok) {
        ok = GetOverlappedResult(pipe, &overlapped, &written, FALSE);
    }
    if (event != nullptr) CloseHandle(event);
    const ControlOutcome outcome =
        ok && written == length
            ? readReply(pipe, reply, capacity, replyLength, static_cast<DWORD>(acceptMs), static_cast<DWORD>(resultMs))
            : ControlOutcome::Ended;
    CloseHandle(pipe);
    return outcome;
}

void listControlEndpoints(void (*visit)(uint32_t pid, void* context), void* context) {
    // Pipes go with their process: nothing stale to remove. The processes
    // whose pipe exists, the caller's own (another user's cannot be opened).
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        wchar_t name[64];
        pipeName(entry.th32ProcessID, name, 64);
        // Waits for nothing and connects nothing: false with
        // ERROR_FILE_NOT_FOUND when there is no such pipe.
        if (WaitNamedPipeW(name, 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
            bool known = false;
            if (sameUserAsCaller(entry.th32ProcessID, &known) || !known) visit(entry.th32ProcessID, context);
        }
    }
    CloseHandle(snapshot);
}

}  // namespace zelk::platform

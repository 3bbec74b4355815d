// The control endpoint on POSIX: a Unix-domain socket in a private
// directory of the user, served by one thread that sleeps in poll.
#include "platform/control.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace zelk::platform {
namespace {

constexpr int kRequestReadMs = 2000;  // a peer that connects and says nothing
constexpr int kReplyWriteMs = 2000;   // a peer that stops reading
constexpr int kRefusalDrainMs = 200;  // a refused peer's unread request
constexpr size_t kPathBytes = sizeof(sockaddr_un::sun_path);

// The endpoint of this process. Written at load and unload, and in a forked
// child, by one thread at a time; the control thread reads only the fds.
struct Endpoint {
    bool running = false;
    pthread_t thread{};
    int listenFd = -1;
    int wakeRead = -1;   // readable once stopControlEndpoint wrote to wakeWrite
    int wakeWrite = -1;
    dev_t device = 0;    // the socket file made, so that only it is removed
    ino_t inode = 0;
    char path[kPathBytes] = {};
    ControlHandler handler = nullptr;
    const char* acceptLine = nullptr;
    size_t maxRequest = 0;
};
Endpoint g_endpoint;

int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void closeFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// A directory fit for endpoints: a real directory, not a link, of the user,
// mode exactly 0700, so that no other user can create, replace or reach
// anything in it.
bool privateDirectory(const char* path, uid_t uid) {
    struct stat info {};
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
           (info.st_mode & 07777) == 0700;
}

bool formatPath(char* out, size_t capacity, const char* format, const char* a, unsigned long b) {
    const int n = a != nullptr ? snprintf(out, capacity, format, a, b) : snprintf(out, capacity, format, b);
    return n > 0 && static_cast<size_t>(n) < capacity;
}

// The user's endpoint directory as this process's environment names it:
// under XDG_RUNTIME_DIR when that is a private directory of the user, else
// under /tmp. False when the name does not fit.
bool ownDirectoryName(uid_t uid, char* out, size_t capacity) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && privateDirectory(runtime, uid))
        return formatPath(out, capacity, "%s/zelktrace", runtime, 0);
    return formatPath(out, capacity, "/tmp/zelktrace-%lu", nullptr, static_cast<unsigned long>(uid));
}

// Makes the directory when it is missing. Either way it must then pass
// privateDirectory: a link, another user's directory or a wider mode found
// there is left as it is and refused.
bool makeOwnDirectory(const char* path, uid_t uid) {
    if (mkdir(path, 0700) == 0) {
        // The umask may have narrowed the mode; the directory is new and ours.
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat info {};
        const bool ours = fstat(fd, &info) == 0 && info.st_uid == uid && fchmod(fd, 0700) == 0;
        close(fd);
        if (!ours) return false;
    } else if (errno != EEXIST) {
        return false;
    }
    return privateDirectory(path, uid);
}

// A socket file of the user at path; *missing tells an absent name apart.
bool ownSocket(const char* path, uid_t uid, bool* missing, struct stat* info) {
    *missing = false;
    if (lstat(path, info) != 0) {
        *missing = errno == ENOENT;
        return false;
    }
    return S_ISSOCK(info->st_mode) && info->st_uid == uid;
}

bool socketAddress(const char* path, sockaddr_un* address) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    const size_t length = strlen(path);
    if (length >= sizeof address->sun_path) return false;
    memcpy(address->sun_path, path, length + 1);
    return true;
}

// Connects to the socket at path; the fd, or -1 with errno. The wait for a
// full backlog is bounded by timeoutMs.
int connectTo(const char* path, int timeoutMs) {
    sockaddr_un address{};
    if (!socketAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval bound{timeoutMs / 1000, static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// ---- The process's side ---------------------------------------------------

bool peerAllowed(int fd) {
#ifdef SO_PEERCRED
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
    return peer.uid == geteuid() || peer.uid == 0;
#else
    // Without peer credentials the directory's mode alone keeps others out.
    (void)fd;
    return true;
#endif
}

// Waits until fd is ready for events, or the wake pipe is readable, or the
// deadline passes. True when fd is ready.
bool waitReady(int fd, short events, int64_t deadlineMs) {
    for (;;) {
        const int64_t left = deadlineMs - monotonicMs();
        if (left <= 0) return false;
        pollfd fds[2] = {{fd, events, 0}, {g_endpoint.wakeRead, POLLIN, 0}};
        const int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

bool writeAll(int fd, const char* data, size_t length, int64_t deadlineMs) {
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLOUT, deadlineMs)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// A socket closed with bytes it never read resets the connection, and the
// peer may then lose the reply it was sent: the refused peer's request is
// read and dropped until it closes, for a short while at most.
void discardUntilClosed(int fd, int64_t deadlineMs) {
    shutdown(fd, SHUT_WR);
    char scratch[512];
    for (;;) {
        const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0) return;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitReady(fd, POLLIN, deadlineMs)) return;
    }
}

// One connection: a line read within kRequestReadMs, the acceptance, the
// handler's reply.
void serveConnection(int fd) {
    if (!peerAllowed(fd)) {
        static const char kRefused[] = "refused\n";
        writeAll(fd, kRefused, sizeof kRefused - 1, monotonicMs() + kReplyWriteMs);
        discardUntilClosed(fd, monotonicMs() + kRefusalDrainMs);
        return;
    }
    const size_t limit = g_endpoint.maxRequest;
    char request[4096 + 1];
    char reply[4096];
    if (limit + 1 > sizeof request) return;
    size_t used = 0;
    const int64_t readDeadline = monotonicMs() + kRequestReadMs;
    char* newline = nullptr;
    while (newline == nullptr) {
        if (used == limit) return;  // no newline within the bound: not a request
        const ssize_t n = recv(fd, request + used, limit - used, 0);
        if (n > 0) {
            newline = static_cast<char*>(memchr(request + used, '\n', static_cast<size_t>(n)));
            used += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLIN, readDeadline)) return;
        } else {
            return;  // closed, or an error, before the line ended
        }
    }
    const int64_t writeDeadline = monotonicMs() + kReplyWriteMs;
    char accepted[64];
    const int acceptedLength = snprintf(accepted, sizeof accepted, "%s\n", g_endpoint.acceptLine);
    if (acceptedLength <= 0 || static_cast<size_t>(acceptedLength) >= sizeof accepted ||
        !writeAll(fd, accepted, static_cast<size_t>(acceptedLength), writeDeadline))
        return;
    const size_t length = static_cast<size_t>(newline - request);
    const size_t replyLength = g_endpoint.handler(request, length, reply, sizeof reply);
    writeAll(fd, reply, replyLength < sizeof reply ? replyLength : sizeof reply,
             monotonicMs() + kReplyWriteMs);
}

void* serve(void*) {
    for (;;) {
        pollfd fds[2] = {{g_endpoint.listenFd, POLLIN, 0}, {g_endpoint.wakeRead, POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) {
            if (fds[0].revents != 0) break;  // the listening socket failed
            continue;
        }
        const int fd = accept4(g_endpoint.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        serveConnection(fd);
        close(fd);
    }
    return nullptr;
}

void removeEndpointFile() {
    struct stat info {};
    // Only the socket this process made: the name may hold another by now.
    if (g_endpoint.path[0] != '\0' && lstat(g_endpoint.path, &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == g_endpoint.device && info.st_ino == g_endpoint.inode)
        unlink(g_endpoint.path);
    g_endpoint.path[0] = '\0';
}

// Binds and listens under a temporary name, then moves the socket to
// <pid>.sock: the name never holds a socket that does not listen yet, so
// that a listing that finds one refusing connections may remove it.
bool makeListeningSocket(const char* directory, uid_t uid) {
    const unsigned long pid = static_cast<unsigned long>(getpid());
    char final[kPathBytes];
    char fresh[kPathBytes];
    char name[32];
    snprintf(name, sizeof name, "%lu.sock", pid);
    if (!formatPath(final, sizeof final, "%s/%lu.sock", directory, pid) ||
        !formatPath(fresh, sizeof fresh, "%s/%lu.sock-new", directory, pid))
        return false;
    struct stat info {};
    bool missing = false;
    // A socket of ours under this process's id is an earlier process's:
    // the id is ours now. Anything else there is left alone and refused.
    if (ownSocket(fresh, uid, &missing, &info)) {
        unlink(fresh);
    } else if (!missing) {
        return false;
    }
    if (!ownSocket(final, uid, &missing, &info) && !missing) return false;

    sockaddr_un address{};
    if (!socketAddress(fresh, &address)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // 0600 whatever the umask: connecting needs write permission.
    const mode_t oldMask = umask(0177);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    umask(oldMask);
    if (!bound || listen(fd, 8) != 0 || lstat(fresh, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        if (bound) unlink(fresh);
        close(fd);
        return false;
    }
    g_endpoint.device = info.st_dev;
    g_endpoint.inode = info.st_ino;
    if (rename(fresh, final) != 0) {
        unlink(fresh);
        close(fd);
        return false;
    }
    memcpy(g_endpoint.path, final, sizeof final);
    g_endpoint.listenFd = fd;
    return true;
}

// ---- The controller's side ------------------------------------------------

// The effective user of a process, from /proc; false when it cannot be read.
bool processUser(uint32_t pid, uid_t* uid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%lu/status", static_cast<unsigned long>(pid));
    FILE* file = fopen(path, "re");
    if (file == nullptr) return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof line, file) != nullptr) {
        unsigned long real = 0;
        unsigned long effective = 0;
        if (sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
            *uid = static_cast<uid_t>(effective);
            found = true;
        }
    }
    fclose(file);
    return found;
}

ControlOutcome readReply(int fd, char* reply, size_t capacity, size_t* replyLength, int acceptMs,
                         int resultMs) {
    size_t used = 0;
    bool firstLine = false;
    int64_t deadline = monotonicMs() + acceptMs;
    for (;;) {
        const int64_t left = deadline - monotonicMs();
        if (left <= 0) return ControlOutcome::NoAnswer;
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ControlOutcome::Failed;
        if (n == 0) continue;
        if (used == capacity) return ControlOutcome::TooLong;
        const ssize_t got = recv(fd, reply + used, capacity - used, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != ECONNRESET) return ControlOutcome::Failed;
        if (got <= 0) {
            *replyLength = used;
            return used == 0 ? ControlOutcome::Ended : ControlOutcome::Answered;
        }
        if (!firstLine && memchr(reply + used, '\n', static_cast<size_t>(got)) != nullptr) {
            firstLine = true;
            deadline = monotonicMs() + resultMs;
        }
        used += static_cast<size_t>(got);
    }
}

// The directories where a process of user uid may keep its endpoint, most
// likely first: the caller's own choice (when the user is the caller), the
// usual XDG_RUNTIME_DIR, /tmp. Root controlling another user's process finds
// it this way too.
int candidateDirectories(uid_t uid, char out[3][kPathBytes]) {
    int count = 0;
    if (uid == geteuid() && ownDirectoryName(uid, out[count], kPathBytes)) ++count;
    const unsigned long u = static_cast<unsigned long>(uid);
    char runtime[kPathBytes];
    if (formatPath(runtime, sizeof runtime, "/run/user/%lu", nullptr, u) && privateDirectory(runtime, uid) &&
        formatPath(out[count], kPathBytes, "/run/user/%lu/zelktrace", nullptr, u))
        ++count;
    if (formatPath(out[count], kPathBytes, "/tmp/zelktrace-%lu", nullptr, u)) ++count;
    // The same directory twice would only be asked twice.
    int unique = 0;
    for (int i = 0; i < count; ++i) {
        bool seen = false;
        for (int j = 0; j < unique; ++j) seen = seen || strcmp(out[i], out[j]) == 0;
        if (!seen && i != unique) memcpy(out[unique], out[i], kPathBytes);
        if (!seen) ++unique;
    }
    return unique;
}

// "<digits>.sock" => the id; false for any other name.
bool endpointName(const char* name, uint32_t* pid) {
    uint64_t value = 0;
    const char* p = name;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX) return false;
    }
    if (p == name || strcmp(p, ".sock") != 0 || value == 0) return false;
    *pid = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool startControlEndpoint(ControlHandler handler, const char* acceptLine, size_t maxRequest) {
    if (g_endpoint.running || handler == nullptr || maxRequest == 0 || maxRequest > 4096) return false;
    const uid_t uid = geteuid();
    char directory[kPathBytes];
    if (!ownDirectoryName(uid, directory, sizeof directory) || !makeOwnDirectory(directory, uid)) return false;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) return false;
    g_endpoint.wakeRead = wake[0];
    g_endpoint.wakeWrite = wake[1];
    g_endpoint.handler = handler;
    g_endpoint.acceptLine = acceptLine;
    g_endpoint.maxRequest = maxRequest;
    if (!makeListeningSocket(directory, uid)) {
        closeFd(&g_endpoint.wakeRead);
        closeFd(&g_endpoint.wakeWrite);
        return false;
    }
    // The thread takes no signal: the program's handlers run on its threads.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const bool started = pthread_create(&g_endpoint.thread, nullptr, serve, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        removeEndpointFile();
        closeFd(&g_endpoint.listenFd);
        closeFd(&g_endpoint.wakeRead);
        closeFd(&g_endpoint.wakeWrite);
        return false;
    }
    g_endpoint.running = true;
    return true;
}

bool stopControlEndpoint() {
    if (!g_endpoint.running) return true;
    g_endpoint.running = false;
    // The byte is never read: the pipe stays readable, so the thread sees it
    // whether it sleeps in poll or is serving a connection.
    const char wake = 1;
    while (write(g_endpoint.wakeWrite, &wake, 1) < 0 && errno == EINTR) {
    }
    pthread_join(g_endpoint.thread, nullptr);
    removeEndpointFile();
    closeFd(&g_endpoint.listenFd);
    closeFd(&g_endpoint.wakeRead);
    closeFd(&g_endpoint.wakeWrite);
    return true;
}

void forgetControlEndpoint() {
    g_endpoint.running = false;
    g_endpoint.path[0] = '\0';  // the parent's, which it removes itself
    closeFd(&g_endpoint.listenFd);
    closeFd(&g_endpoint.wakeRead);
    closeFd(&g_endpoint.wakeWrite);
}

bool programPath(char* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) return false;
    const ssize_t n = readlink("/proc/self/exe", buffer, capacity);
    if (n <= 0 || static_cast<size_t>(n) >= capacity) return false;
    buffer[n] = '\0';
    return true;
}

ControlOutcome exchangeControlRequest(uint32_t pid, const char* request, size_t length, char* reply,
                                      size_t capacity, size_t* replyLength, int acceptMs, int resultMs) {
    *replyLength = 0;
    if (pid == 0 || !processRunning(pid)) return ControlOutcome::NoProcess;
    uid_t uid = geteuid();
    if (!processUser(pid, &uid) && !processRunning(pid)) return ControlOutcome::NoProcess;
    if (uid != geteuid() && geteuid() != 0) return ControlOutcome::NotPermitted;

    char directories[3][kPathBytes];
    const int count = candidateDirectories(uid, directories);
    for (int i = 0; i < count; ++i) {
        char path[kPathBytes];
        struct stat info {};
        bool missing = false;
        if (lstat(directories[i], &info) != 0) continue;
        if (!privateDirectory(directories[i], uid)) return ControlOutcome::UnsafeEndpoint;
        if (!formatPath(path, sizeof path, "%s/%lu.sock", directories[i], static_cast<unsigned long>(pid)))
            continue;
        if (!ownSocket(path, uid, &missing, &info)) {
            if (missing) continue;
            return ControlOutcome::UnsafeEndpoint;
        }
        const int fd = connectTo(path, acceptMs);
        if (fd < 0) {
            if (errno == ECONNREFUSED || errno == ENOENT) {
                // Nothing listens: the endpoint of an ended process whose id
                // lives on (a socket is named only once it listens).
                if (errno == ECONNREFUSED && uid == geteuid()) unlink(path);
                continue;
            }
            return errno == EACCES ? ControlOutcome::NotPermitted
                   : errno == EAGAIN ? ControlOutcome::NoAnswer
                                     : ControlOutcome::Failed;
        }
        const ControlOutcome outcome =
            writeAll(fd, request, length, monotonicMs() + acceptMs)
                ? readReply(fd, reply, capacity, replyLength, acceptMs, resultMs)
                : ControlOutcome::Ended;
        close(fd);
        return outcome;
    }
    return ControlOutcome::NotControllable;
}

void listControlEndpoints(void (*visit)(uint32_t pid, void* context), void* context) {
    const uid_t uid = geteuid();
    char directories[3][kPathBytes];
    const int count = candidateDirectories(uid, directories);
    for (int i = 0; i < count; ++i) {
        if (!privateDirectory(directories[i], uid)) continue;
        DIR* dir = opendir(directories[i]);
        if (dir == nullptr) continue;
        while (const dirent* entry = readdir(dir)) {
            uint32_t pid = 0;
            char path[kPathBytes];
            if (!endpointName(entry->d_name, &pid) ||
                snprintf(path, sizeof path, "%s/%s", directories[i], entry->d_name) >=
                    static_cast<int>(sizeof path))
                continue;
            struct stat info {};
            bool missing = false;
            if (!ownSocket(path, uid, &missing, &info)) continue;  // not ours to judge
            // A live id whose socket refuses connections is cleaned up by
            // the request the listing then sends (exchangeControlRequest).
            const bool live = processRunning(pid);
            if (live) {
                visit(pid, context);
            } else {
                unlink(path);
            }
        }
        closedir(dir);
    }
}

}  // namespace zelk::platform

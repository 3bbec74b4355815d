// The control endpoint's operating-system side: where a controllable
// process listens, the thread that serves it, and the controller's end of a
// connection. The protocol spoken over it is src/control/protocol.h; this
// layer moves bounded lines and checks who is at the other end.
//
// POSIX: a Unix-domain socket <dir>/<pid>.sock, where <dir> is
// $XDG_RUNTIME_DIR/zelktrace when XDG_RUNTIME_DIR names a directory of the
// user's own with mode 0700, else /tmp/zelktrace-<uid>. The directory must
// be a real directory (never a link), owned by the user, mode exactly 0700;
// the socket must be a socket of the user. A peer whose user is neither the
// process's effective user nor root is refused. Windows: a named pipe
// \\.\pipe\zelktrace-<pid> whose access list grants the process's user (and
// Administrators) alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk::platform {

// Called on the control thread for each request read whole: request holds
// the line without its newline, length bytes and a zero byte after them
// (which may be written). Writes the rest of the reply into reply and
// returns its length, at most capacity.
using ControlHandler = size_t (*)(char* request, size_t length, char* reply, size_t capacity);

// Makes this process's endpoint and starts the thread that serves it,
// blocked while nothing is asked. Each request is answered with acceptLine
// and a newline as soon as it is read, then with what handler writes. False,
// with nothing made and nothing listening, when the directory is not safe,
// the endpoint's name holds anything but a stale endpoint of this process,
// or the thread cannot start. Call once.
bool startControlEndpoint(ControlHandler handler, const char* acceptLine, size_t maxRequest);

// At unload: wakes the thread, lets it finish the request it serves, waits
// for it to end (POSIX; on Windows see control_win32.cpp) and removes the
// endpoint. Does nothing when none was started or it was stopped already.
// False when the thread may still run the handler (it did not end in time).
bool stopControlEndpoint();

// In a forked child: the parent's thread does not exist here; closes the
// inherited descriptors and leaves the parent's endpoint where it is.
void forgetControlEndpoint();

// The calling process's program file, zero-terminated; false when unknown
// or it does not fit.
bool programPath(char* buffer, size_t capacity);

// ---- The controller's side --------------------------------------------------

enum class ControlOutcome {
    Answered,         // the reply, whole, is in the buffer
    NoProcess,        // no process of that id runs
    NotPermitted,     // the process belongs to another user (and the caller is not root)
    NotControllable,  // no endpoint: started without CTL, or it could not make one
    UnsafeEndpoint,   // the endpoint's directory is not private, or something else stands at its name
    NoAnswer,         // nothing read within the acceptance bound
    Ended,            // the connection closed before any reply: the process ended or refused
    TooLong,          // the reply passed the capacity
    Failed,           // anything else
};

// Connects to the endpoint of process pid, sends request (length bytes,
// newline included), and reads the reply until the process closes the
// connection: its first line within acceptMs, the rest within resultMs.
ControlOutcome exchangeControlRequest(uint32_t pid, const char* request, size_t length, char* reply,
                                      size_t capacity, size_t* replyLength, int acceptMs, int resultMs);

// Calls visit for each process id that has an endpoint of the caller's own
// user, in no particular order; removes the endpoints of processes that have
// ended (a dead id, or one that no longer listens) and touches nothing else.
void listControlEndpoints(void (*visit)(uint32_t pid, void* context), void* context);

}  // namespace zelk::platform

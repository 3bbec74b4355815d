// The controllable process ("CTL"): a thread of the library's own that
// serves the control endpoint (src/platform/control.h) and carries out its
// requests (protocol.h) as the trace-control entry points would, so that a
// dormant process can be traced from outside without any call of its own.
// The configuration step and the load and unload hooks (src/config) call
// these; nothing here is on the record path.
#pragma once

#include <cstddef>

namespace zelk::control {

// True when the configuration text holds the key CTL.
bool controlRequested(const char* text);

// The configuration step, before it parses the text: keeps a copy of it
// when it asks for control ("start" without settings starts from it).
void keepConfiguration(const char* text);

// The configuration step, once done: makes the endpoint and starts the
// thread when the kept configuration asked for control. Never waits for
// the thread (it may run under the Windows loader lock).
void startControl();

// At unload, before the trace ends: the thread is stopped and the endpoint
// removed, so that no control request runs during or after the end.
void stopControl();

// In a forked child: the parent's thread is not here, and the child is not
// controllable unless it sets up its own.
void forgetControl();

// One request line (without its newline, length bytes, modifiable) carried
// out; the reply's lines are written to reply. For the endpoint's thread
// and the tests.
size_t serveRequest(char* request, size_t length, char* reply, size_t capacity);

}  // namespace zelk::control

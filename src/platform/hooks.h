// The load and unload glue is the recording library's alone: a program that
// links the readers and the platform layer gets no hook, so it never starts
// a trace of its own. The glue (hooks_posix.cpp, hooks_win32.cpp) calls the
// platform's part of it here, then the notifications of platform.h.
#pragma once

namespace zelk::platform {

// At load, first: the clock's zero (records made during configuration count
// from the load), and on POSIX the counter clock's check and the key whose
// destructor runs onThreadExit's handler.
void loadPlatform();

#ifdef _WIN32
// At FreeLibrary's detach: the thread id slot goes back, since the process
// lives on.
void releaseThreadIdSlot();
#else
// In the child of a fork: the cached thread id is the parent's.
void platformForkedChild();
// At unload, last: no thread that exits after it may run the key's
// destructor, this library's code.
void unloadPlatform();
#endif

}  // namespace zelk::platform

// A library the function-tracing demo loads at run time and deletes before
// calling it, so that its symbols cannot be read from disk.
#include <cerrno>

extern "C" int pluginErrno() { return errno; }

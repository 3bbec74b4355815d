// A small shared library that zelk_child loads to die in: built with -g,
// without optimisation and with frame pointers, so that a death in it is
// named with its function, file and line.
#define ZELK_DEATH_EXPORT extern "C" __attribute__((visibility("default"), noinline))

// The line of the write below, for tests that check where the stack says
// the process died.
ZELK_DEATH_EXPORT int zelk_death_write_null_line() { return __LINE__ + 5; }

// Writes through a null pointer: SIGSEGV, SEGV_MAPERR at address 0.
ZELK_DEATH_EXPORT void zelk_death_write_null(int value) {
    volatile int* nowhere = nullptr;
    *nowhere = value;
}

// Recurses with a page of stack per call until the stack is exhausted
// (no stack reaches the limit).
volatile int g_deathDepthLimit = 1 << 30;

ZELK_DEATH_EXPORT int zelk_death_recurse(int depth) {
    if (depth == g_deathDepthLimit) return 0;
    volatile char room[4096];
    room[depth % sizeof room] = static_cast<char>(depth);
    return zelk_death_recurse(depth + 1) + room[0];
}

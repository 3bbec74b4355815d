// A client of the installed package: the C entry points and the C++
// helpers. Run with ZELKQUARNTRACE asking for the text log.
#include <zelktrace.hpp>

#include <cstdio>

static int work(int x) {
    ZELK_TRACE_SCOPE(2, 1);
    ZELK_TRACE_TEXT(1, "consumer at work");
    return ZELK_TRACE_RETURN(x * 2);
}

int main() {
    if (traceGetTraceOn() != 1) {
        std::fprintf(stderr, "no trace recording\n");
        return 1;
    }
    const int result = work(21);
    std::printf("consumer %d\n", result);
    return result == 42 ? 0 : 1;
}

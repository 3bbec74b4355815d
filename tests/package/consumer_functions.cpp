// An instrumented client with no tracing code, linked with the installed
// function-tracing library.
#include <cstdio>

int twice(int x) { return 2 * x; }

int main() {
    std::printf("functions %d\n", twice(21));
    return 0;
}

// A program built with -finstrument-functions for functions_win_test.cpp,
// linking zelktrace-functions.dll and a DLL of its own (fn_win_lib.cpp):
//   main -> demo::outer(int) -> middle(int) -> (anonymous namespace)::inner(int), 3 times
//   main -> fnwin::scale(int) -> the DLL's static helper, 2 times
//   main -> fnwin_offset, once
// It prints "sum=<n>" (sum=352). Built with -g: functions_win_test.cpp
// knows the lines its functions are defined at.
#include <cstdio>

namespace fnwin {
__declspec(dllimport) int scale(int x);
}
extern "C" __declspec(dllimport) int fnwin_offset(int x);

namespace {
int inner(int x) { return x + 1; }
}  // namespace

static int middle(int x) { return inner(x) * 2; }

namespace demo {
int outer(int x) { return middle(x) + 10; }
}  // namespace demo

int main() {
    int sum = 0;
    for (int i = 0; i < 3; ++i) sum += demo::outer(i);
    for (int i = 0; i < 2; ++i) sum += fnwin::scale(i);
    sum += fnwin_offset(200);
    // Written by hand: mingw's printf is an inline wrapper, which would be
    // traced as one of the program's functions.
    char digits[16];
    int count = 0;
    for (unsigned value = static_cast<unsigned>(sum); count == 0 || value != 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    std::fputs("sum=", stdout);
    while (count > 0) std::fputc(digits[--count], stdout);
    std::fputc('\n', stdout);
    return 0;
}

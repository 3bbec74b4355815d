// A DLL of fn_win_demo.cpp's, built with -finstrument-functions and stripped
// to its export table: fnwin::scale and fnwin_offset are named from it, the
// static helper by the DLL's file name and its offset.
#define FNWIN_EXPORT __declspec(dllexport)

static int hidden(int x) { return x * 3 + 1; }

namespace fnwin {
FNWIN_EXPORT int scale(int x) { return hidden(x) * 2; }
}  // namespace fnwin

extern "C" FNWIN_EXPORT int fnwin_offset(int x) { return x + 100; }

// Installation path look-ups (placeholder until they land).
#include "zelktrace.h"

extern "C" {
ZELK_API void ZELK_CALL tamInitZelk(void) { CZelkTrace::oneTimeInit(); }
ZELK_API int ZELK_CALL tamGetZelkPath(char*, int) { return 0; }
ZELK_API int ZELK_CALL tamGetZelkPath8(char*, int) { return 0; }
ZELK_API int ZELK_CALL tamGetZelkPath9Client(char*, int) { return 0; }
ZELK_API int ZELK_CALL tamGetZelkPath9Server(char*, int) { return 0; }
}

/* The public header compiles as C99 and its entry points link from C. */
#include "zelktrace.h"

int main(void) {
    ZelkWideChar text[] = {'h', 'i', 0};
    traceTextWAPI(0, 0, text, __LINE__);
    return traceGetTraceOn() == 0 ? 0 : 1;
}

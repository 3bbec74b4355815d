// One record of every kind through the public API, for the programs that
// load a trace with all of them at once (the stress test, zelk_child's
// watched load).
#pragma once

#include "zelktrace.h"

namespace zelktest {

// A routine holding one record of each kind; the data's length (0 to 40
// bytes) varies with the round, and the wide texts take one- to three-byte
// UTF-8 forms.
inline void makeEveryKind(int& id, int round, const char* routine, const char* file) {
    static const ZelkWideChar wide[] = {'w', 0x00E9, 0x4E2D, 'x', 0};
    static const unsigned char data[40] = {1, 2, 3, 0x41, 0x7F, 0x80, 0xFF};
    id = traceEntryAPI(id, routine, round % 10, 1, file, 1);
    traceErrorAPI(id, 1, "error", -1, 2);
    traceErrorWAPI(id, 2, wide, 1, 3);
    traceAssertAPI(id, 3, "assert", 4);
    traceAssertWAPI(id, 4, wide, 5);
    traceSQLAPI(id, 5, "select 1", 6);
    traceXMLAPI(id, 6, "<a/>", 7);
    traceXMLWAPI(id, 7, wide, 8);
    traceTextAPI(id, 8, "text", 9);
    traceTextWAPI(id, 9, wide, 10);
    traceDataAPI(id, 10, "data", data, round % 41, 11);
    traceDataWAPI(id, 11, wide, data, 40 - round % 41, 12);
    traceExitAPI(id, round, 13);
}

}  // namespace zelktest

// The control request parser: one request line of the endpoint's protocol
// (protocol.h) turned into a verb and, for start, the settings, parsed by
// the configuration step's own parser. A pure function that the tests and
// the fuzz target feed strings.
#pragma once

#include <cstddef>

#include "config/config.h"
#include "control/protocol.h"

namespace zelk::control {

struct ControlRequest {
    ControlVerb verb;
    bool hasSettings;         // start with SETTINGS
    ConfigSettings settings;  // from defaultSettings(); the directory points into the line
};

// Parses line[0, length), modified in place; the byte at line[length] must
// exist and becomes 0. The line ends before its newline.
//   "status"              => Status
//   "start"               => Start, no settings
//   "start AFT,PTH=/t"    => Start, settings binary, directory "/t"
//   "start "              => refused: an empty SETTINGS
//   "end x", "STATUS", "" => refused
// False, too, for a zero byte in the line or one of kControlMessageBytes or
// more (the newline would not fit).
bool parseControlRequest(char* line, size_t length, ControlRequest* request);

}  // namespace zelk::control

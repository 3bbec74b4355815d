// The control endpoint's protocol, shared by the controllable process
// (src/control/control.cpp) and the `zelktrace control` command, which
// speaks it without the recording library.
//
// One connection carries one request and its reply, each bounded:
//
//   request   one line of at most kControlMessageBytes bytes, newline
//             included:  VERB [" " SETTINGS] "\n"
//             VERB      status | start | end | clear
//             SETTINGS  start only: the configuration grammar
//                       ("AFT,PTH=/tmp/t,MLV=3"); without it the process's
//                       own configuration
//   reply     "accepted\n" as soon as the whole line is read (so that a
//             controller can tell a process that does not answer from a
//             command that takes long), then "key=value\n" lines carrying
//             the state the command left, the last one "result=ok\n" or
//             "result=error\n"; at most kControlMessageBytes bytes in all.
//             A reply without its result line means the process ended
//             under way.
//
// The state's keys, in their order: pid, program, trace (on|off),
// directory, records, then the settings of the running trace: log, binary,
// maxLevel, componentMask, typeMask (8 hex digits), errorThreshold,
// assertThreshold, and configuration (the process's own ZELKQUARNTRACE).
// An error reply carries "message=" instead. Values never hold a newline.
#pragma once

#include <cstddef>

namespace zelk::control {

constexpr size_t kControlMessageBytes = 4096;
constexpr const char* kAccepted = "accepted";
constexpr const char* kResultOk = "result=ok";
constexpr const char* kResultError = "result=error";

enum class ControlVerb { Status, Start, End, Clear };

struct VerbName {
    ControlVerb verb;
    const char* name;
};
constexpr VerbName kVerbNames[] = {
    {ControlVerb::Status, "status"},
    {ControlVerb::Start, "start"},
    {ControlVerb::End, "end"},
    {ControlVerb::Clear, "clear"},
};

}  // namespace zelk::control

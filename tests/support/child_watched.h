// zelk_child's commands for the tests of `zelktrace watch`: a trace under
// load, a flood of records ended by a sudden death, and a script of
// records, clears, restarts and deaths (one in the middle of a buffer
// change), each step waiting where the test says for a file to appear.
#pragma once

namespace zelktest {

// Runs the command argv[1] when it is one of these; false when it is not.
bool runWatchedCommand(int argc, char** argv);

}  // namespace zelktest

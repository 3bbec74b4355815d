// zelk_child's commands for the tests of `zelktrace watch`: a trace under
// load, and a script of records, clears, restarts and a death, each step
// waiting where the test says for a file to appear.
#pragma once

namespace zelktest {

// Runs the command argv[1] when it is one of these; false when it is not.
bool runWatchedCommand(int argc, char** argv);

}  // namespace zelktest

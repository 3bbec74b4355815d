// zelk_child's commands that die of a fatal fault, for the tests of the
// death note the fault handlers leave in the live file.
#pragma once

namespace zelktest {

// Runs "death <case> <directory>" (POSIX); false for any other command.
bool runDeathCommand(int argc, char** argv);

}  // namespace zelktest

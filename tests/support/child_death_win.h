// zelk_child's deaths on Windows: an access violation, abort(), an uncaught
// C++ exception, a stack overflow, and the program's own handlers around
// the library's.
#pragma once

namespace zelktest {

// Runs "win-death <how> <dir>" (Windows only); false for any other command.
bool runDeathWinCommand(int argc, char** argv);

}  // namespace zelktest

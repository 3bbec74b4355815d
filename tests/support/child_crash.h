// zelk_child's commands that test the live file and the deaths it survives.
#pragma once

namespace zelktest {

// Runs the command argv[1] when it is one of these; false when it is not.
bool runCrashCommand(int argc, char** argv);

}  // namespace zelktest

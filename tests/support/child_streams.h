// zelk_child's commands for per-thread streams: threads that record known
// sequences, hand work to each other, clear the trace, or die.
#pragma once

namespace zelktest {

// Runs the command argv[1] when it is one of these; false when it is not.
bool runStreamsCommand(int argc, char** argv, int* exitCode);

}  // namespace zelktest

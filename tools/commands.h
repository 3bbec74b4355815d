// The subcommands of the `zelktrace` tool. Each lives in its own source
// file and is listed once in the table of main.cpp.
//
// Unlike the library, the tool talks: data goes to standard output,
// messages to standard error (each starting "zelktrace <command>: "), and
// the exit status says how it went.
#pragma once

#include <cstdio>

namespace zelk::tools {

// Exit statuses shared by the subcommands.
constexpr int kExitOk = 0;          // the whole trace was handled
constexpr int kExitUnreadable = 1;  // the trace file could not be read; nothing written
constexpr int kExitUsage = 2;       // bad command line
constexpr int kExitIncomplete = 3;  // output written, but buffer files were missing,
                                    // short or damaged

struct Command {
    const char* name;
    const char* summary;                  // one line for the tool's --help
    int (*run)(int argc, char** argv);    // argv[0] is the command's name
};

// zelktrace format TRACEFILE: the readable dump on standard output.
int runFormat(int argc, char** argv);

}  // namespace zelk::tools

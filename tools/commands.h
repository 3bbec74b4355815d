// The subcommands of the `zelktrace` tool. Each lives in its own source
// file and is listed once in the table of main.cpp.
//
// Unlike the library, the tool talks: data goes to standard output,
// messages to standard error (each starting "zelktrace <command>: "), and
// the exit status says how it went.
#pragma once

#include <cstdio>

#include "cli.h"  // the exit statuses, the parser and the messages they share

namespace zelk::tools {

struct Command {
    const char* name;
    const char* summary;                  // one line for the tool's --help
    int (*run)(int argc, char** argv);    // argv[0] is the command's name
};

// zelktrace format TRACEFILE: the readable dump on standard output.
int runFormat(int argc, char** argv);

// zelktrace recover [--force] [--no-dump] [PATH]: finishes the traces whose
// process died without ending them, from their live files.
int runRecover(int argc, char** argv);

// zelktrace watch PATH: the records of a running trace as they are made.
int runWatch(int argc, char** argv);

// zelktrace control --list | PID status|start [SETTINGS]|end|clear: the
// trace of a running process started with CTL, switched from outside.
int runControl(int argc, char** argv);

}  // namespace zelk::tools

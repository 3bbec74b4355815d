// The `zelktrace` command: reads the files the library writes. Dispatches to
// the subcommands of commands.h.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "export_command.h"

namespace {

using zelk::tools::Command;

// One line per subcommand, in the order --help lists them.
const Command kCommands[] = {
    {"format", "write the readable dump of a trace file to standard output",
     zelk::tools::runFormat},
    {"export", "write a trace file as Trace Event Format JSON, or an SVG timeline",
     zelk::tools::runExport},
    {"summary", "print calls and time per routine, and records per thread",
     zelk::tools::runSummary},
    {"recover", "finish the traces of processes that died without ending them",
     zelk::tools::runRecover},
    {"watch", "print the records of a running trace as they are made",
     zelk::tools::runWatch},
    {"control", "start, end or clear the trace of a running process started with CTL",
     zelk::tools::runControl},
};

// Lists the commands from kCommands, so a new entry there shows up here by itself. The stream is
// the caller's choice: standard output when help was asked for, standard error when the call was
// wrong.
void printUsage(FILE* out) {
    fputs("Usage: zelktrace <command> [arguments]\n"
          "\n"
          "Reads the files zelktrace writes: a trace file kx<pid>.trc and, beside it,\n"
          "its buffer files kx<pid>.0, kx<pid>.1, ..., and the live file kx<pid>.live\n"
          "of a trace that has not ended.\n"
          "\n"
          "Commands:\n",
          out);
    // Names are padded to ten columns; a longer one would not be cut but would push its summary
    // out of line.
    for (const Command& command : kCommands) fprintf(out, "  %-10s %s\n", command.name, command.summary);
    fputs("\n"
          "Run 'zelktrace <command> --help' for the usage of one command, and\n"
          "'zelktrace --version' for the version.\n",
          out);
}

// Exact, case-sensitive match; null when no subcommand has that name, which main turns into the
// usage error.
const Command* findCommand(const char* name) {
    for (const Command& command : kCommands) {
        if (strcmp(command.name, name) == 0) return &command;
    }
    return nullptr;
}

}  // namespace

// Options of the tool itself are settled first, then "help", then the subcommands. A subcommand's
// own return value becomes the exit status.
int main(int argc, char** argv) {
    if (argc < 2) {
        printUsage(stderr);
        return zelk::tools::kExitUsage;
    }
    const char* name = argv[1];
    if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0) {
        printUsage(stdout);
        return zelk::tools::kExitOk;
    }
    if (strcmp(name, "--version") == 0) {
        printf("zelktrace %s\n", ZELK_VERSION);
        return zelk::tools::kExitOk;
    }
    if (strcmp(name, "help") == 0) {
        if (argc < 3) {
            printUsage(stdout);
            return zelk::tools::kExitOk;
        }
        if (const Command* command = findCommand(argv[2])) {
            // A writable array, because run takes char** and a string literal cannot stand in for
            // a char*. "help format" thus becomes the call "format --help", with argc 2 and the
            // closing null an argv has.
            char help[] = "--help";
            char* helpArgv[] = {argv[2], help, nullptr};
            return command->run(2, helpArgv);
        }
        // With "help nosuch" the error below then names "nosuch" rather than "help".
        name = argv[2];
    } else if (const Command* command = findCommand(name)) {
        // The subcommand sees its own name as argv[0]: "zelktrace format a.trc" arrives as argc 2
        // with "format", "a.trc".
        return command->run(argc - 1, argv + 1);
    }
    fprintf(stderr, "zelktrace: unknown command '%s'\n\n", name);
    printUsage(stderr);
    return zelk::tools::kExitUsage;
}

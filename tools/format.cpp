// zelktrace format TRACEFILE: the dump of a trace file on standard output,
// the same text traceFormatAPI writes, with what went wrong named on
// standard error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "commands.h"
#include "format/format.h"
#include "trace_input.h"

namespace zelk::tools {
namespace {

// Runs the format command: the syntax table here drives both the parsing and the help text, and
// runFormat() opens the trace, writes its dump to standard output and turns the outcome into an
// exit status. Problems go through one Reporter, which keeps them out of the dump.
const CommandSyntax kFormat = {
    "format",
    "TRACEFILE",
    "Writes the readable dump of a trace file to standard output: the same text\n"
    "as the dump file kx<pid>.fmt written when a trace ends, and traceFormatAPI.\n"
    "The buffer files are read from beside the trace file: for kx1234.trc they\n"
    "are kx1234.0, kx1234.1, ... (the name's last three characters replaced by\n"
    "the buffer number). A per-thread trace (PTS=1) has a stream of buffer\n"
    "files per thread slot, kx1234.t<slot>.<n>: they are merged into one\n"
    "sequence by the time each record was made, and numbered in that order.\n",
    {},
    kTraceExitStatus,
};

}  // namespace

int runFormat(int argc, char** argv) {
    const ParsedCommand command = parseCommand(kFormat, argc, argv);
    if (command.outcome == ParsedCommand::Outcome::Help) {
        printHelp(kFormat, stdout);
        return kExitOk;
    }
    // Help has already returned with success, so whatever else is not a run counts as a usage
    // error.
    if (command.outcome != ParsedCommand::Outcome::Run) return kExitUsage;

    Reporter reporter(kFormat.name);
    TraceInput input;
    if (!input.open(command.traceFile, reporter)) return kExitUnreadable;
    // Handed to the dump writer so that problems met along the way reach the reporter under the
    // trace file's name.
    ProblemForwarder problems(input.fileName(), reporter);
    writeLoadedDump(input.loaded(), input.files(), stdout, &problems);
    input.reportEnding(reporter);
    // Standard output is buffered, so a full disk may show only at the flush; ferror catches a
    // write that failed earlier.
    if (fflush(stdout) != 0 || ferror(stdout))
        return reporter.failure(std::string("cannot write the dump: ") + strerror(errno));
    return reporter.exitStatus();
}

}  // namespace zelk::tools

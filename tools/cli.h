// What the subcommands of `zelktrace` share: one parser for their command
// lines, one style of usage text, and one module that says what went wrong
// (on standard error, each message starting "zelktrace <command>: ") and
// turns it into the exit status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "format/live_image.h"
#include "format/walk.h"

namespace zelk::tools {

// ---- Command lines -------------------------------------------------------------

struct OptionSyntax {
    const char* name;   // "--svg"
    const char* alias;  // "-o", or null
    const char* value;  // the value's name in messages ("OUT"), or null for a switch
};

// A subcommand's words, its usage text and the options it takes.
struct CommandSyntax {
    const char* name;        // "export"
    const char* synopsis;    // "[--svg [--order]] [-o OUT] TRACEFILE"
    const char* help;        // paragraphs after the usage line, each line ending "\n"
    std::vector<OptionSyntax> options;
    const char* exitStatus;  // the "Exit status:" table; kTraceExitStatus for the readers
    bool fileOptional = false;  // the file may be left out (recover: the working directory)
};

// The exit statuses of the commands that read a trace.
extern const char* const kTraceExitStatus;

struct ParsedCommand {
    enum class Outcome { Run, Help, Usage };
    Outcome outcome = Outcome::Usage;
    std::vector<std::string> switches;                          // names given, e.g. "--svg"
    std::vector<std::pair<std::string, std::string>> values;    // name, value
    std::string traceFile;

    bool has(const char* name) const;
    std::string value(const char* name) const;  // "" when not given
};

// Parses argv[1..] (argv[0] is the subcommand's name): the options of
// `syntax`, "--" ending them, then one trace file. -h and --help ask for the
// help. A word it does not take is named on standard error with the usage
// line (Outcome::Usage).
ParsedCommand parseCommand(const CommandSyntax& syntax, int argc, char** argv);

// A whole decimal number in [low, high]; false otherwise.
bool parseNumber(const std::string& text, int64_t low, int64_t high, int64_t* value);
// A component by number, or by name in any case (ASCII letters).
bool parseComponent(const std::string& text, int32_t* component);

// "Usage: zelktrace export [--svg [--order]] [-o OUT] TRACEFILE"
void printUsageLine(const CommandSyntax& syntax, FILE* out);
// The usage line, the help paragraphs and the exit statuses.
void printHelp(const CommandSyntax& syntax, FILE* out);

// ---- Exit statuses ---------------------------------------------------------------

constexpr int kExitOk = 0;          // the whole trace was handled
constexpr int kExitUnreadable = 1;  // the trace file could not be read, or the output not written
constexpr int kExitUsage = 2;       // bad command line, or an output that would destroy the input
constexpr int kExitIncomplete = 3;  // output written, but records may be missing: buffer files
                                    // missing, short or damaged, or the trace did not end
constexpr int kExitRunning = 4;     // recover: a live file's process still runs; left as it is

// ---- Messages ----------------------------------------------------------------------

// The one voice of a subcommand on standard error. Counts what it reports,
// so that the exit status follows from the messages.
class Reporter {
public:
    // Messages go to `stream` (none when null: fuzzing, tests of the status).
    explicit Reporter(const char* command, FILE* stream = stderr) : command_(command), stream_(stream) {}

    // A failure that ends the command; its exit status follows.
    int usageError(const std::string& text) const;
    int failure(const std::string& text) const;

    // Why a trace file cannot be read (kExitUnreadable).
    int unreadableTrace(const std::string& traceFile, const TraceFileCheck& check) const;
    // A trace that passed the check but could not be loaded after all.
    int traceChanged(const std::string& traceFile) const;

    // Something that leaves records out of the output; raises the status to
    // kExitIncomplete.
    void bufferProblem(const std::string& traceFile, const BufferProblem& problem);
    void notEnded(const std::string& traceFile);
    void incomplete(const std::string& text);
    // Something worth saying that leaves the output whole: the status stays.
    void note(const std::string& text) const;
    // Buffers dropped by KEP: a note, once per trace; the status stays.
    void droppedBuffers(const DroppedBuffers& dropped) const;

    int incompleteCount() const { return incomplete_; }
    int exitStatus() const { return incomplete_ != 0 ? kExitIncomplete : kExitOk; }

private:
    void say(const std::string& text) const;

    const char* command_;
    FILE* stream_;
    int incomplete_ = 0;
};

// Hands a trace walk's problems to a reporter, naming them after `traceFile`.
class ProblemForwarder : public TraceVisitor {
public:
    ProblemForwarder(const std::string& traceFile, Reporter& reporter)
        : traceFile_(traceFile), reporter_(reporter) {}
    void onProblem(const BufferProblem& problem) override { reporter_.bufferProblem(traceFile_, problem); }
    void onDropped(const DroppedBuffers& dropped) override { reporter_.droppedBuffers(dropped); }

private:
    const std::string& traceFile_;
    Reporter& reporter_;
};


// One line for a buffer problem, the buffer files named as `traceFile`
// gives them (a full path for messages, a base name for a picture's notes).
std::string describeBufferProblem(const std::string& traceFile, const BufferProblem& problem);

// The note for buffers dropped by KEP.
std::string describeDropped(const DroppedBuffers& dropped);

// Why a trace file cannot be read, in one line naming it.
std::string describeUnreadable(const std::string& traceFile, const TraceFileCheck& check);

// The line for a trace that did not end.
std::string describeNotEnded(const std::string& traceFile);
// The line for a trace that did not end, read with its live file.
std::string describeReadFromLive(const std::string& traceFile, const std::string& liveFile);
// Why a live file cannot be read, in one line naming it.
std::string describeLiveImage(const std::string& liveFile, const LiveImage& image);

// The trace file's own base name: "kx12.trc" for "/tmp/t/kx12.trc".
std::string baseName(const std::string& path);

}  // namespace zelk::tools

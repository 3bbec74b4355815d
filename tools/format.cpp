// zelktrace format TRACEFILE: the dump of a trace file on standard output,
// the same text traceFormatAPI writes, with what went wrong named on
// standard error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "format/format.h"
#include "format/walk.h"

namespace zelk::tools {
namespace {

constexpr const char* kTag = "zelktrace format: ";

void printUsage(FILE* out) { fputs("Usage: zelktrace format TRACEFILE\n", out); }

void printHelp(FILE* out) {
    printUsage(out);
    fputs("\n"
          "Writes the readable dump of a trace file to standard output: the same text\n"
          "as the dump file kx<pid>.fmt written when a trace ends, and traceFormatAPI.\n"
          "The buffer files are read from beside the trace file: for kx1234.trc they\n"
          "are kx1234.0, kx1234.1, ... (the name's last three characters replaced by\n"
          "the buffer number).\n"
          "\n"
          "Exit status:\n"
          "  0  the whole trace was formatted\n"
          "  1  the trace file could not be read; nothing is written\n"
          "  2  usage error\n"
          "  3  the dump was written, but buffer files were missing, short or\n"
          "     damaged; each is named on standard error\n",
          out);
}

std::string errorText(int error) { return error != 0 ? strerror(error) : "read error"; }

// Names the buffer files the way the library's reader derives them.
class ProblemReporter : public TraceVisitor {
public:
    explicit ProblemReporter(const char* traceFileName) : traceFile_(traceFileName) {}

    int problemCount() const { return count_; }

    void onProblem(const BufferProblem& p) override {
        ++count_;
        switch (p.kind) {
            case BufferProblemKind::Missing:
                if (traceFile_.size() < 4) {
                    fprintf(stderr, "%sthe buffer files of '%s' cannot be named: the name is too short\n",
                            kTag, traceFile_.c_str());
                } else if (p.first == p.last) {
                    fprintf(stderr, "%sbuffer file '%s' is missing; its records are left out\n", kTag,
                            bufferFile(p.first).c_str());
                } else {
                    fprintf(stderr,
                            "%sbuffer files '%s' to '%s' are missing (%lld files); their records "
                            "are left out\n",
                            kTag, bufferFile(p.first).c_str(), bufferFile(p.last).c_str(),
                            static_cast<long long>(p.last) - p.first + 1);
                }
                break;
            case BufferProblemKind::Unreadable:
                fprintf(stderr, "%scannot read buffer file '%s': %s; its records are left out\n", kTag,
                        bufferFile(p.first).c_str(), errorText(p.errnoValue).c_str());
                break;
            case BufferProblemKind::Short:
                fprintf(stderr,
                        "%sbuffer file '%s' is short: it has %lld bytes, the trace file gives "
                        "buffers of %d; its records are left out\n",
                        kTag, bufferFile(p.first).c_str(), static_cast<long long>(p.fileBytes),
                        p.bufferSize);
                break;
            case BufferProblemKind::Damaged:
                fprintf(stderr,
                        "%sbuffer file '%s' is damaged at record %d of %d (byte %d): %s; the rest "
                        "of the buffer is left out\n",
                        kTag, bufferFile(p.first).c_str(), p.recordIndex, p.recordCount, p.recordOffset,
                        p.reason);
                break;
            case BufferProblemKind::NoMemory:
                fprintf(stderr, "%snot enough memory for a buffer of %d bytes; no records are shown\n",
                        kTag, p.bufferSize);
                break;
        }
    }

private:
    std::string bufferFile(int32_t number) const {
        return traceFile_.substr(0, traceFile_.size() - 3) + std::to_string(number);
    }

    std::string traceFile_;
    int count_ = 0;
};

// Says why a trace file cannot be formatted; false when it can.
bool explainUnreadable(const char* name) {
    const TraceFileCheck check = checkTraceFile(name);
    switch (check.status) {
        case TraceFileStatus::Loadable:
            return false;
        case TraceFileStatus::NoName:
        case TraceFileStatus::CannotOpen:
            fprintf(stderr, "%scannot read '%s': %s\n", kTag, name, errorText(check.errnoValue).c_str());
            break;
        case TraceFileStatus::TooShort:
            fprintf(stderr,
                    "%s'%s' is not a trace file: it has %lld bytes, fewer than a trace header's "
                    "308\n",
                    kTag, name, static_cast<long long>(check.fileBytes));
            break;
        case TraceFileStatus::NotTrace:
            fprintf(stderr, "%s'%s' is not a trace file: %s\n", kTag, name, check.reason);
            break;
        case TraceFileStatus::Truncated:
            fprintf(stderr,
                    "%s'%s' is damaged or not a trace file: its header gives %d bytes, the file has "
                    "%lld\n",
                    kTag, name, check.traceSize, static_cast<long long>(check.fileBytes));
            break;
    }
    return true;
}

}  // namespace

int runFormat(int argc, char** argv) {
    const char* traceFile = nullptr;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!optionsEnded && argument[0] == '-' && argument[1] != '\0') {
            if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0) {
                printHelp(stdout);
                return kExitOk;
            }
            if (strcmp(argument, "--") == 0) {
                optionsEnded = true;
                continue;
            }
            fprintf(stderr, "%sunknown option '%s'\n", kTag, argument);
            printUsage(stderr);
            return kExitUsage;
        }
        if (traceFile != nullptr) {
            fprintf(stderr, "%sone trace file only ('%s' is one too many)\n", kTag, argument);
            printUsage(stderr);
            return kExitUsage;
        }
        traceFile = argument;
    }
    if (traceFile == nullptr) {
        fprintf(stderr, "%sno trace file given\n", kTag);
        printUsage(stderr);
        return kExitUsage;
    }

    if (explainUnreadable(traceFile)) return kExitUnreadable;
    ProblemReporter reporter(traceFile);
    errno = 0;
    if (!writeTraceDump(traceFile, stdout, &reporter)) {
        // It passed the check a moment ago: it changed, or memory ran out.
        fprintf(stderr, "%scannot read '%s': %s\n", kTag, traceFile,
                errno != 0 ? strerror(errno) : "it changed while it was read");
        return kExitUnreadable;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%scannot write the dump: %s\n", kTag, errorText(errno).c_str());
        return kExitUnreadable;
    }
    return reporter.problemCount() != 0 ? kExitIncomplete : kExitOk;
}

}  // namespace zelk::tools

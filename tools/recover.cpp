// zelktrace recover [--force] [PATH]: finishes each trace whose process died
// without ending it, as its end would have: the buffer in the live file goes
// to its numbered buffer file, the control region to the trace file, the
// dump is written, and the live file is removed.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "format/format.h"
#include "format/live_image.h"
#include "platform/platform.h"

namespace zelk::tools {
namespace {

const CommandSyntax kRecover = {
    "recover",
    "[--force] [PATH]",
    "Finishes the traces whose process died without ending them (a crash, a\n"
    "kill, an exit that skipped the end) from their live files kx<pid>.live, as\n"
    "the end of each trace would have: the records in the live file go to\n"
    "their numbered buffer file, the trace file kx<pid>.trc and the dump\n"
    "kx<pid>.fmt are written beside it, and the live file is removed. One line\n"
    "per trace on standard output.\n"
    "\n"
    "PATH is a live file, a trace file (its live file beside it) or a\n"
    "directory (every live file in it); the working directory by default.\n"
    "\n"
    "A live file whose process still runs is left alone, unless --force: then\n"
    "a snapshot of its trace is written and the live file is kept.\n",
    {{"--force", nullptr, nullptr}},
    "  0  every trace was recovered (or there was none to recover)\n"
    "  1  a live file could not be read, or a file could not be written\n"
    "  2  usage error\n"
    "  3  recovered, but buffer files were missing, short or damaged; each is\n"
    "     named on standard error\n"
    "  4  a live file's process still runs; it was left as it is\n",
    true,
};

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string withSuffix(const std::string& name, const std::string& from, const std::string& to) {
    return name.substr(0, name.size() - from.size()) + to;
}

// "kx<digits>.live", the names the library gives its live files.
bool isLiveFileName(const char* name) {
    if (strncmp(name, "kx", 2) != 0) return false;
    const char* p = name + 2;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') ++p;
    return strcmp(p, ".live") == 0;
}

void collectLiveFile(const char* name, void* context) {
    if (isLiveFileName(name)) static_cast<std::vector<std::string>*>(context)->push_back(name);
}

bool writeWhole(const std::string& path, const unsigned char* bytes, int32_t size) {
    FILE* file = platform::openFile(path.c_str(), platform::FileMode::WriteBinary);
    if (file == nullptr) return false;
    const bool written = fwrite(bytes, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size);
    return fclose(file) == 0 && written;
}

// The dump beside the trace file, as the end writes it: only for a trace
// with records.
bool writeDump(const std::string& traceFile, Reporter& reporter) {
    const std::string dumpFile = withSuffix(traceFile, ".trc", ".fmt");
    FILE* file = platform::openFile(dumpFile.c_str(), platform::FileMode::WriteText);
    if (file == nullptr) return false;
    ProblemForwarder problems(traceFile, reporter);
    const bool dumped = writeTraceDump(traceFile.c_str(), file, &problems);
    const bool closed = fclose(file) == 0;
    return dumped && closed;
}

struct Recovery {
    const std::string& liveFile;
    bool force;
    Reporter& reporter;

    std::string cannotWrite(const std::string& path) const {
        return "cannot write '" + path + "': " + (errno != 0 ? strerror(errno) : "write error") +
               "; the live file '" + liveFile + "' is kept";
    }

    int run() const {
        LiveImage image;
        if (!image.read(liveFile.c_str())) return reporter.failure(describeLiveImage(liveFile, image));
        const uint32_t processId = image.header().processId;
        const std::string name = baseName(liveFile);
        if (image.ended()) {
            // Its end wrote every file, then stopped before removing it.
            platform::removeFile(liveFile.c_str());
            printf("%s: process %u ended its trace; the live file is removed\n", name.c_str(), processId);
            return kExitOk;
        }
        // The id alone may since belong to another process: the start mark
        // tells them apart where both are known.
        const uint64_t started = image.header().processStart;
        const uint64_t mark = started != 0 ? platform::processStartMark(processId) : 0;
        const bool running = platform::processRunning(processId) && (mark == 0 || mark == started);
        if (running && !force) {
            reporter.failure("process " + std::to_string(processId) + " of '" + liveFile +
                             "' is still running: its trace is left as it is (--force writes a snapshot)");
            return kExitRunning;
        }
        const std::string traceFile = withSuffix(liveFile, ".live", ".trc");
        const std::string bufferFile = bufferFileName(traceFile, image.bufferNumber());
        const STraceHeader& h = *image.control();
        errno = 0;
        if (!writeWhole(bufferFile, image.buffer(), h.bufferSize)) return reporter.failure(cannotWrite(bufferFile));
        if (!writeWhole(traceFile, image.controlBytes(), h.traceSize)) return reporter.failure(cannotWrite(traceFile));
        const int before = reporter.incompleteCount();
        if (h.recordCount != 0 && !writeDump(traceFile, reporter))
            return reporter.failure(cannotWrite(withSuffix(traceFile, ".trc", ".fmt")));
        if (!running) platform::removeFile(liveFile.c_str());
        printf("%s: process %u: %d records in %d buffers, %d from the live file%s\n", name.c_str(),
               processId, h.recordCount, h.bufferCount, image.bufferRecords(),
               running ? "; a snapshot of a running process, the live file is kept" : "");
        return reporter.incompleteCount() != before ? kExitIncomplete : kExitOk;
    }
};

// The live files PATH names: itself, the one beside a trace file, or those
// of a directory. False when a directory cannot be listed.
bool findLiveFiles(const std::string& path, std::vector<std::string>* found) {
    if (endsWith(path, ".live")) {
        found->push_back(path);
        return true;
    }
    if (endsWith(path, ".trc")) {
        // A trace file without a live file beside it has nothing to recover.
        const std::string live = withSuffix(path, ".trc", ".live");
        if (FILE* file = platform::openFile(live.c_str(), platform::FileMode::ReadBinary)) {
            fclose(file);
            found->push_back(live);
        }
        return true;
    }
    std::vector<std::string> names;
    if (!platform::listDirectory(path.c_str(), collectLiveFile, &names)) return false;
    std::sort(names.begin(), names.end());
    const bool separated = !path.empty() && (path.back() == '/' || path.back() == platform::pathSeparator());
    for (const std::string& name : names)
        found->push_back(separated ? path + name : path + platform::pathSeparator() + name);
    return true;
}

}  // namespace

int runRecover(int argc, char** argv) {
    const ParsedCommand command = parseCommand(kRecover, argc, argv);
    if (command.outcome == ParsedCommand::Outcome::Help) {
        printHelp(kRecover, stdout);
        return kExitOk;
    }
    if (command.outcome != ParsedCommand::Outcome::Run) return kExitUsage;

    Reporter reporter(kRecover.name);
    const std::string path = command.traceFile.empty() ? "." : command.traceFile;
    std::vector<std::string> liveFiles;
    if (!findLiveFiles(path, &liveFiles))
        return reporter.failure("cannot list the directory '" + path + "'");
    if (liveFiles.empty()) {
        printf("no live files in '%s': nothing to recover\n", path.c_str());
        return kExitOk;
    }
    int status = kExitOk;
    for (const std::string& liveFile : liveFiles) {
        const int result = Recovery{liveFile, command.has("--force"), reporter}.run();
        // The worst outcome decides: a refusal, then a failure, then gaps.
        auto rank = [](int s) { return s == kExitRunning ? 3 : s == kExitUnreadable ? 2 : s == kExitIncomplete ? 1 : 0; };
        if (rank(result) > rank(status)) status = result;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) return reporter.failure("cannot write to standard output");
    return status;
}

}  // namespace zelk::tools

// The subcommands' shared command-line parser, usage text and messages.
#include "cli.h"

#include "format/source.h"
#include "trace/layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "format/records.h"

namespace zelk::tools {

// printHelp prints this table last and adds no line end of its own, so each line, the last
// included, must end "\n". The numbers repeat kExitOk to kExitIncomplete in cli.h; change them
// together.
const char* const kTraceExitStatus =
    "  0  the whole trace was read\n"
    "  1  the trace file could not be read, or the output not written; nothing\n"
    "     is written\n"
    "  2  usage error, or an output file that is the trace or one of its buffer\n"
    "     files\n"
    "  3  the output was written, but records may be missing from it: buffer\n"
    "     files were missing, short or damaged, or the trace did not end (its\n"
    "     process crashed or is still running); each is named on standard error\n";

// ---- Command lines -------------------------------------------------------------

bool parseNumber(const std::string& text, int64_t low, int64_t high, int64_t* value) {
    // strtoll reads "" as 0 and leaves end on the closing NUL, so without this test an empty word
    // would pass as the number 0.
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success; a value left by an earlier
    // call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    // Base 10 is fixed: "010" is 10, not octal 8, and "0x10" stops at the x and is turned down
    // below.
    const long long parsed = strtoll(text.c_str(), &end, 10);
    // Overflow shows in errno and trailing text in *end: "12x" stops at the x. Both bounds are
    // allowed values, and *value stays untouched on failure.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

// Tries the text as a number first, then as a name. A number need not belong to a named component:
// whatever fits in an int32_t is accepted. On failure *component keeps its old value.
bool parseComponent(const std::string& text, int32_t* component) {
    int64_t number = 0;
    if (parseNumber(text, INT32_MIN, INT32_MAX, &number)) {
        *component = static_cast<int32_t>(number);
        return true;
    }
    for (int32_t c = 0; c < kComponentNameCount; ++c) {
        const char* name = componentName(c);
        // A number may have no name, hence the null test. Equal lengths keep name[i] and text[i]
        // inside their strings in the loop below, and stop a mere prefix from matching.
        if (name == nullptr || strlen(name) != text.size()) continue;
        bool same = true;
        // Setting bit 0x20 folds the case of a letter: 'K' is 0x4B and 'k' is 0x6B, and both give
        // 0x6B.
        for (size_t i = 0; i < text.size() && same; ++i)
            same = (name[i] | 0x20) == (text[i] | 0x20);  // ASCII letters only
        if (same) {
            *component = c;
            return true;
        }
    }
    return false;
}

// Compares with the option's main name, which parseCommand stores even when the alias was typed.
// Ask for the main name; an alias is not found here.
bool ParsedCommand::has(const char* name) const {
    return std::find(switches.begin(), switches.end(), name) != switches.end();
}

// The first match wins, so of "-o a.svg -o b.svg" the value is "a.svg". An option given with an
// empty value looks the same as one not given.
std::string ParsedCommand::value(const char* name) const {
    for (const auto& entry : values)
        if (entry.first == name) return entry.second;
    return "";
}

namespace {

// Words must match whole: there are no abbreviations, and "--name=value" is not split, so it
// counts as unknown. The result points into syntax.options and lives only as long as that vector
// is unchanged.
const OptionSyntax* findOption(const CommandSyntax& syntax, const char* word) {
    for (const OptionSyntax& option : syntax.options) {
        if (strcmp(option.name, word) == 0) return &option;
        if (option.alias != nullptr && strcmp(option.alias, word) == 0) return &option;
    }
    return nullptr;
}

bool isHelp(const char* word) { return strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0; }

// Returns a fresh ParsedCommand, whose outcome starts as Usage, so nothing parsed before the error
// reaches the caller. The status from usageError is dropped; the outcome carries the news.
ParsedCommand usage(const CommandSyntax& syntax, const std::string& text) {
    Reporter(syntax.name).usageError(text);
    printUsageLine(syntax, stderr);
    return ParsedCommand();
}

}  // namespace

ParsedCommand parseCommand(const CommandSyntax& syntax, int argc, char** argv) {
    ParsedCommand parsed;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        // A lone "-" is not an option and is taken as the file name. After "--" every word is, so
        // a file called "-x.trc" can still be given.
        if (!optionsEnded && word[0] == '-' && word[1] != '\0') {
            // Tested before the syntax's own options, so no subcommand can give -h another
            // meaning. Later words are not checked, but an error in an earlier word has already
            // returned.
            if (isHelp(word)) {
                parsed.outcome = ParsedCommand::Outcome::Help;
                return parsed;
            }
            if (strcmp(word, "--") == 0) {
                optionsEnded = true;
                continue;
            }
            const OptionSyntax* option = findOption(syntax, word);
            if (option == nullptr) return usage(syntax, std::string("unknown option '") + word + "'");
            if (option->value == nullptr) {
                // Stores option->name, not word, so has() and value() need not know about aliases.
                parsed.switches.push_back(option->name);
                continue;
            }
            if (i + 1 >= argc) return usage(syntax, std::string(word) + " needs " + option->value);
            // The next word is the value whatever it looks like: "-o --svg" gives -o the value
            // "--svg". Stepping i keeps that word from being read again as an option or a file.
            parsed.values.emplace_back(option->name, argv[++i]);
            continue;
        }
        if (!parsed.traceFile.empty())
            return usage(syntax, std::string("one trace file only ('") + word + "' is one too many)");
        parsed.traceFile = word;
    }
    if (parsed.traceFile.empty() && !syntax.fileOptional) return usage(syntax, "no trace file given");
    // Set only here, once every word has been accepted; until then the outcome is the default,
    // Usage.
    parsed.outcome = ParsedCommand::Outcome::Run;
    return parsed;
}

void printUsageLine(const CommandSyntax& syntax, FILE* out) {
    fprintf(out, "Usage: zelktrace %s %s\n", syntax.name, syntax.synopsis);
}

void printHelp(const CommandSyntax& syntax, FILE* out) {
    printUsageLine(syntax, out);
    fprintf(out, "\n%s\nExit status:\n%s", syntax.help, syntax.exitStatus);
}

// ---- Messages ----------------------------------------------------------------------

void Reporter::say(const std::string& text) const {
    // With a null stream the text is dropped, but the callers still count and return their
    // statuses as usual.
    if (stream_ != nullptr) fprintf(stream_, "zelktrace %s: %s\n", command_, text.c_str());
}

int Reporter::usageError(const std::string& text) const {
    say(text);
    return kExitUsage;
}

int Reporter::failure(const std::string& text) const {
    say(text);
    return kExitUnreadable;
}

int Reporter::unreadableTrace(const std::string& traceFile, const TraceFileCheck& check) const {
    return failure(describeUnreadable(traceFile, check));
}

int Reporter::traceChanged(const std::string& traceFile) const {
    return failure("cannot read '" + traceFile + "': it changed while it was read");
}

// Adds to the count through incomplete(), so one such call is enough to turn exitStatus() into
// kExitIncomplete.
void Reporter::bufferProblem(const std::string& traceFile, const BufferProblem& problem) {
    incomplete(describeBufferProblem(traceFile, problem));
}

void Reporter::notEnded(const std::string& traceFile) { incomplete(describeNotEnded(traceFile)); }

void Reporter::incomplete(const std::string& text) {
    // Only ever goes up, so a later note or success cannot turn the exit status back to kExitOk.
    ++incomplete_;
    say(text);
}

void Reporter::note(const std::string& text) const { say(text); }

void Reporter::droppedBuffers(const DroppedBuffers& dropped) const { note(describeDropped(dropped)); }

namespace {

// Zero means that no system error was recorded for the failure, so there is no code to explain and
// a general text stands in.
std::string errorText(int error) { return error != 0 ? platform::openErrorText(error) : "read error"; }

}  // namespace

std::string describeBufferProblem(const std::string& traceFile, const BufferProblem& p) {
    // A stream number of 0 or more picks the per-stream file name; a negative one means the buffer
    // number alone names the file.
    const auto fileOf = [&](int32_t number) {
        return p.stream >= 0 ? streamBufferFileName(traceFile, p.stream, number) : bufferFileName(traceFile, number);
    };
    const std::string name = "'" + fileOf(p.first) + "'";
    switch (p.kind) {
        // The one kind that covers a range, first to last inclusive; the others speak of p.first
        // alone. The length test comes first because a name too short yields no buffer file names
        // to show.
        case BufferProblemKind::Missing:
            if (traceFile.size() < kMinTraceNameLength)
                return "the buffer files of '" + traceFile + "' cannot be named: the name is too short";
            if (p.first == p.last) return "buffer file " + name + " is missing; its records are left out";
            // Buffers 2 to 4 count as 4 - 2 + 1 = 3 files. The sum is done in 64 bits, so a wide
            // range cannot overflow it.
            return "buffer files " + name + " to '" + fileOf(p.last) + "' are missing (" +
                   std::to_string(int64_t{p.last} - p.first + 1) + " files); their records are left out";
        case BufferProblemKind::Unreadable:
            return "cannot read buffer file " + name + ": " + errorText(p.errnoValue) +
                   "; its records are left out";
        case BufferProblemKind::Short:
            return "buffer file " + name + " is short: it has " + std::to_string(p.fileBytes) +
                   " bytes, the trace file gives buffers of " + std::to_string(p.bufferSize) +
                   "; its records are left out";
        case BufferProblemKind::Damaged:
            return "buffer file " + name + " is damaged at record " + std::to_string(p.recordIndex) + " of " +
                   std::to_string(p.recordCount) + " (byte " + std::to_string(p.recordOffset) + "): " +
                   p.reason + "; the rest of the buffer is left out";
        // p.first is the number the file's name stands for, p.sequence the one found inside it.
        case BufferProblemKind::Misnumbered:
            return "buffer file " + name + " is damaged: it holds buffer " + std::to_string(p.sequence) +
                   ", not buffer " + std::to_string(p.first) + " (files swapped or copied); its records are "
                   "left out";
        case BufferProblemKind::NoMemory:
            return "not enough memory for a buffer of " + std::to_string(p.bufferSize) +
                   " bytes; no records are shown";
    }
    // Reached only by a kind the switch does not list. Without a default label, compilers can warn
    // when a new enumerator is not handled.
    return "buffer file " + name + ": unknown problem";
}

std::string describeDropped(const DroppedBuffers& dropped) {
    // With streams the buffers are numbered per stream, so the text gives the count of streams
    // instead of one range of buffers.
    if (dropped.streams > 0) {
        std::string text = "the older buffers of " + std::to_string(dropped.streams) +
                           " streams were dropped by KEP=" + std::to_string(dropped.keep);
        if (dropped.firstKeptKnown && dropped.firstKept > 0)
            text += ": " + std::to_string(dropped.firstKept) + " records are not kept";
        return text;
    }
    std::string text = "buffers 0\u2013" + std::to_string(dropped.last) + " were dropped by KEP=" +
                       std::to_string(dropped.keep);
    // Records count from 0, so firstKept is also how many are gone: 100 gives "records 0 to 99".
    // The test for more than 0 prevents "0 to -1".
    if (dropped.firstKeptKnown && dropped.firstKept > 0)
        text += ": records 0 to " + std::to_string(int64_t{dropped.firstKept} - 1) + " are not kept";
    return text;
}

std::string describeUnreadable(const std::string& traceFile, const TraceFileCheck& check) {
    const std::string name = "'" + traceFile + "'";
    switch (check.status) {
        // These three share one text; errorText supplies the reason, or "read error" when no error
        // number was kept.
        case TraceFileStatus::NoName:
        case TraceFileStatus::CannotOpen:
        case TraceFileStatus::Loadable:  // it passed the check, then failed to load
            return "cannot read " + name + ": " + errorText(check.errnoValue);
        case TraceFileStatus::TooShort:
            return name + " is not a trace file: it has " + std::to_string(check.fileBytes) +
                   " bytes, fewer than a trace header's " + std::to_string(kHeaderSize);
        case TraceFileStatus::NotTrace:
            return name + " is not a trace file: " + check.reason;
        case TraceFileStatus::Truncated:
            return name + " is damaged or not a trace file: its header gives " + std::to_string(check.traceSize) +
                   " bytes, the file has " + std::to_string(check.fileBytes);
    }
    return "cannot read " + name;
}

std::string describeNotEnded(const std::string& traceFile) {
    return "the trace in '" + traceFile +
           "' did not end (its process crashed or is still running): records made after its last "
           "buffer change may be missing";
}

// Differs from describeNotEnded in its ending: the last records come from the live file here, so
// no loss is announced.
std::string describeReadFromLive(const std::string& traceFile, const std::string& liveFile) {
    return "the trace in '" + traceFile + "' did not end (its process crashed or is still running): " +
           "its last records are read from its live file '" + liveFile + "'";
}

std::string describeLiveImage(const std::string& liveFile, const LiveImage& image) {
    const std::string name = "'" + liveFile + "'";
    switch (image.status()) {
        // Not a failure: it leaves the switch for the line at the end, which merely confirms the
        // file.
        case LiveImageStatus::Usable:
            break;
        case LiveImageStatus::CannotOpen:
            return "cannot read " + name + ": " + errorText(image.errnoValue());
        case LiveImageStatus::NotLive:
            return name + " is not a live file: " + image.reason();
        case LiveImageStatus::Truncated:
            return name + " is truncated: it has " + std::to_string(image.fileBytes()) +
                   " bytes, fewer than its header gives";
        case LiveImageStatus::Damaged:
            return name + " is damaged: " + image.reason();
        case LiveImageStatus::NoMemory:
            return "not enough memory to read " + name;
        case LiveImageStatus::TooLarge:
            return name + " is larger than any live file: it has " + std::to_string(image.fileBytes()) + " bytes";
        case LiveImageStatus::ReadError:
            return "cannot read " + name + ": " + errorText(image.errnoValue());
    }
    return name + " is a live file";
}

std::string baseName(const std::string& path) {
    // Both separators count on every platform. In "/tmp/t/kx12.trc" the last one is at index 6, so
    // the name starts at 7; a path that ends in a separator gives "".
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace zelk::tools

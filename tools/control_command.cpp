// zelktrace control: switches a running process's trace on and off from
// outside, through the control endpoint of a process started with CTL. The
// command speaks the endpoint's protocol (control/protocol.h) only.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "control/protocol.h"
#include "platform/control.h"
#include "platform/platform.h"

namespace zelk::tools {
namespace {

using control::kControlMessageBytes;
using platform::ControlOutcome;

// A process that takes longer than this to read its request is taken for
// one that does not answer; once it has, the command itself (an end that
// writes a large dump) may take longer.
constexpr int kAcceptMs = 2000;
// In milliseconds, so two minutes. It bounds the wait for the result after the request was
// accepted, where kAcceptMs bounds the wait before that.
constexpr int kResultMs = 120000;

// From here on the numbers overlap those in cli.h: 3 is also kExitIncomplete and 4 kExitRunning.
// This command therefore returns its statuses itself and does not use Reporter::exitStatus().
constexpr int kExitGone = 3;             // no such process, or it ended under way
constexpr int kExitNotControllable = 4;  // no endpoint, or not a safe one
constexpr int kExitNoAnswer = 5;         // nothing within the bound
constexpr int kExitOtherUser = 6;        // another user's process

// Serves only the usage line and the help. The option list is empty because runControl reads its
// words by position, which parseCommand, with its single trace file, cannot do. The status table
// must follow the constants above.
const CommandSyntax kControl = {
    "control",
    "--list | PID status | PID start [SETTINGS] | PID end | PID clear",
    "Controls the trace of a running process started with ZELKQUARNTRACE=CTL\n"
    "(CTL may stand beside other settings). --list lists the calling user's\n"
    "controllable processes; status prints one's state and settings. start\n"
    "starts a trace, or starts it again with new settings, written as in\n"
    "ZELKQUARNTRACE (e.g. AFT,PTH=/tmp/t,MLV=3; a relative PTH is taken from\n"
    "the current directory); without SETTINGS, the process's own. end writes\n"
    "the trace's files and its dump; clear restarts its numbering. Each waits\n"
    "until the process has carried it out, then prints the state it left.\n",
    {},
    "  0  done; the state is on standard output\n"
    "  1  the process could not carry it out, or the exchange failed\n"
    "  2  usage error\n"
    "  3  no such process, or it ended before it answered\n"
    "  4  the process is not controllable (started without CTL), or its\n"
    "     endpoint is not safe to use\n"
    "  5  the process did not answer within 2 seconds\n"
    "  6  the process belongs to another user\n",
};

// Returns the status, so that runControl can report and leave in one statement. It runs before the
// process is contacted, so a usage error changes nothing there.
int usage(const std::string& text) {
    Reporter("control").usageError(text);
    printUsageLine(kControl, stderr);
    return kExitUsage;
}

// Takes digits only, so signs, blanks and "12x" fail. Zero is refused as well, being no process
// one can address here.
bool parsePid(const char* word, uint32_t* pid) {
    uint64_t value = 0;
    if (*word == '\0') return false;
    for (const char* p = word; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so value never exceeds UINT32_MAX before the next
        // multiplication and the 64-bit sum cannot wrap, however long the word. "4294967296" fails
        // at its last digit.
        if (value > UINT32_MAX) return false;
    }
    *pid = static_cast<uint32_t>(value);
    return value != 0;
}

// The settings with a relative PTH made absolute here: the process's
// working directory is not the one the user sees. Items end at ',' and a
// value at the end of its item, as the configuration grammar has it.
std::string absoluteSettings(const std::string& settings) {
    std::string out;
    size_t start = 0;
    // Uses <= so that an empty item after a final comma is kept: for "AFT," the second round
    // starts at 4, the size, and adds the comma back. The process then sees the items as the user
    // typed them.
    while (start <= settings.size()) {
        size_t comma = settings.find(',', start);
        if (comma == std::string::npos) comma = settings.size();
        std::string item = settings.substr(start, comma - start);
        // Only a PTH with a value is rewritten; a bare "PTH=" goes through as it is.
        if (item.compare(0, 4, "PTH=") == 0 && item.size() > 4) {
            // The result is a C string owned by this code, released with free() once copied. On
            // null the item stays as typed.
            if (char* absolute = platform::absolutePath(item.c_str() + 4)) {
                item = "PTH=" + std::string(absolute);
                free(absolute);
            }
        }
        // Testing start as well as out keeps a leading comma: in ",AFT" the first item is empty,
        // so out is still empty when the second begins.
        if (!out.empty() || start != 0) out += ',';
        out += item;
        start = comma + 1;
    }
    return out;
}

// The defaults describe a failure, so a reply that was never filled in cannot pass succeeded().
struct Reply {
    ControlOutcome outcome = ControlOutcome::Failed;
    std::vector<std::string> lines;  // between the acceptance and the result
    bool accepted = false;
    bool refused = false;
    std::string result;  // "result=ok", "result=error", or "" when cut short
};

// Sends one request and sorts the answer by lines: first the acceptance, then any number of
// key=value lines, then the result. A reply of acceptance, "records=12" and "result=ok" leaves
// "records=12" in lines and "result=ok" in result.
Reply exchange(uint32_t pid, const std::string& request) {
    Reply reply;
    std::vector<char> buffer(kControlMessageBytes + 64);
    size_t length = 0;
    reply.outcome = platform::exchangeControlRequest(pid, request.data(), request.size(), buffer.data(),
                                                     buffer.size(), &length, kAcceptMs, kResultMs);
    if (reply.outcome != ControlOutcome::Answered) return reply;
    // Only the first length bytes belong to the reply; the rest of the buffer is unused room.
    std::string text(buffer.data(), length);
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A partial line could mislead, as "records=1" cut from "records=12" would. Dropping it
        // leaves result empty, which failed() reports as a process that ended too early.
        if (end == std::string::npos) break;  // a line cut short: the process ended
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            first = false;
            reply.accepted = line == control::kAccepted;
            reply.refused = line == "refused";
            // Unless the first line is the acceptance, what follows is not trusted as a control
            // reply and stays unread.
            if (!reply.accepted) break;
            continue;
        }
        if (line.compare(0, 7, "result=") == 0) {
            reply.result = line;
            // The result closes the reply; anything after it is ignored.
            break;
        }
        reply.lines.push_back(line);
    }
    return reply;
}

std::string valueOf(const Reply& reply, const std::string& key) {
    for (const std::string& line : reply.lines) {
        // The "=" is part of the comparison, so the key "trace" does not match a line such as
        // "tracer=1". The first matching line wins, and a missing key gives "".
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return "";
}

// The message and exit status of an exchange that did not end in a result.
int failed(uint32_t pid, const Reply& reply) {
    const Reporter reporter("control");
    const std::string process = "process " + std::to_string(pid);
    // The reporter's own return value is ignored because failure() always gives kExitUnreadable,
    // while this command tells its cases apart by status.
    switch (reply.outcome) {
        case ControlOutcome::NoProcess:
            reporter.failure(process + " does not exist");
            return kExitGone;
        case ControlOutcome::NotPermitted:
            reporter.failure(process + " belongs to another user; only its user or root may control it");
            return kExitOtherUser;
        case ControlOutcome::NotControllable:
            reporter.failure(process + " is not controllable: it was not started with ZELKQUARNTRACE=CTL");
            return kExitNotControllable;
        case ControlOutcome::UnsafeEndpoint:
            reporter.failure(process + "'s endpoint is not a socket of its user in a private directory "
                                       "(mode 0700): refused");
            return kExitNotControllable;
        case ControlOutcome::NoAnswer:
            // The "2 seconds" here and in the help's status table are kAcceptMs written out;
            // change all three together.
            reporter.failure(process + " did not answer within 2 seconds");
            return kExitNoAnswer;
        case ControlOutcome::Ended:
            reporter.failure(process + " ended before it answered");
            return kExitGone;
        case ControlOutcome::TooLong:
            reporter.failure(process + " answered with a reply too long to be one");
            return kExitUnreadable;
        case ControlOutcome::Failed:
            reporter.failure("could not reach " + process + ": " + strerror(errno));
            return kExitUnreadable;
        // Bytes arrived, so the tests below judge their content, in the order in which a reply can
        // go wrong.
        case ControlOutcome::Answered:
            break;
    }
    // Must come before the test of accepted: a refusal also leaves accepted false and would be
    // reported as a foreign answer.
    if (reply.refused) {
        reporter.failure(process + " refused the request: only its user or root may control it");
        return kExitOtherUser;
    }
    if (!reply.accepted) {
        reporter.failure(process + " answered with something else than a control reply");
        return kExitUnreadable;
    }
    if (reply.result.empty()) {
        reporter.failure(process + " ended before it carried the command out");
        return kExitGone;
    }
    // A result other than ok may come with a "message=" line giving the process's reason; without
    // one the sentence ends early.
    const std::string message = valueOf(reply, "message");
    reporter.failure(process + " could not carry it out" + (message.empty() ? "" : ": " + message));
    return kExitUnreadable;
}

// Answered alone says only that a reply came back. The process must also have accepted the request
// and closed with the ok result.
bool succeeded(const Reply& reply) {
    return reply.outcome == ControlOutcome::Answered && reply.accepted && reply.result == control::kResultOk;
}

void collect(uint32_t pid, void* context) { static_cast<std::vector<uint32_t>*>(context)->push_back(pid); }

int list() {
    std::vector<uint32_t> pids;
    // All ids are gathered before the first exchange, since an exchange may remove a dead
    // endpoint. collect gets the vector back through the untyped context pointer, so the two types
    // must agree.
    platform::listControlEndpoints(collect, &pids);
    std::sort(pids.begin(), pids.end());
    for (uint32_t pid : pids) {
        // One process after another is asked, so a silent one delays those behind it. Its failure
        // shows on its own line or not at all, and the command still returns kExitOk.
        const Reply reply = exchange(pid, "status\n");
        if (!succeeded(reply)) {
            // An endpoint that refuses connections was removed by the exchange.
            if (reply.outcome != ControlOutcome::NotControllable && reply.outcome != ControlOutcome::NoProcess)
                printf("%lu no-answer\n", static_cast<unsigned long>(pid));
            continue;
        }
        printf("%lu trace=%s records=%s program=%s directory=%s\n", static_cast<unsigned long>(pid),
               valueOf(reply, "trace").c_str(), valueOf(reply, "records").c_str(),
               valueOf(reply, "program").c_str(), valueOf(reply, "directory").c_str());
    }
    return kExitOk;
}

}  // namespace

int runControl(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printHelp(kControl, stdout);
        return kExitOk;
    }
    if (argc < 2) return usage("a process id or --list is needed");
    if (strcmp(argv[1], "--list") == 0) {
        if (argc > 2) return usage(std::string("--list takes nothing more ('") + argv[2] + "')");
        return list();
    }
    uint32_t pid = 0;
    if (!parsePid(argv[1], &pid)) return usage(std::string("not a process id: '") + argv[1] + "'");
    if (argc < 3) return usage("a command is needed: status, start, end or clear");
    const std::string verb = argv[2];
    bool known = false;
    // The accepted verbs come from the protocol's table; the synopsis and the messages here spell
    // them out and must be kept in step with it.
    for (const control::VerbName& v : control::kVerbNames) known = known || verb == v.name;
    if (!known) return usage("unknown command '" + verb + "'");
    std::string request = verb;
    if (argc > 3) {
        if (verb != "start") return usage(verb + " takes nothing more ('" + argv[3] + "')");
        if (argc > 4) return usage(std::string("one SETTINGS word only ('") + argv[4] + "' is one too many)");
        const std::string settings = argv[3];
        if (settings.empty()) return usage("empty SETTINGS");
        // A request is a single line, so a line end inside SETTINGS would cut it in two.
        if (settings.find_first_of("\r\n") != std::string::npos || settings.find('\0') != std::string::npos)
            return usage("SETTINGS hold a line end");
        request += " " + absoluteSettings(settings);
    }
    request += "\n";
    // Measured last, with the verb, the blank and the line end counted, because absoluteSettings
    // may have made a short PTH much longer.
    if (request.size() > kControlMessageBytes)
        return usage("SETTINGS too long: a request is at most " + std::to_string(kControlMessageBytes) +
                     " bytes");
    const Reply reply = exchange(pid, request);
    if (!succeeded(reply)) return failed(pid, reply);
    // exchange() has already taken out the acceptance and the result, so only the state lines
    // reach standard output.
    for (const std::string& line : reply.lines) printf("%s\n", line.c_str());
    return kExitOk;
}

}  // namespace zelk::tools

#include "lttng_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace zelkbench {
namespace {

// A user's session daemons share fixed socket paths, so runs of the
// benchmark on one machine take turns for this configuration.
constexpr const char* kMachineLock = "/tmp/zelkbench-lttng.lock";
constexpr int kReadyWaitMs = 20000;
constexpr const char* kChannel = "zelkbench";
// Per CPU 64 MiB: room for all that one processor's thread records in one
// round of the largest case (8 threads, a million pairs each, or a million
// calls of the function program) even when the consumer daemon falls behind.
// With 8 x 1 MiB, one round in five discarded events at 8 threads.
constexpr const char* kChannelSizes = "--subbuf-size=4M --num-subbuf=16";
constexpr const char* kSmallChannelSizes = "--subbuf-size=256K --num-subbuf=4";

// Starts argv[0] from PATH with standard output and error appended to log.
// Returns the child's pid, or 0.
pid_t spawnLogged(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : 0;
}

int waitExitStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

void sleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

std::string tail(const std::string& file) {
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}

}  // namespace

bool LttngSession::toolsPresent() { return onPath("lttng-sessiond") && onPath("lttng"); }

bool LttngSession::lttng(const std::string& arguments, std::string* output) const {
    // --no-sessiond: never let the client start a daemon of its own.
    std::vector<std::string> args = {"lttng", "--no-sessiond"};
    std::stringstream words(arguments);
    std::string word;
    while (words >> word) args.push_back(word);
    const std::string log = output != nullptr ? log_ + ".command" : log_;
    if (output != nullptr) unlink(log.c_str());
    const pid_t pid = spawnLogged(args, log);
    const bool ok = pid != 0 && waitExitStatus(pid) == 0;
    if (output != nullptr) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        *output = text.str();
    }
    return ok;
}

bool LttngSession::smallChannel_ = false;

const char* LttngSession::channelText() {
    return smallChannel_ ? "per-CPU 4 x 256 KiB sub-buffers (smoke run)" : "per-CPU 16 x 4 MiB sub-buffers";
}

bool LttngSession::start(const std::string& directory, std::string* why, const std::string& events) {
    log_ = directory + "/lttng.log";
    lossNote_.clear();
    name_ = "zelkbench-" + std::to_string(getpid());
    lockFd_ = open(kMachineLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0 || flock(lockFd_, LOCK_EX) != 0) {
        *why = std::string("cannot lock ") + kMachineLock + ": " + std::strerror(errno);
        stop();
        return false;
    }
    // A daemon the system started (the package's service, say) holds the
    // user's sockets: the session is made there, and that daemon left alone.
    if (!lttng("list")) daemon_ = spawnLogged({"lttng-sessiond", "--no-kernel"}, log_);
    if (daemon_ == 0 && !lttng("list")) {
        *why = "cannot start lttng-sessiond";
        stop();
        return false;
    }
    bool ready = daemon_ == 0;
    for (int waited = 0; waited < kReadyWaitMs && !ready; waited += 100) {
        int status = 0;
        if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = 0;
            *why = "lttng-sessiond ended at start: " + tail(log_);
            stop();
            return false;
        }
        ready = lttng("list");
        if (!ready) sleepMs(100);
    }
    if (!ready) {
        *why = "lttng-sessiond did not answer";
        stop();
        return false;
    }
    if (!lttng("create " + name_ + " --output=" + directory + "/trace")) {
        *why = "lttng create failed: " + tail(log_);
        stop();
        return false;
    }
    sessionCreated_ = true;
    // Sub-buffers large enough that the session keeps every event, as the
    // library keeps every record; a run in which it still discards is
    // reported and left out of the figures.
    const std::string sizes = smallChannel_ ? kSmallChannelSizes : kChannelSizes;
    if (!lttng("enable-channel --session=" + name_ + " --userspace " + sizes + " " + kChannel) ||
        !lttng("enable-event --session=" + name_ + " --userspace --channel=" + kChannel + " " + events) ||
        !lttng("start " + name_)) {
        *why = "lttng enable-event or start failed: " + tail(log_);
        stop();
        return false;
    }
    return true;
}

void LttngSession::stop() {
    if (sessionCreated_) {
        std::string said;
        lttng("stop " + name_, &said);  // waits until the consumer has written the data
        // LTTng drops events when its buffers are full (discard mode) and
        // says so when the session stops.
        std::stringstream lines(said);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("discarded") != std::string::npos || line.find("lost") != std::string::npos)
                lossNote_ += (lossNote_.empty() ? "" : " ") + line;
        }
        lttng("destroy " + name_);
        sessionCreated_ = false;
    }
    if (daemon_ != 0) {
        kill(daemon_, SIGTERM);  // the daemon ends its consumer daemons itself
        waitExitStatus(daemon_);
        daemon_ = 0;
    }
    if (lockFd_ >= 0) {
        close(lockFd_);  // releases the lock
        lockFd_ = -1;
    }
}

}  // namespace zelkbench

// The command-line tool links the reader library, not the recorder: with
// ZELKQUARNTRACE asking every program for a trace in a directory, no command
// of the tool makes a file there, not even for a moment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

#include "test_support.h"

namespace {

using zelktest::TempDir;

#ifndef _WIN32
// Every name made in a directory while the object lives: a file created and
// removed again between two listings shows here.
class CreationWatch {
public:
    explicit CreationWatch(const std::string& directory) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~CreationWatch() {
        if (fd_ >= 0) close(fd_);
    }
    CreationWatch(const CreationWatch&) = delete;
    CreationWatch& operator=(const CreationWatch&) = delete;
    bool usable() const { return fd_ >= 0; }

    std::vector<std::string> names() {
        std::vector<std::string> made;
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t got = read(fd_, events, sizeof events);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0) made.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return made;
    }

private:
    int fd_ = -1;
};

void setTraceRequest(const std::string& value) { setenv("ZELKQUARNTRACE", value.c_str(), 1); }
void clearTraceRequest() { unsetenv("ZELKQUARNTRACE"); }
#else
void setTraceRequest(const std::string& value) { _putenv(("ZELKQUARNTRACE=" + value).c_str()); }
void clearTraceRequest() { _putenv("ZELKQUARNTRACE="); }
#endif

struct CommandCase {
    const char* name;
    std::vector<std::string> args;  // "@trace" and "@live" stand for the input's files, "@dir" its directory
};

TEST(ReaderIsolation, NoCommandMakesAFileWhereTheVariableAsksForATrace) {
    TempDir input;
    TempDir requested;
    TempDir scratch;
    // A trace whose process died: a live file, buffer files and a trace file.
    const std::string live = zelktest::diedChildLiveFile(input.path(), 300);
    ASSERT_FALSE(live.empty());
    const std::string trace = live.substr(0, live.size() - 5) + ".trc";

    const CommandCase cases[] = {
        {"version", {"--version"}},
        {"help", {"--help"}},
        {"usage", {"format"}},
        {"format", {"format", "@trace"}},
        {"summary", {"summary", "--csv", "@trace"}},
        {"export", {"export", "@trace"}},
        {"svg", {"export", "--svg", "@live"}},
        {"watch", {"watch", "--from-start", "@live"}},
        {"recover", {"recover", "@dir"}},
    };
#ifndef _WIN32
    CreationWatch watch(requested.path());
    ASSERT_TRUE(watch.usable()) << errno;
#endif
    setTraceRequest("AFT,AFS,PTH=" + requested.path());
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& arg : c.args)
            args.push_back(arg == "@trace" ? trace : arg == "@live" ? live : arg == "@dir" ? input.path() : arg);
        zelktest::runZelktrace(args, scratch);
#ifndef _WIN32
        EXPECT_EQ(watch.names(), std::vector<std::string>());
#endif
        EXPECT_EQ(zelktest::listFiles(requested.path()), std::vector<std::string>());
    }
    clearTraceRequest();
    // The commands did their work: recover finished the trace.
    EXPECT_FALSE(zelktest::fileExists(live));
}

}  // namespace

// A soft limit on the size of the process's files (RLIMIT_FSIZE, `ulimit -f`):
// writing past it raises SIGXFSZ, which ends a program that does not handle
// it. The library never writes past it: the live file is not made when it
// would pass it, and a write to any other file that would is a failed write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "test_support.h"

namespace {

using zelktest::TempDir;

#ifndef _WIN32

struct LimitedRun {
    bool exited;  // false: a signal ended it
    int status;   // the exit status, or the signal
    std::string output;
};

// Runs a program with ZELKQUARNTRACE set to value (unset when empty) and
// the soft file-size limit set before the program (and the library with it)
// loads; its output goes to a file in `scratch`, which is far below the
// limit.
LimitedRun runLimited(const char* program, const std::string& value, const std::vector<std::string>& args,
                      rlim_t limit, const TempDir& scratch) {
    const std::string out = scratch.file("child-output.txt");
    const pid_t pid = fork();
    if (pid == 0) {
        struct rlimit rl {};
        getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = limit;
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || setrlimit(RLIMIT_FSIZE, &rl) != 0 ||
            (value.empty() ? unsetenv("ZELKQUARNTRACE") : setenv("ZELKQUARNTRACE", value.c_str(), 1)) != 0)
            _exit(99);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(98);
    }
    int raw = 0;
    if (pid < 0 || waitpid(pid, &raw, 0) != pid) return {false, -1, ""};
    return {WIFEXITED(raw), WIFEXITED(raw) ? WEXITSTATUS(raw) : WTERMSIG(raw), zelktest::readFile(out)};
}

struct LimitCase {
    const char* name;
    rlim_t limit;
    const char* live;  // what the child reports of its block
};

// With BUF=4096 the trace file is about 80 KiB and the live file about
// 90 KiB; the log and the dump of 2000 rounds pass 500 KiB.
const LimitCase kLimits[] = {
    {"BelowTheLiveFile", 64 * 1024, "0"},
    {"AboveTheLiveFile", 200 * 1024, "1"},
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FileSizeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FileSizeLimit, TheProcessLivesAndNoFilePassesTheLimit) {
    const LimitCase& c = GetParam();
    TempDir dir;
    TempDir scratch;
    const LimitedRun run = runLimited(ZELK_CHILD_PATH, "PTH=" + dir.path() + ",AFT,AFS,BUF=4096",
                                      {"live", "2000"}, c.limit, scratch);
    ASSERT_TRUE(run.exited) << "ended by signal " << run.status << " (SIGXFSZ is " << SIGXFSZ << ")";
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(zelktest::field(run.output, "live"), c.live);
    int atTheLimit = 0;
    for (const std::string& name : zelktest::listFiles(dir.path())) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name.find(".live"), std::string::npos) << "no live file is left, whole or half made";
        struct stat info {};
        ASSERT_EQ(stat(dir.file(name).c_str(), &info), 0);
        EXPECT_LE(info.st_size, static_cast<off_t>(c.limit));
        if (info.st_size == static_cast<off_t>(c.limit)) ++atTheLimit;
    }
    // The log and the dump are cut where the limit stopped their writes.
    EXPECT_GE(atTheLimit, 2);
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit, ::testing::ValuesIn(kLimits), zelktest::CaseName());

// The command's own output file: an export that would pass the limit is a
// failed write, reported, and the command ends with its status for it.
TEST(FileSizeLimitCommand, AnExportPastTheLimitIsAFailedWrite) {
    TempDir dir;
    TempDir scratch;
    {
        zelktest::ProcessTraceFixture fixture;
        zelktest::startBinaryTrace(fixture.trace(), dir.path(), 4096);
        int id = 0;
        for (int i = 0; i < 2000; ++i) {
            id = traceEntryAPI(id, "exported", 1, 1, "limit.cpp", 1);
            traceExitAPI(id, 0, 2);
        }
        fixture.trace().endTrace();
    }
    const std::string output = scratch.file("out.json");
    const rlim_t limit = 16 * 1024;
    const LimitedRun run = runLimited(ZELK_CLI_PATH, "", {"export", zelktest::traceFileName(dir.path()), "-o", output},
                                      limit, scratch);
    ASSERT_TRUE(run.exited) << "ended by signal " << run.status;
    EXPECT_EQ(run.status, 1);
    struct stat info {};
    ASSERT_EQ(stat(output.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, static_cast<off_t>(limit));
}

// A stream of the platform layer under a limit: the write that would pass it
// fails with EFBIG, the bytes below it are there, and the stream reads and
// seeks as any other.
TEST(FileSizeLimitStream, AWritePastTheLimitFailsWithEfbig) {
    TempDir dir;
    const std::string path = dir.file("limited");
    const pid_t pid = fork();
    if (pid == 0) {
        struct rlimit rl {};
        getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = 1000;
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(10);
        FILE* file = zelk::platform::openFile(path.c_str(), zelk::platform::FileMode::WriteBinary);
        if (file == nullptr) _exit(11);
        const std::string bytes(600, 'x');
        if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fflush(file) != 0) _exit(12);
        errno = 0;
        const bool failed = std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fflush(file) != 0;
        if (!failed || errno != EFBIG) _exit(13);
        std::fclose(file);
        FILE* update = zelk::platform::openFile(path.c_str(), zelk::platform::FileMode::UpdateBinary);
        char first = 0;
        if (update == nullptr || std::fseek(update, 999, SEEK_SET) != 0 || std::fread(&first, 1, 1, update) != 1 ||
            std::fseek(update, 0, SEEK_END) != 0 || std::ftell(update) != 1000)
            _exit(15);
        std::fclose(update);
        _exit(0);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    EXPECT_EQ(zelktest::readFile(path), std::string(1000, 'x'));
}

#else

TEST(FileSizeLimit, NoSuchLimitOnWindows) { GTEST_SKIP() << "Windows has no limit on a process's file sizes"; }

#endif

}  // namespace

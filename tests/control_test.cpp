// `zelktrace control` and the controllable process: the request parser,
// then a dormant client (zelk_child "dormant", ZELKQUARNTRACE=CTL) traced
// from outside by the real zelktrace command, and the endpoint's defences.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/control.h"
#include "control/protocol.h"
#include "control/request.h"
#include "test_support.h"

#ifdef _WIN32
#include "windows_headers.h"
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using zelk::control::ControlRequest;
using zelk::control::ControlVerb;
using zelktest::contains;
using zelktest::field;
using zelktest::TempDir;

// ---- The request parser ------------------------------------------------------

struct RequestCase {
    const char* name;
    const char* line;
    bool valid;
    ControlVerb verb;
    bool hasSettings;
    const char* directory;  // expected PTH, or null
    int maxLevel;
    bool binary;
};

const RequestCase kRequests[] = {
    {"status", "status", true, ControlVerb::Status, false, nullptr, 999, false},
    {"end", "end", true, ControlVerb::End, false, nullptr, 999, false},
    {"clear", "clear", true, ControlVerb::Clear, false, nullptr, 999, false},
    {"startAlone", "start", true, ControlVerb::Start, false, nullptr, 999, false},
    {"startSettings", "start AFT,PTH=/tmp/t,MLV=3", true, ControlVerb::Start, true, "/tmp/t", 3, true},
    {"startPathWithEquals", "start PTH=/a=b", true, ControlVerb::Start, true, "/a=b", 999, false},
    {"startEmptySettings", "start ", false, ControlVerb::Start, false, nullptr, 0, false},
    {"settingsAfterEnd", "end AFT", false, ControlVerb::End, false, nullptr, 0, false},
    {"upperCase", "STATUS", false, ControlVerb::Status, false, nullptr, 0, false},
    {"prefix", "stat", false, ControlVerb::Status, false, nullptr, 0, false},
    {"longer", "statusx", false, ControlVerb::Status, false, nullptr, 0, false},
    {"empty", "", false, ControlVerb::Status, false, nullptr, 0, false},
    {"leadingSpace", " status", false, ControlVerb::Status, false, nullptr, 0, false},
};

class RequestParser : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestParser, ReadsTheVerbAndTheSettings) {
    const RequestCase& c = GetParam();
    std::vector<char> line(c.line, c.line + strlen(c.line));
    line.push_back('\0');
    ControlRequest request{};
    ASSERT_EQ(zelk::control::parseControlRequest(line.data(), strlen(c.line), &request), c.valid);
    if (!c.valid) return;
    EXPECT_EQ(request.verb, c.verb);
    EXPECT_EQ(request.hasSettings, c.hasSettings);
    if (c.directory == nullptr) {
        EXPECT_EQ(request.settings.directory, nullptr);
    } else {
        ASSERT_NE(request.settings.directory, nullptr);
        EXPECT_STREQ(request.settings.directory, c.directory);
    }
    EXPECT_EQ(request.settings.maxLevel, c.maxLevel);
    EXPECT_EQ(request.settings.binaryEnabled, c.binary);
}

INSTANTIATE_TEST_SUITE_P(Lines, RequestParser, ::testing::ValuesIn(kRequests), zelktest::CaseName());

TEST(RequestParserBounds, RefusesAZeroByteAndALineWithoutRoomForItsNewline) {
    char withZero[] = "status\0x";
    ControlRequest request{};
    EXPECT_FALSE(zelk::control::parseControlRequest(withZero, sizeof withZero - 1, &request));
    std::string longest = "start PTH=/" + std::string(zelk::control::kControlMessageBytes - 12, 'a');
    ASSERT_EQ(longest.size(), zelk::control::kControlMessageBytes - 1);
    EXPECT_TRUE(zelk::control::parseControlRequest(&longest[0], longest.size(), &request));
    std::string tooLong = longest + "a";
    EXPECT_FALSE(zelk::control::parseControlRequest(&tooLong[0], tooLong.size(), &request));
}

TEST(ControlKey, IsAnItemOfTheConfiguration) {
    EXPECT_TRUE(zelk::control::controlRequested("CTL"));
    EXPECT_TRUE(zelk::control::controlRequested("MLV=5,CTL,CMP=2"));
    EXPECT_TRUE(zelk::control::controlRequested("CTL=1"));
    EXPECT_FALSE(zelk::control::controlRequested("PTH=/tmp/CTL"));
    EXPECT_FALSE(zelk::control::controlRequested("ctl"));
    EXPECT_FALSE(zelk::control::controlRequested("CTLX,AFT"));
    EXPECT_FALSE(zelk::control::controlRequested(""));
}

// A request served in this process, without an endpoint: an unknown line is
// answered with an error and changes nothing; status tells a trace object
// without a trace.
TEST(ServeRequest, AnswersWithTheStateOrAnError) {
    zelktest::ProcessTraceFixture fixture;
    char reply[zelk::control::kControlMessageBytes];
    char bad[] = "restart";
    std::string text(reply, zelk::control::serveRequest(bad, strlen(bad), reply, sizeof reply));
    EXPECT_TRUE(contains(text, "message=")) << text;
    EXPECT_TRUE(contains(text, "result=error\n")) << text;
    char status[] = "status";
    text.assign(reply, zelk::control::serveRequest(status, strlen(status), reply, sizeof reply));
    EXPECT_TRUE(contains(text, "trace=off\n")) << text;
    EXPECT_TRUE(contains(text, "records=0\n")) << text;
    EXPECT_EQ(text.substr(text.size() - 10), "result=ok\n");
}


// The shared library (the DLL on Windows, whose thread starts inside its
// entry routine) loaded with the key: the program runs and ends as it does
// without it, the thread stopped or gone at the end.
TEST(ControlLibrary, AProgramLinkingTheLibraryWithTheKeyRunsAndEnds) {
    const zelktest::ChildResult child = zelktest::runHelper("zelk_dll_client", std::string("CTL"), {});
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(child.output, "traceOn=0 traceMaxLevel=0\nobject active=0\n");
}

#ifdef _WIN32

// ---- Windows: the named pipe ---------------------------------------------------------

// A dormant client in the background (zelk_child "dormant"), its standard
// input a pipe whose end stops it.
class DormantClient {
public:
    explicit DormantClient(const std::string& configuration) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE inRead = nullptr;
        HANDLE outWrite = nullptr;
        if (!CreatePipe(&inRead, &in_, &inherit, 0) || !CreatePipe(&out_, &outWrite, &inherit, 0)) return;
        SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inRead;
        startup.hStdOutput = outWrite;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::string line = std::string("\"") + ZELK_CHILD_PATH + "\" dormant 4";
        SetEnvironmentVariableA("ZELKQUARNTRACE", configuration.c_str());
        PROCESS_INFORMATION info{};
        const BOOL started = CreateProcessA(ZELK_CHILD_PATH, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                            nullptr, &startup, &info);
        SetEnvironmentVariableA("ZELKQUARNTRACE", nullptr);
        CloseHandle(inRead);
        CloseHandle(outWrite);
        if (!started) return;
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        const std::string ready = readLine();
        if (ready.compare(0, 10, "ready pid=") == 0) id_ = ready.substr(10);
        while (!id_.empty() && (id_.back() == '\r' || id_.back() == ' ')) id_.pop_back();
    }
    ~DormantClient() { finish(); }
    const std::string& id() const { return id_; }
    std::string readLine() {
        std::string line;
        char c;
        DWORD n = 0;
        while (ReadFile(out_, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
        return line;
    }
    DWORD finish() {
        if (process_ == nullptr) return exit_;
        CloseHandle(in_);
        WaitForSingleObject(process_, 120000);
        GetExitCodeProcess(process_, &exit_);
        CloseHandle(process_);
        CloseHandle(out_);
        process_ = nullptr;
        return exit_;
    }

private:
    HANDLE process_ = nullptr;
    HANDLE in_ = nullptr;
    HANDLE out_ = nullptr;
    std::string id_;
    DWORD exit_ = 1;
};

// The tool's text output with its CR LF line ends read as LF.
zelktest::ToolRun tool(const std::vector<std::string>& args, const TempDir& scratch) {
    zelktest::ToolRun run = zelktest::runZelktrace(args, scratch);
    run.out.erase(std::remove(run.out.begin(), run.out.end(), '\r'), run.out.end());
    return run;
}

// status, start with binary files, records without a call of the client's
// own, end with the files and the dump, read by format.
TEST(ControlWindows, StatusStartAndEndThroughTheNamedPipe) {
    TempDir scratch;
    TempDir dir;
    DormantClient client("CTL");
    ASSERT_FALSE(client.id().empty());
    zelktest::ToolRun status = tool({"control", client.id(), "status"}, scratch);
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(field(status.out, "trace"), "off");
    EXPECT_EQ(field(status.out, "configuration"), "CTL");
    EXPECT_TRUE(contains(field(status.out, "program"), "zelk_child")) << status.out;

    const zelktest::ToolRun start =
        tool({"control", client.id(), "start", "AFT,PTH=" + dir.path()}, scratch);
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(field(start.out, "trace"), "on");
    long records = 0;
    for (int i = 0; i < 400 && records < 50; ++i) {
        status = tool({"control", client.id(), "status"}, scratch);
        ASSERT_EQ(status.status, 0) << status.err;
        records = std::atol(field(status.out, "records").c_str());
        if (records < 50) Sleep(10);
    }
    EXPECT_GE(records, 50);
    const zelktest::ToolRun list = tool({"control", "--list"}, scratch);
    EXPECT_TRUE(contains(list.out, client.id() + " trace=on")) << list.out;

    const zelktest::ToolRun end = tool({"control", client.id(), "end"}, scratch);
    ASSERT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(field(end.out, "trace"), "off");
    const zelktest::ToolRun format =
        tool({"format", dir.file("kx" + client.id() + ".trc")}, scratch);
    EXPECT_EQ(format.status, 0) << format.err;
    EXPECT_TRUE(contains(format.out, "dormantLevelOne"));
    EXPECT_EQ(client.finish(), 0u);
    // Gone with its process.
    EXPECT_EQ(tool({"control", client.id(), "status"}, scratch).status, 3);
}

TEST(ControlWindows, AProcessWithoutTheKeyIsNotControllable) {
    TempDir scratch;
    DormantClient client("MLV=5");
    ASSERT_FALSE(client.id().empty());
    const zelktest::ToolRun status = tool({"control", client.id(), "status"}, scratch);
    EXPECT_EQ(status.status, 4) << status.err;
}

#else

// ---- Processes ------------------------------------------------------------------

const passwd* nobodyUser() { return getpwnam("nobody"); }

// A program another user can run: the build tree may lie under a directory
// only its owner enters (a clone in `mktemp -d`), so the programs a test runs
// as another user are copied, once, into a directory anyone may enter.
class ReachableCopies {
public:
    ~ReachableCopies() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    std::string of(const char* program) {
        if (dir_.empty()) {
            dir_ = "/tmp/zelk-exec-" + std::to_string(getpid());
            std::filesystem::create_directories(dir_);
            chmod(dir_.c_str(), 0755);
        }
        const std::string copy = dir_ + "/" + std::filesystem::path(program).filename().string();
        std::error_code failed;
        std::filesystem::copy_file(program, copy, std::filesystem::copy_options::skip_existing, failed);
        chmod(copy.c_str(), 0755);
        return copy;
    }

private:
    std::string dir_;
};

std::string runnableBy(const char* program, bool anotherUser) {
    static ReachableCopies copies;
    return anotherUser ? copies.of(program) : std::string(program);
}

bool becomeUser(uid_t uid, gid_t gid) {
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return out;
        }
    }
}

struct ToolResult {
    int status;
    std::string out;
    std::string err;
};

// Runs the zelktrace command, as the user uid when one is given.
ToolResult zelktrace(const std::vector<std::string>& args, uid_t uid = static_cast<uid_t>(-1), gid_t gid = 0) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", "pipe"};
    const std::string program = runnableBy(ZELK_CLI_PATH, uid != static_cast<uid_t>(-1));
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (uid != static_cast<uid_t>(-1) && !becomeUser(uid, gid)) _exit(120);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(ZELK_CLI_PATH));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        unsetenv("ZELKQUARNTRACE");
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    ToolResult run{-1, readAll(out[0]), readAll(err[0])};
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A dormant client in the background, its standard input and output piped
// to the test: "sync" and end of input (see child_main.cpp).
class DormantClient {
public:
    DormantClient(const std::string& configuration, const std::string& cwd, bool asNobody = false,
                  int threads = 4) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        const passwd* nobody = nobodyUser();
        const std::string program = runnableBy(ZELK_CHILD_PATH, asNobody);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(121);
            if (asNobody && (nobody == nullptr || !becomeUser(nobody->pw_uid, nobody->pw_gid))) _exit(120);
            setenv("ZELKQUARNTRACE", configuration.c_str(), 1);
            const std::string count = std::to_string(threads);
            execl(program.c_str(), ZELK_CHILD_PATH, "dormant", count.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        const std::string ready = readLine();
        if (ready.compare(0, 10, "ready pid=") == 0) processId_ = std::stoul(ready.substr(10));
    }
    ~DormantClient() { finish(); }

    uint32_t pid() const { return static_cast<uint32_t>(processId_); }
    std::string id() const { return std::to_string(processId_); }

    std::string readLine() {
        std::string line;
        char c;
        while (out_ >= 0 && read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Every thread has gone round its loop since: one that found traceOn 0
    // registers its routines anew under the next trace's filters.
    void sync() {
        send("sync");
        EXPECT_EQ(readLine(), "synced");
    }
    // End of input: the threads stop and the process exits. Its exit status.
    int finish() {
        if (pid_ <= 0) return exit_;
        if (in_ >= 0) close(in_);
        in_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        if (out_ >= 0) close(out_);
        out_ = -1;
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_;
    }
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    unsigned long processId_ = 0;
    int exit_ = -1;
};

// Each test has a runtime directory of its own (XDG_RUNTIME_DIR), so that
// its endpoints lie apart from every other test's and the user's.
class Control : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chmod(runtime_.path().c_str(), 0700), 0);
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

    std::string endpointDir() const { return runtime_.file("zelktrace"); }
    std::string endpoint(uint32_t pid) const { return endpointDir() + "/" + std::to_string(pid) + ".sock"; }

    ToolResult control(const DormantClient& client, const std::vector<std::string>& words) {
        std::vector<std::string> args = {"control", client.id()};
        args.insert(args.end(), words.begin(), words.end());
        return zelktrace(args);
    }
    // The state's records once the client's threads have recorded more than
    // `atLeast` (a liveness bound: the threads record every millisecond).
    long waitForRecords(const DormantClient& client, long atLeast) {
        long records = 0;
        for (int i = 0; i < 2000 && records <= atLeast; ++i) {
            const ToolResult status = control(client, {"status"});
            EXPECT_EQ(status.status, 0) << status.err;
            records = std::atol(field(status.out, "records").c_str());
            if (records <= atLeast) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return records;
    }

    TempDir runtime_;
    TempDir work_;  // the client's working directory
};

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names = zelktest::listFiles(dir);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Control, ADormantProcessHasNoTraceWritesNothingAndIsListed) {
    DormantClient client("CTL,MLV=5", work_.path());
    ASSERT_NE(client.pid(), 0u);
    const ToolResult status = control(client, {"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(field(status.out, "pid"), client.id());
    EXPECT_EQ(field(status.out, "trace"), "off");
    EXPECT_EQ(field(status.out, "records"), "0");
    EXPECT_EQ(field(status.out, "configuration"), "CTL,MLV=5");
    EXPECT_TRUE(contains(field(status.out, "program"), "zelk_child")) << status.out;
    EXPECT_TRUE(namesIn(work_.path()).empty());

    const ToolResult list = zelktrace({"control", "--list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(contains(list.out, client.id() + " trace=off records=0 program=")) << list.out;
    // The endpoint: a socket of the user, 0600, in a directory of mode 0700.
    struct stat info {};
    ASSERT_EQ(lstat(endpoint(client.pid()).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat(endpointDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    EXPECT_EQ(client.finish(), 0);
    EXPECT_FALSE(zelktest::fileExists(endpoint(client.pid())));  // removed at unload
    EXPECT_TRUE(namesIn(work_.path()).empty());
}

TEST_F(Control, AProcessWithoutTheKeyIsNotControllable) {
    DormantClient client("MLV=5", work_.path());
    const ToolResult status = control(client, {"status"});
    EXPECT_EQ(status.status, 4);
    EXPECT_TRUE(contains(status.err, "not controllable")) << status.err;
    EXPECT_FALSE(zelktest::fileExists(endpointDir()));
}

// start, records without any call of the client's own making, clear, end
// with the files and the dump whole, then a second trace elsewhere.
TEST_F(Control, StartClearEndAndStartAgain) {
    DormantClient client("CTL", work_.path());
    TempDir first;
    TempDir second;
    const ToolResult start = control(client, {"start", "AFT,PTH=" + first.path()});
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(field(start.out, "trace"), "on");
    EXPECT_EQ(field(start.out, "directory"), first.path());
    EXPECT_EQ(field(start.out, "binary"), "1");

    const long before = waitForRecords(client, 500);
    ASSERT_GT(before, 500);
    const ToolResult clear = control(client, {"clear"});
    ASSERT_EQ(clear.status, 0) << clear.err;
    EXPECT_EQ(field(clear.out, "trace"), "on");
    EXPECT_LT(std::atol(field(clear.out, "records").c_str()), before);
    waitForRecords(client, 10);

    const ToolResult end = control(client, {"end"});
    ASSERT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(field(end.out, "trace"), "off");
    const std::string trc = first.file("kx" + client.id() + ".trc");
    EXPECT_TRUE(zelktest::fileExists(first.file("kx" + client.id() + ".fmt")));
    const ToolResult format = zelktrace({"format", trc});
    EXPECT_EQ(format.status, 0) << format.err;
    EXPECT_TRUE(contains(format.out, "dormantLevelOne"));
    for (const char* command : {"summary", "export"}) {
        const ToolResult read = zelktrace({command, trc});
        EXPECT_EQ(read.status, 0) << command << ": " << read.err;
    }

    client.sync();
    const ToolResult again = control(client, {"start", "AFT,PTH=" + second.path()});
    ASSERT_EQ(again.status, 0) << again.err;
    waitForRecords(client, 10);
    ASSERT_EQ(control(client, {"end"}).status, 0);
    const ToolResult secondFormat = zelktrace({"format", second.file("kx" + client.id() + ".trc")});
    EXPECT_EQ(secondFormat.status, 0) << secondFormat.err;
    EXPECT_TRUE(contains(secondFormat.out, "dormantLevelOne"));
    EXPECT_EQ(client.finish(), 0);
}

// The settings a start names decide what is recorded, as the configuration
// would: the level filter, then the component filter.
struct FilterCase {
    const char* name;
    const char* settings;
    bool levelOne;   // component 1, level 1
    bool levelFive;  // component 2, level 5
};
const FilterCase kFilters[] = {
    {"maxLevel3", "MLV=3", true, false},
    {"component2", "CMP=2", false, true},
    {"both", "MLV=9,CMP=1,CMP=2", true, true},
};

TEST_F(Control, StartSettingsChangeWhatIsRecorded) {
    DormantClient client("CTL", work_.path());
    for (const FilterCase& c : kFilters) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const ToolResult start = control(client, {"start", std::string("AFT,PTH=") + dir.path() + "," + c.settings});
        ASSERT_EQ(start.status, 0) << start.err;
        waitForRecords(client, 20);
        ASSERT_EQ(control(client, {"end"}).status, 0);
        client.sync();  // the threads forget this trace's routine ids
        const ToolResult format = zelktrace({"format", dir.file("kx" + client.id() + ".trc")});
        ASSERT_EQ(format.status, 0) << format.err;
        EXPECT_EQ(contains(format.out, "dormantLevelOne"), c.levelOne);
        EXPECT_EQ(contains(format.out, "dormantLevelFive"), c.levelFive);
    }
}

TEST_F(Control, StartWithoutSettingsTakesTheProcesssOwnConfiguration) {
    DormantClient client("CTL,MLV=3,CMP=4", work_.path());
    const ToolResult start = control(client, {"start"});
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(field(start.out, "trace"), "on");
    EXPECT_EQ(field(start.out, "maxLevel"), "3");
    EXPECT_EQ(field(start.out, "componentMask"), "00000010");
    EXPECT_EQ(field(start.out, "binary"), "0");
    // A start while a trace runs starts it again with the new parameters.
    const ToolResult restart = control(client, {"start", "MLV=7"});
    ASSERT_EQ(restart.status, 0) << restart.err;
    EXPECT_EQ(field(restart.out, "maxLevel"), "7");
    EXPECT_EQ(field(restart.out, "componentMask"), "FFFFFFFF");
}

TEST_F(Control, ARelativeDirectoryIsTheControllersOwn) {
    DormantClient client("CTL", work_.path());
    TempDir mine;
    ASSERT_EQ(mkdir((mine.path() + "/out").c_str(), 0700), 0);
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(mine.path().c_str()), 0);
    const ToolResult start = control(client, {"start", "AFT,PTH=out"});
    ASSERT_EQ(chdir(previous), 0);
    free(previous);
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(field(start.out, "directory"), mine.path() + "/out");
    ASSERT_EQ(control(client, {"end"}).status, 0);
    EXPECT_TRUE(zelktest::fileExists(mine.file("out/kx" + client.id() + ".trc")));
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
};

TEST_F(Control, UsageErrorsExit2) {
    const std::vector<UsageCase> cases = {
        {"nothing", {"control"}},
        {"notAPid", {"control", "12x", "status"}},
        {"noVerb", {"control", "1"}},
        {"unknownVerb", {"control", "1", "stop"}},
        {"settingsAfterEnd", {"control", "1", "end", "AFT"}},
        {"twoSettings", {"control", "1", "start", "AFT", "AFS"}},
        {"lineEnd", {"control", "1", "start", "AFT\nend"}},
        {"listAndMore", {"control", "--list", "1"}},
        {"tooLong", {"control", "1", "start", "PTH=/" + std::string(5000, 'a')}},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult run = zelktrace(c.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(contains(run.err, "zelktrace control: ")) << run.err;
    }
}

TEST_F(Control, AProcessThatIsGoneHasItsOwnStatus) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    const ToolResult run = zelktrace({"control", std::to_string(pid), "status"});
    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(contains(run.err, "does not exist")) << run.err;
}

// ---- Concurrency -------------------------------------------------------------------

// Starts, clears, status and ends from two controllers at once, while four
// threads record: every command is carried out, and the last trace reads.
TEST_F(Control, CommandsRaceWithRecordingThreadsAndEachOther) {
    DormantClient client("CTL", work_.path(), false, 4);
    TempDir dir;
    std::vector<std::string> failures;
    auto controller = [&](const std::vector<std::vector<std::string>>& script, std::vector<std::string>* out) {
        for (int round = 0; round < 8; ++round) {
            for (const auto& words : script) {
                const ToolResult run = control(client, words);
                if (run.status != 0) out->push_back(words[0] + ": " + std::to_string(run.status) + " " + run.err);
            }
        }
    };
    std::vector<std::string> firstFailures;
    std::vector<std::string> secondFailures;
    std::thread first(controller,
                      std::vector<std::vector<std::string>>{{"start", "AFT,PTH=" + dir.path()}, {"status"}, {"end"}},
                      &firstFailures);
    std::thread second(controller, std::vector<std::vector<std::string>>{{"status"}, {"clear"}, {"status"}},
                       &secondFailures);
    first.join();
    second.join();
    EXPECT_TRUE(firstFailures.empty()) << firstFailures.front();
    EXPECT_TRUE(secondFailures.empty()) << secondFailures.front();
    const ToolResult format = zelktrace({"format", dir.file("kx" + client.id() + ".trc")});
    EXPECT_EQ(format.status, 0) << format.err;
    EXPECT_EQ(client.finish(), 0);
}

// The process exits (its input ends) while commands keep coming: each is
// either carried out or told the process is gone; none hangs, and the
// process's exit is clean.
TEST_F(Control, TheProcessExitsWhileCommandsAreUnderWay) {
    DormantClient client("CTL", work_.path());
    TempDir dir;
    ASSERT_EQ(control(client, {"start", "AFT,PTH=" + dir.path()}).status, 0);
    waitForRecords(client, 200);
    std::vector<int> statuses;
    std::thread commands([&] {
        for (int i = 0; i < 20; ++i) statuses.push_back(control(client, {i % 2 == 0 ? "end" : "status"}).status);
    });
    EXPECT_EQ(client.finish(), 0);
    commands.join();
    for (int status : statuses) EXPECT_TRUE(status == 0 || status == 3 || status == 4) << status;
    EXPECT_EQ(zelktrace({"format", dir.file("kx" + client.id() + ".trc")}).status, 0);
}

// A stand-in process that accepts a request and then ends without carrying
// it out, or never answers: the command says which, each with its status.
TEST_F(Control, AnEndpointThatStopsShortOrSaysNothing) {
    struct Case {
        const char* name;
        const char* answer;  // written after reading the request; null: nothing, held open
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"endsUnderWay", "accepted\npid=1\n", 3, "ended before it carried the command out"},
        {"closesAtOnce", "", 3, "ended before it answered"},
        {"saysNothing", nullptr, 5, "did not answer within 2 seconds"},
    };
    ASSERT_EQ(mkdir(endpointDir().c_str(), 0700), 0);
    const uint32_t self = static_cast<uint32_t>(getpid());  // runs, and has no endpoint of its own
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = endpoint(self);
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        std::thread server([&] {
            const int fd = accept(listener, nullptr, nullptr);
            char request[64];
            (void)!read(fd, request, sizeof request);
            if (c.answer == nullptr) {
                char rest;
                (void)!read(fd, &rest, 1);  // until the controller gives up
            } else {
                (void)!write(fd, c.answer, strlen(c.answer));
            }
            close(fd);
        });
        const ToolResult run = zelktrace({"control", std::to_string(self), "end"});
        server.join();
        close(listener);
        unlink(path.c_str());
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    }
}

// ---- Who may control -------------------------------------------------------------

TEST_F(Control, RootControlsAnotherUsersProcessWhichThatUserKeepsPrivate) {
    const passwd* nobody = nobodyUser();
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to run the client as 'nobody'";
    ASSERT_EQ(chmod(work_.path().c_str(), 0777), 0);
    DormantClient client("CTL", work_.path(), true);
    ASSERT_NE(client.pid(), 0u);
    // The client's XDG_RUNTIME_DIR is root's: it falls back to /tmp.
    const std::string dir = "/tmp/zelktrace-" + std::to_string(nobody->pw_uid);
    const std::string socketPath = dir + "/" + client.id() + ".sock";
    struct stat info {};
    ASSERT_EQ(lstat(socketPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody->pw_uid);

    const ToolResult byRoot = control(client, {"status"});
    EXPECT_EQ(byRoot.status, 0) << byRoot.err;
    EXPECT_EQ(field(byRoot.out, "trace"), "off");

    // A third user is refused by the command, and by the process itself
    // when the directory and socket are opened up to it.
    const uid_t stranger = 54321;
    const ToolResult byStranger = zelktrace({"control", client.id(), "start", "AFT,PTH=/tmp"}, stranger, stranger);
    EXPECT_EQ(byStranger.status, 6) << byStranger.err;
    EXPECT_TRUE(contains(byStranger.err, "belongs to another user")) << byStranger.err;

    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t peer = fork();
    if (peer == 0) {
        if (!becomeUser(stranger, stranger)) _exit(120);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(121);
        (void)!write(fd, "start AFT\n", 10);
        char reply[256];
        const ssize_t n = read(fd, reply, sizeof reply);
        if (n > 0) (void)!write(answer[1], reply, static_cast<size_t>(n));
        _exit(0);
    }
    close(answer[1]);
    const std::string reply = readAll(answer[0]);
    close(answer[0]);
    int status = 0;
    waitpid(peer, &status, 0);
    chmod(socketPath.c_str(), 0600);
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(reply, "refused\n");
    EXPECT_EQ(field(control(client, {"status"}).out, "trace"), "off");
    EXPECT_EQ(client.finish(), 0);
    EXPECT_FALSE(zelktest::fileExists(socketPath));
}

TEST_F(Control, AUserCannotControlRootsProcess) {
    const passwd* nobody = nobodyUser();
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to run the command as 'nobody'";
    DormantClient client("CTL", work_.path());
    const ToolResult run = zelktrace({"control", client.id(), "status"}, nobody->pw_uid, nobody->pw_gid);
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_TRUE(contains(run.err, "belongs to another user")) << run.err;
}

// ---- Planted endpoints -------------------------------------------------------------

// What could stand in the endpoint directory under a process's name: the
// command talks to none of them and leaves each as it is.
TEST_F(Control, APlantedEndpointIsRefused) {
    DormantClient real("CTL", work_.path());
    ASSERT_TRUE(zelktest::fileExists(endpoint(real.pid())));
    const uint32_t self = static_cast<uint32_t>(getpid());
    const std::string plant = endpoint(self);
    struct Case {
        const char* name;
        bool needsRoot;
    };
    for (const Case& c : {Case{"linkToALiveEndpoint", false}, Case{"fifo", false}, Case{"regularFile", false},
                          Case{"socketOfAnotherUser", true}}) {
        SCOPED_TRACE(c.name);
        const passwd* nobody = nobodyUser();
        if (c.needsRoot && (geteuid() != 0 || nobody == nullptr)) continue;
        int listener = -1;
        const std::string name = c.name;
        if (name == "linkToALiveEndpoint") {
            ASSERT_EQ(symlink(endpoint(real.pid()).c_str(), plant.c_str()), 0);
        } else if (name == "fifo") {
            ASSERT_EQ(mkfifo(plant.c_str(), 0600), 0);
        } else if (name == "regularFile") {
            zelktest::writeFile(plant, "x");
        } else {
            listener = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, plant.c_str(), sizeof address.sun_path - 1);
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(listen(listener, 1), 0);
            ASSERT_EQ(lchown(plant.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        const ToolResult run = zelktrace({"control", std::to_string(self), "status"});
        EXPECT_EQ(run.status, 4) << run.err;
        EXPECT_TRUE(contains(run.err, "refused")) << run.err;
        // --list passes over it and removes nothing it did not make.
        EXPECT_EQ(zelktrace({"control", "--list"}).status, 0);
        struct stat info {};
        EXPECT_EQ(lstat(plant.c_str(), &info), 0);
        if (listener >= 0) close(listener);
        unlink(plant.c_str());
    }
    EXPECT_EQ(field(control(real, {"status"}).out, "trace"), "off");
}

// The endpoint directory itself planted: a link, a wider mode, another
// user's. The process makes no endpoint there, the command refuses it, and
// each stays as it was.
TEST_F(Control, APlantedDirectoryIsRefusedByBothSides) {
    struct Case {
        const char* name;
        bool needsRoot;
    };
    for (const Case& c : {Case{"link", false}, Case{"mode0755", false}, Case{"otherOwner", true}}) {
        SCOPED_TRACE(c.name);
        const passwd* nobody = nobodyUser();
        if (c.needsRoot && (geteuid() != 0 || nobody == nullptr)) continue;
        TempDir target;
        ASSERT_EQ(chmod(target.path().c_str(), 0700), 0);
        const std::string name = c.name;
        if (name == "link") {
            ASSERT_EQ(symlink(target.path().c_str(), endpointDir().c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(endpointDir().c_str(), 0700), 0);
            if (name == "mode0755") {
                ASSERT_EQ(chmod(endpointDir().c_str(), 0755), 0);
            }
            if (name == "otherOwner") {
                ASSERT_EQ(chown(endpointDir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            }
        }
        {
            DormantClient client("CTL", work_.path());
            ASSERT_NE(client.pid(), 0u);
            const ToolResult run = control(client, {"status"});
            EXPECT_EQ(run.status, 4) << run.err;
            EXPECT_FALSE(zelktest::fileExists(endpoint(client.pid())));
            EXPECT_EQ(client.finish(), 0);
        }
        EXPECT_TRUE(namesIn(target.path()).empty());
        struct stat info {};
        ASSERT_EQ(lstat(endpointDir().c_str(), &info), 0);
        EXPECT_EQ(S_ISLNK(info.st_mode), name == "link");
        if (name == "link") {
            unlink(endpointDir().c_str());
        } else {
            EXPECT_EQ(info.st_mode & 07777, name == "mode0755" ? 0755u : 0700u);
            rmdir(endpointDir().c_str());
        }
    }
}

// The endpoints of processes that ended: --list names none of them and
// removes them, whether the id is free or now another process's.
TEST_F(Control, StaleEndpointsAreCleanedUpByTheList) {
    DormantClient live("CTL", work_.path());
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const uint32_t reused = static_cast<uint32_t>(getpid());  // an id that runs, and does not listen
    for (uint32_t pid : {static_cast<uint32_t>(dead), reused}) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, endpoint(pid).c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);  // bound, never listening: what an ended process leaves
    }
    const std::string fifo = endpointDir() + "/" + std::to_string(dead) + "0.sock";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // not a socket: not the list's to remove

    const ToolResult list = zelktrace({"control", "--list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out.find(std::to_string(dead) + " "), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find(std::to_string(reused) + " "), std::string::npos) << list.out;
    EXPECT_TRUE(contains(list.out, live.id() + " trace=off")) << list.out;
    EXPECT_FALSE(zelktest::fileExists(endpoint(static_cast<uint32_t>(dead))));
    EXPECT_FALSE(zelktest::fileExists(endpoint(reused)));
    EXPECT_TRUE(zelktest::fileExists(fifo));
    EXPECT_TRUE(zelktest::fileExists(endpoint(live.pid())));
}

// ---- Load, unload, fork ------------------------------------------------------------

// Loaded and unloaded again and again with the thread blocked: each unload
// stops it before the library goes (a thread left behind would run unmapped
// code) and removes its endpoint.
TEST_F(Control, UnloadStopsTheThreadAndRemovesTheEndpoint) {
    const zelktest::ChildResult child =
        zelktest::runHelper("zelk_dlopen_client", std::string("CTL"), {ZELK_SHARED_LIBRARY_PATH, "20"});
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(child.output, "unloaded=20\n");
    EXPECT_TRUE(namesIn(endpointDir()).empty());
}

// A forked child has no control thread and is not controllable; its exit
// leaves the parent's endpoint, and the parent stays controllable.
TEST_F(Control, AForkedChildIsNotControllable) {
    // LeakSanitizer's check at the exit of a child forked from threads can
    // wait for ever for a lock of its own: the child exits without it.
    const char* previous = getenv("ASAN_OPTIONS");
    const std::string kept = previous != nullptr ? previous : "";
    setenv("ASAN_OPTIONS", (kept.empty() ? "detect_leaks=0" : kept + ":detect_leaks=0").c_str(), 1);
    DormantClient client("CTL", work_.path());
    if (previous != nullptr) {
        setenv("ASAN_OPTIONS", kept.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    client.send("fork");
    const std::string forked = client.readLine();
    ASSERT_EQ(forked.compare(0, 14, "forked exit=0 "), 0) << forked;
    const std::string childId = field(forked, "child");
    const ToolResult toChild = zelktrace({"control", childId, "status"});
    EXPECT_EQ(toChild.status, 4) << toChild.err;
    EXPECT_FALSE(zelktest::fileExists(endpoint(static_cast<uint32_t>(std::stoul(childId)))));
    client.send("reap");
    EXPECT_EQ(client.readLine(), "reaped");
    EXPECT_TRUE(zelktest::fileExists(endpoint(client.pid())));
    EXPECT_EQ(control(client, {"status"}).status, 0);
}

#endif  // _WIN32

}  // namespace

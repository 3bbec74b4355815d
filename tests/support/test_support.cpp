/*
 * Gives the tests their surroundings: scratch directories, file images to inspect and patch, a
 * trace object installed as the process trace, and child programs whose output is captured. The
 * child runs funnel into runProgram, which has a Windows and a POSIX body near the end; both send
 * the child's standard output through a pipe and drain it while the child lives. The command-line
 * tool goes through std::system instead, its output redirected to files that are read back. Setup
 * trouble is mostly reported with ADD_FAILURE, which fails the test but lets it go on, so these
 * helpers still return a placeholder value.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include "windows_headers.h"

#include <mutex>
#include <thread>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace zelktest {

// Leaves path_ empty when all 100 attempts fail; the destructor relies on that to tell that there
// is nothing to remove.
TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() /
                             ("zelk-test-" + std::to_string(rd()) + "-" + std::to_string(attempt));
        std::error_code ec;
        // True only when this call made the directory. A name that already exists gives false, so
        // the loop draws another instead of sharing a directory with someone else.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate.string();
            return;
        }
    }
    ADD_FAILURE() << "cannot create a temporary directory";
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + sep() + name; }

std::string sep() { return std::string(1, zelk::platform::pathSeparator()); }

// A missing or empty file reads as "", which WatchRun::waitFor relies on while the output file may
// not exist yet. Binary mode keeps CR LF as it stands, so text has to be compared through eol().
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sorted, because directory iteration has no defined order. A directory that cannot be opened
// gives an empty list, not a failure.
std::vector<std::string> listFiles(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// In an 8-byte image, offset 4 is the last one accepted (4 + 4 = 8) and 5 fails the test. memcpy
// lets the offset be unaligned; it takes the bytes in the host's order.
int32_t le32(const std::string& bytes, size_t offset) {
    if (offset + 4 > bytes.size()) {
        ADD_FAILURE() << "offset " << offset << " outside " << bytes.size() << " bytes";
        return INT32_MIN;
    }
    int32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Overwrites four bytes in place and does not extend the image: an offset too near the end fails
// the test and leaves the bytes unchanged.
void put32(std::string& bytes, size_t offset, int32_t value) {
    if (offset + 4 > bytes.size()) {
        ADD_FAILURE() << "offset " << offset << " outside " << bytes.size() << " bytes";
        return;
    }
    std::memcpy(&bytes[offset], &value, 4);
}

std::string eol(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += kEol;
        else out += c;
    }
    return out;
}

// Each search resumes behind the previous match, so "aa" counts twice in "aaaa", not three times.
// `part` must not be empty, since its length is what moves the search forward.
size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Cuts this source file's own path twice: tests/support/test_support.cpp becomes tests/support,
// then tests/, to which data/export/ is added. The path is the one the compiler was given, so a
// relative one is resolved against the working directory.
std::string exportFixture(const std::string& name) {
    const std::string here = __FILE__;  // tests/support/test_support.cpp
    const std::string support = here.substr(0, here.find_last_of("/\\"));
    return support.substr(0, support.find_last_of("/\\") + 1) + "data/export/" + name;
}

// In "thread=12\ncaller=7" the name "thread" gives "12". The first place where the key's text
// occurs counts. A value that ends the report without a blank or line end is still returned whole,
// as substr clamps the length.
std::string field(const std::string& output, const std::string& name) {
    const std::string key = name + "=";
    size_t at = output.find(key);
    if (at == std::string::npos) return "<missing>";
    at += key.size();
    return output.substr(at, output.find_first_of(" \n", at) - at);
}

std::string traceFileName(const std::string& dir) {
    return dir + sep() + "kx" + std::to_string(static_cast<int>(zelk::platform::processId())) + ".trc";
}

std::string liveBaseName() {
    return "kx" + std::to_string(static_cast<int>(zelk::platform::processId())) + ".live";
}

std::string bufferFileName(const std::string& dir, int number) {
    return dir + sep() + "kx" + std::to_string(static_cast<int>(zelk::platform::processId())) + "." +
           std::to_string(number);
}

// Remembers the trace it displaces, so fixtures can nest as long as they go in the reverse order
// of their creation.
ProcessTraceFixture::ProcessTraceFixture()
    : trace_(new CZelkTrace()), previous_(zelk::g_state.trace) {
    zelk::g_state.trace = trace_;
}

ProcessTraceFixture::~ProcessTraceFixture() {
    // The trace is ended while it is still the process trace, and the pointer is restored before
    // the delete, so that g_state does not refer to a destroyed object.
    trace_->endTrace();
    zelk::g_state.trace = previous_;
    delete trace_;
    traceSetFileAPI(nullptr);
}

FILE* openAsPlatform(const char* path, zelk::platform::FileMode mode) {
    return zelk::platform::openRegularFile(path, mode);
}

void startBinaryTrace(CZelkTrace& trace, const std::string& dir, int bufferSize, bool log,
                      int routineCapacity) {
    trace.startTrace(dir.c_str(), 999, -1, -1, 0, 0, log, true, routineCapacity, 0, bufferSize);
}

namespace {

// The directory part of a path, separator included; "" when it has none.
std::string directoryOf(const std::string& path) {
    const size_t end = path.find_last_of("/\\");
    return end == std::string::npos ? "" : path.substr(0, end + 1);
}

#ifdef _WIN32
// The helpers lie beside the test program (the build puts every program in
// one directory); ZELK_CHILD_PATH is a host path Wine cannot open.
std::string programDirectory() {
    std::vector<char> name(MAX_PATH);
    for (;;) {
        // A buffer that is too small gives a truncated name and a length equal to the buffer's
        // size, so only a smaller length proves the name complete. Otherwise the buffer doubles,
        // from 260 to 520 and so on.
        const DWORD length = GetModuleFileNameA(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return "";
        if (length < name.size()) return directoryOf(std::string(name.data(), length));
        name.resize(name.size() * 2);
    }
}

std::string helperPath(const std::string& program) { return programDirectory() + program + ".exe"; }
#else
std::string helperPath(const std::string& program) {
    return directoryOf(ZELK_CHILD_PATH) + program;
}
#endif

// Declared ahead because the public wrappers below call it before its platform-specific body. The
// unnamed namespace reopened further down is the same one, so the declaration and the definition
// match.
ChildResult runProgram(const std::string& program, const std::optional<std::string>& value,
                       const std::vector<std::string>& args, const std::string& cwd);
#ifndef _WIN32
ChildStatus runProgramForStatus(const std::string& program, const std::optional<std::string>& value,
                                const std::vector<std::string>& args, const std::string& cwd,
                                void (*inChild)());
#endif

}  // namespace

ChildResult runChild(const std::optional<std::string>& value, const std::vector<std::string>& args,
                     const std::string& cwd) {
#ifdef _WIN32
    return runProgram(helperPath("zelk_child"), value, args, cwd);
#else
    return runProgram(ZELK_CHILD_PATH, value, args, cwd);
#endif
}

ChildResult runHelper(const std::string& program, const std::optional<std::string>& value,
                      const std::vector<std::string>& args, const std::string& cwd) {
    return runProgram(helperPath(program), value, args, cwd);
}

#ifndef _WIN32
ChildStatus runChildForStatus(const std::optional<std::string>& value, const std::vector<std::string>& args,
                              const std::string& cwd, void (*inChild)()) {
    return runProgramForStatus(ZELK_CHILD_PATH, value, args, cwd, inChild);
}
#endif

#ifndef _WIN32
// The result of mkdir is not needed: the directory may exist already, and if it could not be made,
// the mount fails and mounted() says so. The path and options reach the shell unquoted, so they
// must hold no blanks or shell characters.
SmallDisk::SmallDisk(const std::string& path, const char* options) : path_(path) {
    mkdir(path.c_str(), 0755);
    const std::string command = "mount -t tmpfs -o " + std::string(options) + " zelk-test " + path + " 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
}

// When the mount point lies in a TempDir, declare the SmallDisk after it: it is then destroyed
// first, and the directory is unmounted before it is removed.
SmallDisk::~SmallDisk() {
    if (mounted_) std::system(("umount " + path_).c_str());
}

// Call it only when mounted() is true; otherwise the file grows on the disk that holds the
// directory. The flush after each 4096-byte chunk passes it to the file system, so that a full
// disk shows at once and ends the loop.
void SmallDisk::fill() {
    FILE* file = std::fopen((path_ + "/filler").c_str(), "wb");
    if (file == nullptr) return;
    std::vector<char> chunk(4096, 'f');
    while (std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size() && std::fflush(file) == 0) {
    }
    std::fclose(file);
}

void SmallDisk::makeRoom() { std::remove((path_ + "/filler").c_str()); }
#endif

#ifdef ZELK_CLI_PATH
// Both output files have fixed names in `scratch`, so runs that overlap in time need directories
// of their own.
ToolRun runZelktrace(const std::vector<std::string>& args, const TempDir& scratch) {
    const std::string out = scratch.file("stdout.txt");
    const std::string err = scratch.file("stderr.txt");
    std::string command = std::string("\"") + ZELK_CLI_PATH + "\"";
    for (const std::string& arg : args) command += " \"" + arg + "\"";
    command += " >\"" + out + "\" 2>\"" + err + "\"";
#ifdef _WIN32
    command = "\"" + command + "\"";  // cmd.exe strips one pair of outer quotes
    const int status = std::system(command.c_str());
#else
    const int raw = std::system(command.c_str());
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
    ToolRun run{status, readFile(out), readFile(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
}

namespace {
std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }
}  // namespace

WatchRun::WatchRun(const std::vector<std::string>& args, const TempDir& dir)
    : out_(dir.file("watch.out")), err_(dir.file("watch.err")) {
    std::string command = inQuotes(ZELK_CLI_PATH) + " watch";
    for (const std::string& arg : args) command += " " + inQuotes(arg);
    command += " >" + inQuotes(out_) + " 2>" + inQuotes(err_);
#ifdef _WIN32
    command = "\"" + command + "\"";  // cmd.exe strips one pair of outer quotes
#endif
    // Started in the body, when status_ and done_ are initialised, although thread_ is declared
    // before them. The command is captured by copy because the local string is gone once the
    // constructor returns.
    thread_ = std::thread([this, command] {
        const int raw = std::system(command.c_str());
#ifdef _WIN32
        status_ = raw;
#else
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
        // Set last: whoever sees done_ true also sees the final status_, and the command has
        // finished writing its files.
        done_ = true;
    });
}

// Blocks until the watch ends by itself, as nothing here stops it. After finish() the thread is no
// longer joinable and there is nothing to wait for.
WatchRun::~WatchRun() {
    if (thread_.joinable()) thread_.join();
}

bool WatchRun::waitFor(bool onError, const std::string& part) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
        // Read before the file, not after. Were it the other way round, text written between the
        // two steps, just before the watch ended, would be missed and the answer would be a wrong
        // false.
        const bool ended = done_;
        if (readFile(onError ? err_ : out_).find(part) != std::string::npos) return true;
        if (ended) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Call it once: a second join on the same thread throws. The join also makes status_ visible to
// this thread.
ToolRun WatchRun::finish() {
    thread_.join();
    return ToolRun{status_, readFile(out_), readFile(err_)};
}
#endif

std::string diedChildLiveFile(const std::string& dir, int records) {
    // The child's "die" run has to report exit code 0 to count; other codes give "".
    const ChildResult child = runChild("AFT,PTH=" + dir, {"die", std::to_string(records)});
    if (child.exitCode != 0) return "";
    for (const std::string& name : listFiles(dir)) {
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".live") == 0) return dir + sep() + name;
    }
    return "";
}

ChildResult runExecutable(const std::string& path, const std::vector<std::string>& args) {
    return runProgram(path, std::nullopt, args, "");
}

namespace {

#ifdef _WIN32
constexpr DWORD kChildTimeoutMs = 120000;

// One argument quoted as the C runtime's command-line parser reads it back:
// backslashes are literal except before a quote.
std::string quoteArgument(const std::string& argument) {
    // Backslashes alone need no quoting, so a plain path passes unchanged. An empty argument must
    // be quoted, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, the pending backslashes are doubled and one more escapes the quote
        // itself: one backslash and a quote become three backslashes and a quote.
        if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
        else quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // Trailing backslashes now stand before the closing quote, so they are doubled to keep it from
    // being read as escaped: `C:\my dir\` becomes `"C:\my dir\\"`.
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

// This process's environment with ZELKQUARNTRACE replaced (or removed), as
// a block for CreateProcess. Names compare without case, as Windows does.
std::vector<char> childEnvironment(const std::optional<std::string>& value) {
    // The "=" belongs to the compared prefix, so a variable whose name merely starts the same way
    // is kept.
    static const std::string kName = "ZELKQUARNTRACE=";
    std::vector<char> block;
    if (char* strings = GetEnvironmentStringsA()) {
        for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
            if (_strnicmp(entry, kName.c_str(), kName.size()) == 0) continue;
            block.insert(block.end(), entry, entry + std::strlen(entry) + 1);
        }
        FreeEnvironmentStringsA(strings);
    }
    if (value) {
        const std::string entry = kName + *value;
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back('\0');
    }
    // The block ends with an empty string after the last entry's own terminator. With no entries
    // at all, it still needs two zero bytes.
    if (block.empty()) block.push_back('\0');
    block.push_back('\0');
    return block;
}

// Duplicates the handle as inheritable and leaves the original's flag alone. The caller closes the
// copy; null means that there was no usable handle to pass on.
HANDLE inheritable(HANDLE handle) {
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

ChildResult runProgram(const std::string& program, const std::optional<std::string>& value,
                       const std::vector<std::string>& args, const std::string& cwd) {
    std::string commandLine = quoteArgument(program);
    for (const std::string& a : args) commandLine += " " + quoteArgument(a);
    std::vector<char> environment = childEnvironment(value);

    // Every inheritable handle goes to every child: create them and the child
    // under one lock, so that a child started on another thread cannot hold
    // this child's pipe open.
    static std::mutex creating;
    HANDLE readEnd = nullptr;
    PROCESS_INFORMATION process{};
    {
        std::lock_guard<std::mutex> lock(creating);
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return {-1, ""};
        // Both ends were created inheritable, but the child is to get only the write end.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
        HANDLE error = inheritable(GetStdHandle(STD_ERROR_HANDLE));
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input == INVALID_HANDLE_VALUE ? nullptr : input;
        startup.hStdOutput = writeEnd;
        startup.hStdError = error;
        std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
        mutableLine.push_back('\0');
        const BOOL started = CreateProcessA(program.c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
                                            0, environment.data(), cwd.empty() ? nullptr : cwd.c_str(),
                                            &startup, &process);
        // The child has its own copy by now. If this one stayed open, the reader would not see the
        // end of the pipe when the child exits.
        CloseHandle(writeEnd);
        if (startup.hStdInput != nullptr) CloseHandle(startup.hStdInput);
        if (error != nullptr) CloseHandle(error);
        if (!started) {
            CloseHandle(readEnd);
            ADD_FAILURE() << "cannot start " << program << " (error " << GetLastError() << ")";
            return {-1, ""};
        }
    }
    std::string raw;
    // Drains the pipe during the wait below: a child that fills it would block in its write and
    // run into the timeout.
    std::thread reader([&] {
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) raw.append(chunk, got);
    });
    int exitCode = -1;
    // After a timeout exitCode keeps its -1, whatever code TerminateProcess gives the child.
    if (WaitForSingleObject(process.hProcess, kChildTimeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) exitCode = static_cast<int>(code);
    } else {
        ADD_FAILURE() << program << " did not end; killed";
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    reader.join();  // the pipe ends with the child
    CloseHandle(readEnd);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    std::string output;
    output.reserve(raw.size());
    // Done on the complete output, so a CR LF pair split between two reads is still joined. A CR
    // without an LF behind it stays.
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        output += raw[i];
    }
    return {exitCode, output};
}
#else
constexpr unsigned kChildTimeoutSeconds = 120;

ChildStatus runProgramForStatus(const std::string& program, const std::optional<std::string>& value,
                                const std::vector<std::string>& args, const std::string& cwd,
                                void (*inChild)()) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        // The child leaves with _exit so that the stdio buffers copied by fork are not written a
        // second time. Code 126 tells a failed chdir from 127, a failed exec. As the directory
        // changes first, a relative program path is resolved against cwd.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (inChild != nullptr) inChild();
        // A deadline that outlives exec: a child that hangs is killed and
        // its test fails instead of stopping the suite.
        alarm(kChildTimeoutSeconds);
        // Changes the forked copy of the environment only; the test process keeps its own.
        if (value) setenv("ZELKQUARNTRACE", value->c_str(), 1);
        else unsetenv("ZELKQUARNTRACE");
        std::vector<char*> argv;
        std::string path = program;
        argv.push_back(path.data());
        // argv points into these strings, so they must stay in place until execv.
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // Without this the parent would itself hold the pipe open, and the read loop would not end
    // when the child does.
    close(pipeFds[1]);
    std::string output;
    char chunk[4096];
    // Reads to the end before waitpid: in the other order, a child with more output than the pipe
    // holds would block while the parent waits for it.
    ssize_t got;
    while ((got = read(pipeFds[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        ADD_FAILURE() << program << " did not end within " << kChildTimeoutSeconds << " s; killed";
    return {status, output};
}

ChildResult runProgram(const std::string& program, const std::optional<std::string>& value,
                       const std::vector<std::string>& args, const std::string& cwd) {
    const ChildStatus run = runProgramForStatus(program, value, args, cwd, nullptr);
    // -1 marks a run that never started, so it is sorted out before the wait macros decode it.
    if (run.status == -1) return {-1, ""};
    const int status = run.status;
    // Follows the shell's convention for signals: a child ended by SIGABRT (6) gives 134.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), run.output};
}
#endif

}  // namespace

}  // namespace zelktest

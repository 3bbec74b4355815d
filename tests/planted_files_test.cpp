// Files that are not what their names promise: links, FIFOs, devices and
// directories planted where the library writes, or given to the command
// where it reads. The library opens regular files only, never through a
// link, and never blocks on the way.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include "windows_headers.h"
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "test_support.h"

namespace {

using zelk::platform::FileMode;
using zelktest::TempDir;

// The name labels failures and becomes part of file names in one test. Writes marks the modes that
// may change an existing file, which decides whether a hard link is expected to open.
struct ModeCase {
    FileMode mode;
    const char* name;
    bool writes;
};

const ModeCase kModes[] = {
    {FileMode::ReadBinary, "ReadBinary", false},  {FileMode::WriteBinary, "WriteBinary", true},
    {FileMode::UpdateBinary, "UpdateBinary", true}, {FileMode::WriteText, "WriteText", true},
    {FileMode::AppendText, "AppendText", true},
};

// Not empty, so that a truncated, overwritten or extended victim compares unequal.
const std::string kVictimBytes = "the victim's own bytes\n";

// Opens through the platform layer and closes again; true when it opened.
bool opens(const std::string& path, FileMode mode, int* error = nullptr) {
    // Cleared first, so that the value handed back comes from this open and not from an earlier
    // call.
    errno = 0;
    FILE* file = zelk::platform::openFile(path.c_str(), mode);
    // Taken before fclose, which may set errno itself.
    if (error != nullptr) *error = errno;
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

TEST(RegularFileOpen, RegularFilesOpenInEveryMode) {
    TempDir dir;
    const std::string path = dir.file("plain");
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        // Written afresh for each mode, because the mode before it may have changed the contents.
        zelktest::writeFile(path, kVictimBytes);
        FILE* file = zelk::platform::openFile(path.c_str(), m.mode);
        ASSERT_NE(file, nullptr);
        // One byte tells the modes apart: it ends up alone after truncation, first after an update
        // in place, and last after an append.
        if (m.writes) std::fputs("x", file);
        std::fclose(file);
        const std::string after = zelktest::readFile(path);
        if (m.mode == FileMode::WriteBinary || m.mode == FileMode::WriteText) {
            EXPECT_EQ(after, "x");
        } else if (m.mode == FileMode::UpdateBinary) {
            // Only the first byte is replaced: "the victim's..." becomes "xhe victim's...", with
            // the length unchanged.
            EXPECT_EQ(after, "x" + kVictimBytes.substr(1));
        } else if (m.mode == FileMode::AppendText) {
            EXPECT_EQ(after, kVictimBytes + "x");
        } else {
            EXPECT_EQ(after, kVictimBytes);
        }
    }
}

TEST(RegularFileOpen, MissingFilesAreCreatedOnlyByWriteModes) {
    TempDir dir;
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        // A name for each mode, so that a file created by one is not found by the next.
        const std::string path = dir.file(std::string("new-") + m.name);
        int error = 0;
        // UpdateBinary writes but needs an existing file, so this condition differs from the
        // writes flag in kModes.
        const bool created = m.mode != FileMode::ReadBinary && m.mode != FileMode::UpdateBinary;
        EXPECT_EQ(opens(path, m.mode, &error), created);
        // Checked apart from the result of the open: a refused open must not leave an empty file
        // behind.
        EXPECT_EQ(zelktest::fileExists(path), created);
        if (!created) {
            EXPECT_EQ(error, ENOENT);
        }
    }
}

TEST(RegularFileOpen, DirectoryIsRefusedInEveryMode) {
    TempDir dir;
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE(opens(dir.path(), m.mode));
    }
}

TEST(RegularFileOpen, HandleOpensAndCloses) {
    TempDir dir;
    const std::string path = dir.file("handle");
    // The raw handle has no FILE around it, so it is given back through closeFileHandle instead of
    // fclose.
    const zelk::platform::FileHandle file = zelk::platform::openFileHandle(path.c_str(), FileMode::WriteBinary);
    ASSERT_NE(file, zelk::platform::kNoFile);
#ifndef _WIN32
    // Not inherited by the programs a traced process starts.
    EXPECT_NE(fcntl(static_cast<int>(file), F_GETFD) & FD_CLOEXEC, 0);
    // Blocking again once the file is known to be regular.
    EXPECT_EQ(fcntl(static_cast<int>(file), F_GETFL) & O_NONBLOCK, 0);
#endif
    zelk::platform::closeFileHandle(file);
    EXPECT_TRUE(zelktest::fileExists(path));
    // A null path is answered with kNoFile, the same value as a failed open.
    EXPECT_EQ(zelk::platform::openFileHandle(nullptr, FileMode::ReadBinary), zelk::platform::kNoFile);
}

#ifndef _WIN32

// ---- POSIX: links, FIFOs and devices -------------------------------------

enum class Plant { SymbolicLink, DanglingLink, Fifo, HardLink };

struct PlantCase {
    Plant plant;
    const char* name;
};

const PlantCase kPlants[] = {
    {Plant::SymbolicLink, "symbolic link"},
    {Plant::DanglingLink, "dangling link"},
    {Plant::Fifo, "FIFO"},
    {Plant::HardLink, "hard link"},
};

// A shared directory with a victim file outside it.
class Planted : public ::testing::Test {
protected:
    // Only the victim is created. The absent file stays missing, so its appearance would prove
    // that an open went through a dangling link and created the target.
    void SetUp() override { zelktest::writeFile(victim(), kVictimBytes); }
    std::string victim() const { return elsewhere_.file("victim"); }
    std::string absent() const { return elsewhere_.file("absent"); }

    // The path must not exist yet, since symlink, mkfifo and link all fail on a taken name. A
    // failed assertion here returns from this helper only; the calling test runs on.
    void plant(Plant what, const std::string& path) {
        switch (what) {
            case Plant::SymbolicLink: ASSERT_EQ(symlink(victim().c_str(), path.c_str()), 0); break;
            case Plant::DanglingLink: ASSERT_EQ(symlink(absent().c_str(), path.c_str()), 0); break;
            case Plant::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); break;
            // Hard links cannot cross file systems, so both temporary directories have to lie on
            // the same one.
            case Plant::HardLink: ASSERT_EQ(link(victim().c_str(), path.c_str()), 0); break;
        }
    }

    TempDir shared_;
    TempDir elsewhere_;
};

TEST_F(Planted, NothingButARegularFileOpensAndNothingOutsideChanges) {
    int n = 0;
    for (const PlantCase& p : kPlants) {
        for (const ModeCase& m : kModes) {
            SCOPED_TRACE(std::string(p.name) + ", " + m.name);
            // Numbered across both loops, kx0.trc to kx19.trc for four plants and five modes, so
            // each plant gets a free name.
            const std::string path = shared_.file("kx" + std::to_string(n++) + ".trc");
            plant(p.plant, path);
            int error = 0;
            // A hard link is the file itself: reading it is harmless, writing
            // it would write the victim.
            const bool expectOpen = p.plant == Plant::HardLink && !m.writes;
            EXPECT_EQ(opens(path, m.mode, &error), expectOpen);
            // The error for a FIFO is not compared. Without a reader, a non-blocking open for
            // writing fails with ENXIO by itself, while one for reading succeeds and has to be
            // refused by file type, so the code can depend on the mode.
            if (!expectOpen && p.plant != Plant::Fifo) {
                // ELOOP covers both symbolic links, whether or not the target exists; EMLINK tells
                // of a file that has more than one name.
                const int expected = p.plant == Plant::HardLink ? EMLINK : ELOOP;
                EXPECT_EQ(error, expected);
            }
            // Both outside files are checked after every open, so the trace above names the plant
            // and mode that did the damage.
            EXPECT_EQ(zelktest::readFile(victim()), kVictimBytes);
            EXPECT_FALSE(zelktest::fileExists(absent()));
        }
    }
}

TEST(RegularFileOpen, DevicesAreRefused) {
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        int error = 0;
        // The system itself would open this device in any of the modes, so the refusal and its
        // EINVAL come from the platform layer.
        EXPECT_FALSE(opens("/dev/null", m.mode, &error));
        EXPECT_EQ(error, EINVAL);
    }
}

TEST(RegularFileOpen, LinksInTheDirectoryPartAreFollowed) {
    // Only the file's own name is checked: the directory is the user's choice.
    TempDir real;
    TempDir links;
    const std::string alias = links.file("alias");
    ASSERT_EQ(symlink(real.path().c_str(), alias.c_str()), 0);
    EXPECT_TRUE(opens(alias + "/kx1.trc", FileMode::WriteBinary));
    // Looked up through the real directory, which shows that the file was created behind the
    // alias.
    EXPECT_TRUE(zelktest::fileExists(real.file("kx1.trc")));
}

// A traced process whose file names were all planted in its output
// directory: it records through several buffer changes and ends, without
// writing through the plants, and in time.
struct TracedCase {
    const char* plant;  // the child's word for it
    bool asNobody;      // record as a user who does not own the directory
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TracedCase. It makes a failing case print as "link as nobody" instead of raw bytes.
void PrintTo(const TracedCase& c, std::ostream* os) { *os << c.plant << (c.asNobody ? " as nobody" : ""); }

class PlantedOutput : public ::testing::TestWithParam<TracedCase> {};

TEST_P(PlantedOutput, ProcessRecordsAndEndsWithoutWritingThroughThem) {
    const TracedCase& c = GetParam();
    // Switching to another user takes root, so an ordinary run covers just the two owner cases.
    if (c.asNobody && geteuid() != 0) GTEST_SKIP() << "needs root to record as 'nobody'";
    TempDir shared;
    TempDir elsewhere;
    const std::string victim = elsewhere.file("victim");
    zelktest::writeFile(victim, kVictimBytes);
    // As /tmp is: anyone may create files, only their owner remove them.
    ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
    ASSERT_EQ(chmod(victim.c_str(), 0666), 0);  // writable by the traced user

    // Nothing is planted here: the child is told the kind of plant and the victim's path, and a
    // fourth word when it is to change user.
    std::vector<std::string> args = {"planted", c.plant, victim};
    if (c.asNobody) args.push_back("nobody");
    const zelktest::ChildResult child =
        zelktest::runChild("PTH=" + shared.path() + ",AFT,AFS,BUF=4096", args);
    EXPECT_EQ(child.exitCode, 0) << child.output;
    // Compared whole, so an extra message from the child fails the test as well.
    EXPECT_EQ(child.output, "recorded traceOn=1\n");
    EXPECT_EQ(zelktest::readFile(victim), kVictimBytes);
    for (const std::string& name : zelktest::listFiles(shared.path())) {
        // With stat, a link would be reported as the regular victim behind it; lstat describes the
        // plant itself.
        struct stat info {};
        ASSERT_EQ(lstat(shared.file(name).c_str(), &info), 0);
        SCOPED_TRACE(name);
        // Planted names keep their plants; the buffers past them are written.
        if (S_ISREG(info.st_mode)) {
            // An empty regular file would mean that a name was taken but nothing was recorded in
            // it.
            EXPECT_GT(info.st_size, 0);
        } else {
            EXPECT_TRUE(S_ISLNK(info.st_mode) || S_ISFIFO(info.st_mode));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedOutput,
                         ::testing::Values(TracedCase{"link", false}, TracedCase{"fifo", false},
                                           TracedCase{"link", true}, TracedCase{"fifo", true}),
                         [](const ::testing::TestParamInfo<TracedCase>& param) {
                             // Gives names such as linkAsOwner and fifoAsNobody. They must be
                             // unique and hold only letters, digits and underscores, which rules
                             // out the text from PrintTo.
                             return std::string(param.param.plant) + (param.param.asNobody ? "AsNobody" : "AsOwner");
                         });

// ---- Regular files another user left ------------------------------------------

// An existing file that the process does not own is never written: whatever
// it wrote there, that user could read. Reading it is harmless.
TEST(ForeignFile, IsReadButNeverWrittenInAnyMode) {
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to leave files as 'nobody'";
    TempDir shared;
    ASSERT_EQ(chmod(shared.path().c_str(), 0777), 0);  // anyone may create files here
    int n = 0;
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        const std::string path = shared.file("kx" + std::to_string(n++) + ".log");
        zelktest::writeFile(path, kVictimBytes);
        ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        int error = 0;
        EXPECT_EQ(opens(path, m.mode, &error), !m.writes);
        if (m.writes) {
            EXPECT_EQ(error, EPERM);
            EXPECT_STREQ(zelk::platform::openErrorText(error), "it belongs to another user, so it is not written");
        }
        EXPECT_EQ(zelktest::readFile(path), kVictimBytes);
    }
}

TEST(ForeignFile, AFileTheProcessMakesIsItsOwn) {
    TempDir dir;
    const std::string path = dir.file("kx1.0");
    FILE* file = zelk::platform::openFile(path.c_str(), FileMode::WriteBinary);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        EXPECT_TRUE(opens(path, m.mode));
    }
}

// A traced process under umask 077 whose trace, buffer, dump and log names
// were taken by empty files of "nobody": it records and ends, and not one
// byte reaches them.
TEST(ForeignFile, TheTracedProcessWritesNoneOfThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to leave files as 'nobody'";
    TempDir shared;
    ASSERT_EQ(chmod(shared.path().c_str(), 0777), 0);
    const zelktest::ChildResult child =
        zelktest::runChild("PTH=" + shared.path() + ",AFT,AFS,BUF=4096", {"foreign"});
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(child.output, "recorded traceOn=1\n");
    int foreign = 0;
    for (const std::string& name : zelktest::listFiles(shared.path())) {
        struct stat info {};
        ASSERT_EQ(lstat(shared.file(name).c_str(), &info), 0);
        if (info.st_uid == geteuid()) continue;
        SCOPED_TRACE(name);
        ++foreign;
        EXPECT_EQ(info.st_size, 0) << "written into";
    }
    EXPECT_EQ(foreign, 5);
}

// ---- The command on FIFOs and devices ---------------------------------------

struct ToolRun {
    // The exit code, or -1 when the shell did not end normally.
    int status;
    std::string err;
};

// Runs the command under a deadline: a hang ends it with status 137.
ToolRun runTool(const std::vector<std::string>& args, const TempDir& scratch) {
    // Both names are fixed, so runs sharing a scratch directory must follow one another. They are
    // removed at the end, after the error text has been read.
    const std::string out = scratch.file("stdout.txt");
    const std::string err = scratch.file("stderr.txt");
    std::string command = std::string("timeout -s KILL 120 \"") + ZELK_CLI_PATH + "\"";
    // The quotes keep paths with spaces together, but the shell still interprets quotes, dollar
    // signs and backquotes inside them, so arguments must not contain these.
    for (const std::string& arg : args) command += " \"" + arg + "\"";
    // Standard input is empty, so the command cannot sit waiting for a terminal.
    command += " >\"" + out + "\" 2>\"" + err + "\" </dev/null";
    const int raw = std::system(command.c_str());
    ToolRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, zelktest::readFile(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
}

const std::vector<std::vector<std::string>> kReadingCommands = {
    {"format"}, {"export"}, {"export", "--svg"}, {"summary"}};

TEST(PlantedInput, CommandsRefuseAFifoOrDeviceAsTheTrace) {
    TempDir dir;
    const std::string fifo = dir.file("kx1.trc");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    // Each would hang a careless reader in its own way: a FIFO without a writer blocks the open,
    // and /dev/zero has no end.
    for (const std::string& trace : {fifo, std::string("/dev/zero")}) {
        // Copied, because the trace path is appended to the arguments.
        for (std::vector<std::string> args : kReadingCommands) {
            args.push_back(trace);
            // With the path appended, {"export", "--svg", trace} has three parts and shows its
            // option; {"format", trace} has two, and its second is the path already shown.
            SCOPED_TRACE(args[0] + (args.size() > 2 ? " " + args[1] : "") + " " + trace);
            const ToolRun run = runTool(args, dir);
            // Status 1 stands for a trace file that cannot be used at all; a bad buffer file gives
            // 3 in the next test.
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(run.err.find(trace), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("it is not a regular file"), std::string::npos) << run.err;
        }
    }
}

TEST(PlantedInput, CommandsReportAFifoWhereABufferFileShouldBe) {
    TempDir dir;
    {
        // The block ends the fixture's life before the files it produced are tampered with.
        zelktest::ProcessTraceFixture fixture;
        zelktest::startBinaryTrace(fixture.trace(), dir.path(), 4096);
        int id = 0;
        for (int i = 0; i < 200; ++i) {
            // The id returned by one call goes into its exit and then into the next entry.
            id = traceEntryAPI(id, "planted", 1, 1, "planted.cpp", 1);
            traceExitAPI(id, 0, 2);
        }
        fixture.trace().endTrace();
    }
    const std::string buffer = zelktest::bufferFileName(dir.path(), 1);
    ASSERT_TRUE(zelktest::fileExists(buffer));
    // The real buffer has to go first, as mkfifo does not replace an existing file.
    ASSERT_EQ(std::remove(buffer.c_str()), 0);
    ASSERT_EQ(mkfifo(buffer.c_str(), 0666), 0);
    for (std::vector<std::string> args : kReadingCommands) {
        args.push_back(zelktest::traceFileName(dir.path()));
        SCOPED_TRACE(args[0] + (args.size() > 2 ? " " + args[1] : ""));
        const ToolRun run = runTool(args, dir);
        // The trace file itself is intact here, so the status differs from the 1 of a refused
        // trace, and the message must name the buffer, not the trace.
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_NE(run.err.find(buffer), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("it is not a regular file"), std::string::npos) << run.err;
    }
}

#else

// ---- Windows: devices, pipes and reparse points -------------------------------

TEST(RegularFileOpen, DevicesAreRefused) {
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE(opens("NUL", m.mode));
    }
}

TEST(RegularFileOpen, NamedPipeIsRefusedWithoutWaiting) {
    // The process id keeps test runs at the same time from sharing a pipe.
    const std::string name = "\\\\.\\pipe\\zelk-planted-" + std::to_string(GetCurrentProcessId());
    // The server end must exist during the loop. Without it the opens would fail for a missing
    // name and prove nothing about pipes.
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
                                     4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE(opens(name, m.mode));
    }
    CloseHandle(server);
}

TEST(RegularFileOpen, SymbolicLinkIsRefusedAndItsTargetKept) {
    TempDir dir;
    const std::string victim = dir.file("victim");
    zelktest::writeFile(victim, kVictimBytes);
    int n = 0;
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        // A new name for each mode, since a link cannot be created over an existing one.
        const std::string link = dir.file("kx" + std::to_string(n++) + ".trc");
        // Creating links may need a privilege the user lacks. The skip leaves the whole test, not
        // just this mode.
        if (!CreateSymbolicLinkA(link.c_str(), victim.c_str(), 0))
            GTEST_SKIP() << "symbolic links cannot be made here (error " << GetLastError() << ")";
        // Wine makes links that neither show as reparse points nor lead to
        // their target: nothing to test there.
        const DWORD attributes = GetFileAttributesA(link.c_str());
        // The attributes are those of the link itself, while the read goes through it. Both must
        // hold, or a refusal below would not show that a working link was recognised.
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
            zelktest::readFile(link) != kVictimBytes)
            GTEST_SKIP() << "symbolic links made here are not followed as links";
        EXPECT_FALSE(opens(link, m.mode));
        EXPECT_EQ(zelktest::readFile(victim), kVictimBytes);
    }
}

#endif

}  // namespace

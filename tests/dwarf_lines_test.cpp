// The DWARF line-table parser (src/functions/dwarf_lines.cpp): a table gcc
// wrote, units of each version and form made by hand, and damaged input,
// which must give fewer rows and never a read outside the bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "functions/dwarf_lines.h"

namespace {

using zelk::functions::ByteSpan;
using zelk::functions::LineTable;
using Bytes = std::vector<unsigned char>;

ByteSpan spanOf(const Bytes& bytes) { return ByteSpan{bytes.data(), bytes.size()}; }

// gcc 12 -g -O0 -shared on x86-64, of /tmp/d1/tiny.c:
//   1 int first(int x) { return x + 1; }
//   2
//   3 static int second(int x)
//   4 {
//   5     return first(x) * 2;
//   6 }
//   7
//   8 int third(int x) { return second(x) - 3; }
// first at 0x1020, second at 0x102f, third at 0x1048, the sequence's end
// at 0x1062. DWARF 5, its paths in .debug_line_str.
const Bytes kGccLines = {
    0x63, 0x00, 0x00, 0x00, 0x05, 0x00, 0x08, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0xfb,
    0x0e, 0x0d, 0x00, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x01,
    0x1f, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x1f, 0x02, 0x0f, 0x02, 0x08, 0x00, 0x00, 0x00,
    0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x09, 0x02, 0x20, 0x10, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x05, 0x1d, 0x74, 0x05, 0x22, 0x66, 0x05, 0x01, 0x31, 0x05, 0x0c, 0xad,
    0x05, 0x15, 0x9e, 0x05, 0x01, 0x2f, 0x05, 0x12, 0x30, 0x05, 0x1b, 0xac, 0x05, 0x25, 0x9e, 0x05,
    0x2a, 0x3c, 0x02, 0x02, 0x00, 0x01, 0x01,
};
const Bytes kGccLineStrings = {
    0x2f, 0x74, 0x6d, 0x70, 0x2f, 0x64, 0x31, 0x00, 0x74, 0x69, 0x6e, 0x79, 0x2e, 0x63, 0x00,
};

struct Lookup {
    uint64_t address;
    const char* file;  // null: no row holds the address
    int32_t line;
};

void expectLookups(const LineTable& table, const std::vector<Lookup>& lookups) {
    for (const Lookup& l : lookups) {
        SCOPED_TRACE("address 0x" + std::to_string(l.address));
        std::string file = "untouched";
        int32_t line = -1;
        const bool found = table.find(l.address, &file, &line);
        if (l.file == nullptr) {
            EXPECT_FALSE(found) << file << ":" << line;
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(file, l.file);
        EXPECT_EQ(line, l.line);
    }
}

TEST(DwarfLines, GccTableGivesEachFunctionsLine) {
    const LineTable table = LineTable::parse(spanOf(kGccLines), spanOf(kGccLineStrings), ByteSpan{});
    expectLookups(table, {
                             {0x101f, nullptr, 0},  // before the sequence
                             {0x1020, "/tmp/d1/tiny.c", 1},
                             {0x102e, "/tmp/d1/tiny.c", 1},
                             {0x102f, "/tmp/d1/tiny.c", 4},  // the row gcc gives second's entry: its brace
                             {0x103a, "/tmp/d1/tiny.c", 5},
                             {0x1048, "/tmp/d1/tiny.c", 8},
                             {0x1061, "/tmp/d1/tiny.c", 8},
                             {0x1062, nullptr, 0},  // the sequence's end
                         });
}

// Without its .debug_line_str the unit's files cannot be named: no rows.
TEST(DwarfLines, LineStringsOutsideTheirSectionNameNothing) {
    const Bytes cut(kGccLineStrings.begin(), kGccLineStrings.begin() + 10);  // "tiny.c" unended
    for (const Bytes& strings : {Bytes{}, cut}) {
        const LineTable table = LineTable::parse(spanOf(kGccLines), spanOf(strings), ByteSpan{});
        std::string file;
        int32_t line = 0;
        EXPECT_FALSE(table.find(0x1020, &file, &line)) << file;
    }
}

// ---- Units made by hand -----------------------------------------------------

void put(Bytes* out, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}
void putUleb(Bytes* out, uint64_t value) {
    do {
        unsigned char byte = value & 0x7f;
        value >>= 7;
        out->push_back(byte | (value != 0 ? 0x80 : 0));
    } while (value != 0);
}
void putSleb(Bytes* out, int64_t value) {
    for (;;) {
        const unsigned char byte = value & 0x7f;
        value >>= 7;
        const bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
        out->push_back(byte | (done ? 0 : 0x80));
        if (done) return;
    }
}
void putString(Bytes* out, const std::string& text) {
    out->insert(out->end(), text.begin(), text.end());
    out->push_back(0);
}

constexpr int kLineBase = -5;
constexpr int kLineRange = 14;
constexpr int kOpcodeBase = 13;

// A unit: its header's fixed fields for version, then the directory and file
// tables (already encoded), then the program.
Bytes unit(unsigned version, bool offset64, const Bytes& tables, const Bytes& program) {
    const size_t offsetSize = offset64 ? 8 : 4;
    Bytes header;
    put(&header, 1, 1);  // minimum instruction length
    if (version >= 4) put(&header, 1, 1);
    put(&header, 1, 1);  // default_is_stmt
    put(&header, static_cast<uint8_t>(kLineBase), 1);
    put(&header, kLineRange, 1);
    put(&header, kOpcodeBase, 1);
    for (uint8_t operands : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) put(&header, operands, 1);
    header.insert(header.end(), tables.begin(), tables.end());
    Bytes body;
    put(&body, version, 2);
    if (version >= 5) {
        put(&body, 4, 1);  // address size
        put(&body, 0, 1);  // segment selector size
    }
    put(&body, header.size(), offsetSize);
    body.insert(body.end(), header.begin(), header.end());
    body.insert(body.end(), program.begin(), program.end());
    Bytes out;
    if (offset64) put(&out, 0xffffffff, 4);
    put(&out, body.size(), offsetSize);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A program: set_address, then the steps, then end_sequence.
struct Program {
    Bytes bytes;
    explicit Program(uint32_t address) {
        bytes = {0x00, 0x05, 0x02};
        put(&bytes, address, 4);
    }
    Program& file(uint64_t index) { return op(4), uleb(index); }
    Program& advanceLine(int64_t delta) { return op(3), sleb(delta); }
    Program& advancePc(uint64_t delta) { return op(2), uleb(delta); }
    Program& fixedAdvancePc(uint16_t delta) { return op(9), raw(delta, 2); }
    Program& constAddPc() { return op(8); }  // (255 - 13) / 14 = 17
    Program& column(uint64_t column) { return op(5), uleb(column); }
    Program& copy() { return op(1); }
    Program& special(int addressDelta, int lineDelta) {
        return op(static_cast<uint8_t>(kOpcodeBase + (lineDelta - kLineBase) + kLineRange * addressDelta));
    }
    Program& defineFile(const std::string& name, uint64_t directory) {
        Bytes operation = {0x03};
        putString(&operation, name);
        putUleb(&operation, directory);
        putUleb(&operation, 0);
        putUleb(&operation, 0);
        op(0), uleb(operation.size());
        bytes.insert(bytes.end(), operation.begin(), operation.end());
        return *this;
    }
    Program& endSequence() {
        bytes.insert(bytes.end(), {0x00, 0x01, 0x01});
        return *this;
    }
    Program& op(uint8_t code) { return raw(code, 1); }
    Program& raw(uint64_t value, size_t size) {
        put(&bytes, value, size);
        return *this;
    }
    Program& uleb(uint64_t value) {
        putUleb(&bytes, value);
        return *this;
    }
    Program& sleb(int64_t value) {
        putSleb(&bytes, value);
        return *this;
    }
};

// DWARF 2 to 4: include directories, then files counted from 1, each with
// its directory (0: the compilation's, which the table does not name).
Bytes oldTables() {
    Bytes t;
    putString(&t, "/src/lib");
    putString(&t, "include");
    putString(&t, "");
    for (const auto& [name, directory] : {std::pair<const char*, int>{"main.c", 0}, {"util.c", 1}, {"defs.h", 2}}) {
        putString(&t, name);
        putUleb(&t, directory);
        putUleb(&t, 0);
        putUleb(&t, 0);
    }
    putString(&t, "");
    return t;
}

// The rows of every hand-made unit: files 1, 2, 3 of oldTables (DWARF 5
// counts from 0, so its tables put a first file before them).
Bytes steps(unsigned firstFile) {
    return Program(0x401000)
        .file(firstFile)
        .advanceLine(9)
        .copy()  // 0x401000 line 10
        .column(4)
        .special(3, 2)  // 0x401003 line 12
        .file(firstFile + 1)
        .advancePc(0x20)
        .advanceLine(-2)
        .copy()  // 0x401023 line 10 of the second file
        .constAddPc()
        .special(0, 5)  // 0x401034 line 15
        .file(firstFile + 2)
        .fixedAdvancePc(0x100)
        .special(1, -3)  // 0x401135 line 12 of the third file
        .advancePc(5)
        .endSequence()  // 0x40113a
        .bytes;
}

const std::vector<Lookup> kHandMadeLookups = {
    {0x400fff, nullptr, 0},
    {0x401000, "main.c", 10},
    {0x401002, "main.c", 10},
    {0x401003, "main.c", 12},
    {0x401023, "/src/lib/util.c", 10},
    {0x401034, "/src/lib/util.c", 15},
    {0x401134, "/src/lib/util.c", 15},
    {0x401135, "include/defs.h", 12},
    {0x401139, "include/defs.h", 12},
    {0x40113a, nullptr, 0},
};

// DWARF 5 tables: directories and files with the entry formats given.
Bytes newTables(unsigned pathForm, unsigned indexForm, Bytes* lineStrings, Bytes* strings) {
    Bytes t;
    auto path = [&](const std::string& text) {
        if (pathForm == 0x08) {
            putString(&t, text);
        } else {
            Bytes* pool = pathForm == 0x1f ? lineStrings : strings;
            put(&t, pool->size(), 4);
            putString(pool, text);
        }
    };
    auto index = [&](uint64_t value) {
        if (indexForm == 0x0f) putUleb(&t, value);
        else put(&t, value, indexForm == 0x0b ? 1 : indexForm == 0x05 ? 2 : indexForm == 0x06 ? 4 : 8);
    };
    put(&t, 1, 1);  // directory format: the path
    putUleb(&t, 1);
    putUleb(&t, pathForm);
    putUleb(&t, 3);
    path("/build");  // the compilation's own
    path("/src/lib");
    path("include");  // relative: under the compilation's
    put(&t, 4, 1);  // file format: path, directory, an MD5, a vendor block
    putUleb(&t, 1);
    putUleb(&t, pathForm);
    putUleb(&t, 2);
    putUleb(&t, indexForm);
    putUleb(&t, 5);
    putUleb(&t, 0x1e);
    putUleb(&t, 0x2001);
    putUleb(&t, 0x09);
    putUleb(&t, 4);
    for (const auto& [name, directory] :
         {std::pair<const char*, int>{"main.c", 0}, {"main.c", 0}, {"util.c", 1}, {"defs.h", 2}}) {
        path(name);
        index(directory);
        t.insert(t.end(), 16, 0xab);
        putUleb(&t, 3);
        t.insert(t.end(), {1, 2, 3});
    }
    return t;
}

TEST(DwarfLines, OlderVersionsJoinIncludeDirectories) {
    for (unsigned version : {2u, 3u, 4u}) {
        for (bool offset64 : {false, true}) {
            SCOPED_TRACE("version " + std::to_string(version) + (offset64 ? ", 64-bit" : ""));
            const Bytes lines = unit(version, offset64, oldTables(), steps(1));
            expectLookups(LineTable::parse(spanOf(lines), ByteSpan{}, ByteSpan{}), kHandMadeLookups);
        }
    }
}

TEST(DwarfLines, Version5EntryFormats) {
    struct Case {
        unsigned pathForm;
        unsigned indexForm;
    };
    for (const Case& c : {Case{0x08, 0x0f}, Case{0x1f, 0x0b}, Case{0x0e, 0x05}, Case{0x1f, 0x06}, Case{0x08, 0x07}}) {
        SCOPED_TRACE("forms " + std::to_string(c.pathForm) + ", " + std::to_string(c.indexForm));
        Bytes lineStrings, strings;
        const Bytes lines = unit(5, false, newTables(c.pathForm, c.indexForm, &lineStrings, &strings), steps(1));
        // Here directory 0 is named: the first file is under it, and so is
        // the relative "include".
        std::vector<Lookup> lookups = kHandMadeLookups;
        for (Lookup& l : lookups) {
            if (l.file != nullptr && std::strcmp(l.file, "main.c") == 0) l.file = "/build/main.c";
            if (l.file != nullptr && std::strcmp(l.file, "include/defs.h") == 0) l.file = "/build/include/defs.h";
        }
        expectLookups(LineTable::parse(spanOf(lines), spanOf(lineStrings), spanOf(strings)), lookups);
    }
}

// Two units one after the other, a sequence each; a file DW_LNE_define_file
// adds; and a row whose file the unit does not have, which names nothing.
TEST(DwarfLines, UnitsInTurnAndDefinedFiles) {
    Bytes lines = unit(4, false, oldTables(), steps(1));
    const Bytes second = unit(3, false, oldTables(),
                              Program(0x500000).defineFile("extra.c", 1).file(4).copy()
                                  .special(4, 1).file(9).special(4, 1).advancePc(1).endSequence().bytes);
    lines.insert(lines.end(), second.begin(), second.end());
    const LineTable table = LineTable::parse(spanOf(lines), ByteSpan{}, ByteSpan{});
    std::vector<Lookup> lookups = kHandMadeLookups;
    lookups.insert(lookups.end(), {{0x500000, "/src/lib/extra.c", 1},
                                   {0x500007, "/src/lib/extra.c", 2},
                                   {0x500008, nullptr, 0},
                                   {0x500009, nullptr, 0}});
    expectLookups(table, lookups);
}

// ---- Damaged input ------------------------------------------------------------

// Every prefix of a unit, and the unit with its length cut to match: only
// whole sequences reach the table, and nothing is read past the bytes (the
// copy ends where the prefix does, for the sanitizers to see).
TEST(DwarfLines, TruncatedInputGivesNoPartialSequence) {
    for (size_t size = 0; size < kGccLines.size(); ++size) {
        SCOPED_TRACE("first " + std::to_string(size) + " bytes");
        const Bytes prefix(kGccLines.begin(), kGccLines.begin() + size);
        EXPECT_EQ(LineTable::parse(spanOf(prefix), spanOf(kGccLineStrings), ByteSpan{}).rowCount(), 0u);
        if (size < 4) continue;
        Bytes relabelled = prefix;
        const uint32_t length = static_cast<uint32_t>(size - 4);
        std::memcpy(relabelled.data(), &length, 4);
        EXPECT_EQ(LineTable::parse(spanOf(relabelled), spanOf(kGccLineStrings), ByteSpan{}).rowCount(), 0u);
    }
    EXPECT_GT(LineTable::parse(spanOf(kGccLines), spanOf(kGccLineStrings), ByteSpan{}).rowCount(), 0u);
}

// Garbage in place of each byte, then whole random sections: parsing ends,
// and whatever a lookup gives is a row's.
TEST(DwarfLines, GarbageNeverReadsOutsideTheBytes) {
    std::mt19937 random(12345);
    auto check = [](const Bytes& lines, const Bytes& strings) {
        const LineTable table = LineTable::parse(spanOf(lines), spanOf(strings), spanOf(strings));
        std::string file;
        int32_t line = 0;
        for (uint64_t address : {uint64_t{0}, uint64_t{0x1020}, uint64_t{0x1040}, ~uint64_t{0}})
            if (table.find(address, &file, &line)) {
                EXPECT_GT(line, 0);
            }
    };
    for (size_t at = 0; at < kGccLines.size(); ++at) {
        for (unsigned value : {0x00u, 0x01u, 0x7fu, 0x80u, 0xffu, static_cast<unsigned>(random() & 0xff)}) {
            Bytes damaged = kGccLines;
            damaged[at] = static_cast<unsigned char>(value);
            check(damaged, kGccLineStrings);
        }
    }
    for (int round = 0; round < 2000; ++round) {
        Bytes lines(random() % 200), strings(random() % 16);
        for (auto& byte : lines) byte = static_cast<unsigned char>(random());
        for (auto& byte : strings) byte = static_cast<unsigned char>(random());
        // Often a plausible header, so that the program is reached.
        if (round % 2 == 0 && lines.size() > 20) std::copy(kGccLines.begin(), kGccLines.begin() + 20, lines.begin());
        check(lines, strings);
    }
}

}  // namespace

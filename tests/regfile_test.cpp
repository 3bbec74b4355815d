// The registry export file reader: the .reg grammar, its encodings, later
// lines overriding earlier ones, capacities, and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/regfile.h"
#include "test_support.h"

// The reader is the registry of platforms without one; Windows has the real thing.
#ifndef _WIN32
namespace {

using zelk::platform::readRegistryFileValue;

// The key path carries no root. The cases expect a match under HKEY_LOCAL_MACHINE and none under
// HKEY_CURRENT_USER.
constexpr char kKey[] = "SOFTWARE\\Ostrel\\ZELK\\GLOBAL_PROFILE";
// The same key as kKey, but as a file spells it: with root, brackets and line end. The two must
// change together, or the cases that expect a value find none.
constexpr char kSection[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\ZELK\\GLOBAL_PROFILE]\r\n";
// Buffers start filled with this byte so that a write shows. It must differ from zero, which a
// failed look-up may leave behind, and from the bytes the cases expect.
constexpr unsigned char kFill = 0xAA;

// The header does more than open the file: under 5.00 the bytes of hex(1), hex(2) and hex(7) are
// UTF-16LE and come back as UTF-8.
std::string v5(const std::string& body) {
    return "Windows Registry Editor Version 5.00\r\n\r\n" + body;
}
// Under this header the same hex types hold narrow text, so hex(2):43,3a,00 comes back as those
// three bytes unconverted.
std::string v4(const std::string& body) { return "REGEDIT4\r\n\r\n" + body; }

// ASCII text, or UTF-8 for the one non-ASCII character used here, as UTF-16LE
// with a byte-order mark, as the registry editor saves a 5.00 file.
std::string utf16File(const std::string& text) {
    std::string out = "\xFF\xFE";
    for (size_t i = 0; i < text.size(); ++i) {
        // Without the cast a signed char would hold 0xC3 as a negative number and the comparison
        // below would never match.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xC3 && i + 1 < text.size()) {  // two-byte UTF-8 of U+00C0..U+00FF
            // The increment consumes the second byte, so it isn't written again as a character.
            // For C3 A9: 0xA9 & 0x3F is 0x29, and 0xC0 | 0x29 is 0xE9, the code of é.
            c = static_cast<unsigned char>(0xC0 | (static_cast<unsigned char>(text[++i]) & 0x3F));
        }
        // Low byte first, then a zero high byte. This is right only while each character is below
        // U+0100; text beyond that needs a real conversion here.
        out += static_cast<char>(c);
        out += '\0';
    }
    return out;
}

// One row of the table. The members with defaults come last so that a row can stop after the
// bytes; a row that sets the capacity must also spell out the value name before it.
struct Case {
    const char* name;
    // The whole file as raw bytes, header included; zeros inside it count.
    std::string file;
    // False covers more than an absent value: a damaged or deleted one, and one that doesn't fit
    // the capacity.
    bool found;
    // For a quoted string this includes the terminating zero the reader adds. Raw hex gets none,
    // so hex:43,3a,5C is exactly three bytes. Not looked at when found is false.
    std::string bytes;  // the value's bytes when found
    // An empty name asks for the key's default value, written in the file as @ or as "".
    const char* valueName = "ZELKPATH";
    // What the reader is told, in bytes. The test's buffer is larger, so that a write beyond this
    // shows.
    uint32_t capacity = 1024;
    const char* key = kKey;
};

// The length is explicit because the expected bytes hold zeros, where the plain constructor would
// stop. It counts the written \0 too: C:\Zelk is 7 characters, so 8.
std::string s(const char* text, size_t length) { return std::string(text, length); }

// Expected lengths are those after conversion. In the hex(2) surrogate row, 3d,d8,00,de is the
// pair D83D DE00, four bytes in UTF-8; with "C:", two bytes for é and the zero that makes 9. A
// lone surrogate becomes EF BF BD and an odd last byte is dropped. Capacity is held against the
// converted size as well: e9,00,00,00 turns into C3 A9 00, three bytes, which don't fit in 2.
std::vector<Case> cases() {
    // A std::string, so that + joins it to the literals in the rows.
    const std::string sec = kSection;
    // An array rather than a pointer, so that sizeof counts past the embedded zeros; the row
    // subtracts 1 for the literal's own terminator. The first line has a zero in its name and must
    // not hide the second, whose value keeps its inner zero.
    static const char kNulLines[] = "\"ZE\0\"=\"x\"\r\n\"ZELKPATH\"=\"a\0b\"\r\n";
    // Where a value occurs twice, the rows tell two situations apart. A later damaged line leaves
    // the earlier value in force, but a later valid one replaces it even if it is too long: with
    // capacity 4, "ok" would fit in 3 bytes, yet "far too long" needs 13 and the look-up fails
    // instead of falling back.
    return {
        // Strings: escapes, UTF-8 bytes and a terminating zero.
        {"string", v5(sec + "\"ZELKPATH\"=\"C:\\\\Zelk\"\r\n"), true, s("C:\\Zelk\0", 8)},
        {"quote_and_backslash_escapes", v5(sec + R"("ZELKPATH"="a\"b\\c")" "\r\n"), true,
         s("a\"b\\c\0", 6)},
        {"escaped_value_name", v5(sec + R"("we\"ird\\"="x")" "\n"), true, s("x\0", 2), "we\"ird\\"},
        {"unknown_escape_is_damaged", v5(sec + R"("ZELKPATH"="a\nb")" "\n"), false, ""},
        {"default_value_at", v5(sec + "@=\"copy\"\r\n"), true, s("copy\0", 5), ""},
        {"default_value_empty_name", v5(sec + "\"\"=\"copy\"\r\n"), true, s("copy\0", 5), ""},
        {"empty_string", v5(sec + "\"ZELKPATH\"=\"\"\r\n"), true, s("\0", 1)},
        {"blanks_around_equals", v5(sec + "  \"ZELKPATH\" =\t\"x\"  \r\n"), true, s("x\0", 2)},
        {"text_after_string_is_damaged", v5(sec + "\"ZELKPATH\"=\"x\" y\r\n"), false, ""},

        // Names.
        {"names_ignore_case",
         v5("[hkey_local_machine\\software\\OSTREL\\zelk\\Global_Profile]\r\n\"zelkPATH\"=\"x\"\r\n"),
         true, s("x\0", 2)},
        {"longer_key_is_another_key",
         v5("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\ZELK\\GLOBAL_PROFILE2]\r\n\"ZELKPATH\"=\"x\"\r\n"),
         false, ""},
        {"parent_key_is_another_key",
         v5("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\ZELK]\r\n\"ZELKPATH\"=\"x\"\r\n"), false, ""},
        {"other_root_is_another_key",
         v5("[HKEY_CURRENT_USER\\SOFTWARE\\Ostrel\\ZELK\\GLOBAL_PROFILE]\r\n\"ZELKPATH\"=\"x\"\r\n"),
         false, ""},
        {"value_before_any_key", v5("\"ZELKPATH\"=\"x\"\r\n"), false, ""},
        {"key_name_holding_bracket",
         v5("[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]B]\r\n\"v\"=\"x\"\r\n"), true, s("x\0", 2), "v", 1024,
         "SOFTWARE\\A]B"},

        // Numbers and bytes.
        {"dword_little_endian", v5(sec + "\"ZELKPATH\"=dword:0000000a\r\n"), true,
         s("\x0a\0\0\0", 4)},
        {"dword_short_and_upper_case", v5(sec + "\"ZELKPATH\"=DWORD:4A\r\n"), true, s("\x4a\0\0\0", 4)},
        {"dword_nine_digits_is_damaged", v5(sec + "\"ZELKPATH\"=dword:000000001\r\n"), false, ""},
        {"hex_raw_bytes_without_zero", v5(sec + "\"ZELKPATH\"=hex:43,3a,5C\r\n"), true, "C:\\"},
        {"hex_empty", v5(sec + "\"ZELKPATH\"=hex:\r\n"), true, ""},
        {"hex_continued_lines",
         v5(sec + "\"ZELKPATH\"=hex:41,42,\\\r\n  43,44,\\\r\n  45\r\n\"next\"=\"y\"\r\n"), true,
         "ABCDE"},
        {"hex_continued_then_key_line",
         v5("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"x\"=hex:41,\\\r\n" + sec +
            "\"ZELKPATH\"=\"z\"\r\n"),
         true, s("z\0", 2)},
        {"hex_three_digits_is_damaged", v5(sec + "\"ZELKPATH\"=hex:414\r\n"), false, ""},
        {"hex_double_comma_is_damaged", v5(sec + "\"ZELKPATH\"=hex:41,,42\r\n"), false, ""},
        {"hex_other_type_raw", v5(sec + "\"ZELKPATH\"=hex(4):0a,00,00,00\r\n"), true,
         s("\x0a\0\0\0", 4)},
        {"hex_expand_sz_utf16_to_utf8",
         v5(sec + "\"ZELKPATH\"=hex(2):43,00,3a,00,e9,00,3d,d8,00,de,00,00\r\n"), true,
         s("C:\xc3\xa9\xf0\x9f\x98\x80\0", 9)},
        {"hex_multi_sz_utf16_to_utf8",
         v5(sec + "\"ZELKPATH\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"), true, s("a\0b\0\0", 5)},
        {"hex_sz_lone_surrogate_and_odd_byte",
         v5(sec + "\"ZELKPATH\"=hex(1):00,dc,41,00,7a\r\n"), true, "\xef\xbf\xbd" "A"},
        {"hex_expand_sz_regedit4_is_narrow", v4(sec + "\"ZELKPATH\"=hex(2):43,3a,00\r\n"), true,
         s("C:\0", 3)},

        // Encodings and line ends.
        {"utf16le_file", utf16File(v5(sec + "\"ZELKPATH\"=\"C:\\\\Z\xc3\xa9lk\"\r\n")), true,
         s("C:\\Z\xc3\xa9lk\0", 9)},
        {"utf16le_file_hex_continued",
         utf16File(v5(sec + "\"ZELKPATH\"=hex:41,\\\r\n  42\r\n")), true, "AB"},
        {"utf8_bom_file", "\xEF\xBB\xBF" + v5(sec + "\"ZELKPATH\"=\"x\"\r\n"), true, s("x\0", 2)},
        {"lf_line_ends",
         "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\ZELK\\GLOBAL_PROFILE]\n\"ZELKPATH\"=\"x\"\n",
         true, s("x\0", 2)},
        {"no_final_line_end", v5(sec + "\"ZELKPATH\"=\"x\""), true, s("x\0", 2)},
        {"cr_inside_a_string_is_kept", v5(sec + "\"ZELKPATH\"=\"a\rb\"\r\n"), true, s("a\rb\0", 4)},

        // Headers.
        {"regedit4_header", v4(sec + "\"ZELKPATH\"=\"x\"\r\n"), true, s("x\0", 2)},
        {"header_with_trailing_blanks",
         "REGEDIT4  \r\n" + sec + "\"ZELKPATH\"=\"x\"\r\n", true, s("x\0", 2)},
        {"unknown_version", "Windows Registry Editor Version 4.00\r\n" + sec + "\"ZELKPATH\"=\"x\"\r\n",
         false, ""},
        {"no_header", sec + "\"ZELKPATH\"=\"x\"\r\n", false, ""},
        {"empty_file", "", false, ""},

        // Later lines win; deletions.
        {"later_assignment_wins",
         v5(sec + "\"ZELKPATH\"=\"old\"\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\r\n" + sec +
            "\"ZELKPATH\"=\"new\"\r\n"),
         true, s("new\0", 4)},
        {"later_damaged_line_keeps_earlier",
         v5(sec + "\"ZELKPATH\"=\"ok\"\r\n\"ZELKPATH\"=hex:41,zz\r\n\"ZELKPATH\"=\"bad\r\n"), true,
         s("ok\0", 3)},
        {"later_too_long_value_wins",
         v5(sec + "\"ZELKPATH\"=\"ok\"\r\n\"ZELKPATH\"=\"far too long\"\r\n"), false, "", "ZELKPATH", 4},
        {"deleted_value", v5(sec + "\"ZELKPATH\"=\"x\"\r\n\"ZELKPATH\"=-\r\n"), false, ""},
        {"deleted_key",
         v5(sec + "\"ZELKPATH\"=\"x\"\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\ZELK\\GLOBAL_PROFILE]\r\n"),
         false, ""},
        {"deleted_ancestor",
         v5(sec + "\"ZELKPATH\"=\"x\"\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel]\r\n"), false, ""},
        {"deleted_name_prefix_is_not_an_ancestor",
         v5(sec + "\"ZELKPATH\"=\"x\"\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\ZELK\\GLOBAL]\r\n"),
         true, s("x\0", 2)},
        {"values_under_deleted_key_line_ignored",
         v5("[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\ZELK\\GLOBAL_PROFILE]\r\n\"ZELKPATH\"=\"x\"\r\n"),
         false, ""},
        {"recreated_after_deletion",
         v5(sec + "\"ZELKPATH\"=\"x\"\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel]\r\n" + sec +
            "\"ZELKPATH\"=\"y\"\r\n"),
         true, s("y\0", 2)},

        // Damage is skipped, and only the damaged line is lost.
        {"comments_blank_and_damaged_lines",
         v5("; a comment\r\n\r\ngarbage\r\n" + sec +
            "; another\r\n\"ZELKPATH\"\r\n\"ZELKPATH\"=\"unterminated\r\n\"ZELKPATH\"=dword:xyz\r\n"
            "\"ZELKPATH\"=hex:4g\r\n\"ZELKPATH\"=foo:12\r\n\"ZELKPATH\"=hex(zz):00\r\n"
            "\"ZELKPATH\"=hexadecimal:00\r\n\"ZELKPATH\"=hex(123456789):00\r\n@junk\r\n"
            "\"ZELKPATH\"=\"ok\"\r\n"),
         true, s("ok\0", 3)},
        {"damaged_key_line_ends_the_key",
         v5(sec + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other\r\n\"ZELKPATH\"=\"x\"\r\n"), false, ""},
        {"text_after_key_line_is_damaged", v5("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\ZELK\\GLOBAL_PROFILE] x\r\n"
                                              "\"ZELKPATH\"=\"x\"\r\n"),
         false, ""},
        {"nul_bytes_in_the_file", v5(sec + s(kNulLines, sizeof kNulLines - 1)), true, s("a\0b\0", 4)},

        // Capacities.
        {"exact_fit", v5(sec + "\"ZELKPATH\"=\"abc\"\r\n"), true, s("abc\0", 4), "ZELKPATH", 4},
        {"one_byte_short", v5(sec + "\"ZELKPATH\"=\"abc\"\r\n"), false, "", "ZELKPATH", 3},
        {"empty_value_zero_capacity", v5(sec + "\"ZELKPATH\"=hex:\r\n"), true, "", "ZELKPATH", 0},
        {"converted_size_counts", v5(sec + "\"ZELKPATH\"=hex(2):e9,00,00,00\r\n"), false, "",
         "ZELKPATH", 2},
    };
}

// gtest finds this through the namespace of Case, so it must stay beside it. Without it a failure
// would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RegFileCases : public ::testing::TestWithParam<Case> {};

// Writes the row's file, looks the value up and then checks three regions of the buffer: the value
// itself, the unused rest of the capacity, and the guard behind it.
TEST_P(RegFileCases, ReadsValue) {
    const Case& c = GetParam();
    zelktest::TempDir dir;
    const std::string path = dir.file("registry.reg");
    zelktest::writeFile(path, c.file);

    // The guard also keeps the vector from being empty when the capacity is 0. An empty vector may
    // give a null pointer, and the reader refuses a null buffer.
    constexpr size_t kGuard = 16;
    std::vector<unsigned char> buffer(c.capacity + kGuard, kFill);
    // A start value that no row expects, so a look-up that succeeds without setting the length
    // fails the size check.
    uint32_t length = 0xDEADBEEF;
    bool found = readRegistryFileValue(path.c_str(), c.key, c.valueName, buffer.data(), c.capacity,
                                       &length);
    // Stops here on a mismatch, since the checks below depend on which outcome was expected.
    ASSERT_EQ(found, c.found);
    for (size_t i = c.capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kFill) << "wrote past capacity at " << i;
    if (found) {
        // Must hold before the next line, which reads that many bytes from the buffer.
        ASSERT_EQ(length, c.bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), length), c.bytes);
        // The reader may write the value and nothing more: for "copy" that is 5 bytes, and the
        // other 1019 of 1024 keep the fill.
        for (size_t i = length; i < c.capacity; ++i) EXPECT_EQ(buffer[i], kFill) << "at " << i;
    } else {
        // On failure the reader may leave the buffer alone or clear it, but no part of a value may
        // stay in it. The length is left unchecked.
        for (size_t i = 0; i < c.capacity; ++i)
            EXPECT_TRUE(buffer[i] == kFill || buffer[i] == 0) << "value byte left at " << i;
    }
}

// gtest needs test names that are unique and made of letters, digits and underscores, so keep to
// that in the name of a new row.
INSTANTIATE_TEST_SUITE_P(Grammar, RegFileCases, ::testing::ValuesIn(cases()),
                         zelktest::CaseName());

TEST(RegFile, MissingUnreadableOrNoFile) {
    zelktest::TempDir dir;
    unsigned char buffer[8];
    uint32_t length = 0;
    EXPECT_FALSE(readRegistryFileValue(dir.file("absent.reg").c_str(), kKey, "ZELKPATH", buffer,
                                       sizeof buffer, &length));
    // On some systems a directory can be opened for reading and fails only at the first read, so
    // this is a different path from the absent file.
    EXPECT_FALSE(readRegistryFileValue(dir.path().c_str(), kKey, "ZELKPATH", buffer, sizeof buffer,
                                       &length));  // a directory
    EXPECT_FALSE(readRegistryFileValue(nullptr, kKey, "ZELKPATH", buffer, sizeof buffer, &length));
}

TEST(RegFile, RejectsNullArguments) {
    zelktest::TempDir dir;
    const std::string path = dir.file("r.reg");
    // The file holds both a named and a default value, so the refusals below come from the null
    // argument and not from a value that isn't there.
    zelktest::writeFile(path, v5(std::string(kSection) + "\"ZELKPATH\"=\"x\"\r\n@=\"d\"\r\n"));
    unsigned char buffer[8];
    uint32_t length = 0;
    EXPECT_FALSE(readRegistryFileValue(path.c_str(), nullptr, "ZELKPATH", buffer, 8, &length));
    EXPECT_FALSE(readRegistryFileValue(path.c_str(), kKey, "ZELKPATH", nullptr, 8, &length));
    // A null value name is the default value, as in the registry calls.
    ASSERT_TRUE(readRegistryFileValue(path.c_str(), kKey, nullptr, buffer, 8, &length));
    // "d" and not "x" shows that the default value was read, not the named one.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), std::string("d\0", 2));
}

// Lines far longer than any buffer the reader has: a one-megabyte string and
// a hex value continued over many lines.
TEST(RegFile, LongLinesAndLongValues) {
    zelktest::TempDir dir;
    const std::string path = dir.file("r.reg");
    // 1 << 20 is 1,048,576 characters.
    const std::string text(1 << 20, 'q');
    std::string hex = "\"bin\"=hex:";
    // Every 25th byte ends its line with a backslash, which makes 800 continuations. The last
    // comes at i = 19999, so the closing 7f stands alone on its line.
    for (int i = 0; i < 20000; ++i) hex += (i % 25 == 24) ? "7f,\\\r\n  " : "7f,";
    hex += "7f\r\n";
    // The hex value comes after the long string, so finding "bin" means getting past the megabyte
    // line intact.
    zelktest::writeFile(path, v5(std::string(kSection) + "\"ZELKPATH\"=\"" + text + "\"\r\n" + hex));

    // One more than the text, for the terminating zero.
    std::vector<unsigned char> buffer(text.size() + 1);
    uint32_t length = 0;
    ASSERT_TRUE(readRegistryFileValue(path.c_str(), kKey, "ZELKPATH", buffer.data(),
                                      static_cast<uint32_t>(buffer.size()), &length));
    EXPECT_EQ(length, text.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), text.size()), text);
    // One byte less leaves no room for the zero. The look-up has to fail rather than return the
    // text cut short or unterminated.
    EXPECT_FALSE(readRegistryFileValue(path.c_str(), kKey, "ZELKPATH", buffer.data(),
                                       static_cast<uint32_t>(text.size()), &length));

    ASSERT_TRUE(readRegistryFileValue(path.c_str(), kKey, "bin", buffer.data(),
                                      static_cast<uint32_t>(buffer.size()), &length));
    // 20000 bytes from the loop and the closing one. Asserted first because the count below uses
    // it as the end of its range.
    ASSERT_EQ(length, 20001u);
    // The buffer still holds bytes of the long string behind the value, so only the first 20001
    // are counted; all of them must be 7f.
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + length, 0x7f), 20001);
}

// Each look-up reads the file anew.
TEST(RegFile, SeesChangesBetweenLookUps) {
    zelktest::TempDir dir;
    const std::string path = dir.file("r.reg");
    unsigned char buffer[16];
    uint32_t length = 0;
    zelktest::writeFile(path, v5(std::string(kSection) + "\"ZELKPATH\"=\"one\"\r\n"));
    ASSERT_TRUE(readRegistryFileValue(path.c_str(), kKey, "ZELKPATH", buffer, 16, &length));
    // Comparing as a C string relies on the zero the reader puts after a quoted string.
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "one");
    // Both values have three letters, so the file's size stays the same, and a reader that judged
    // by size whether to read again would return the old value.
    zelktest::writeFile(path, v5(std::string(kSection) + "\"ZELKPATH\"=\"two\"\r\n"));
    ASSERT_TRUE(readRegistryFileValue(path.c_str(), kKey, "ZELKPATH", buffer, 16, &length));
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "two");
}

}  // namespace
#endif  // _WIN32

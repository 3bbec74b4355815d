// The DWARF line-number programs of a module (.debug_line, versions 2 to 5),
// read from its section bytes into a table of code address -> source file
// and line. Portable: the caller finds the sections (symbols_pe.cpp reads
// them from a PE file). Every read is checked against the bytes given, so a
// damaged section yields fewer rows, never a read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::functions {

struct ByteSpan {
    const unsigned char* data = nullptr;
    size_t size = 0;
};

class LineTable {
public:
    // The rows of every unit in lines; lineStrings and strings are the
    // .debug_line_str and .debug_str sections the DWARF 5 string forms point
    // into (empty when the module has none). May throw std::bad_alloc.
    static LineTable parse(ByteSpan lines, ByteSpan lineStrings, ByteSpan strings);

    // The source file (directory joined with file name, as the unit records
    // them) and line of the row holding address: the one at the greatest
    // address not above it within its sequence. False outside every sequence
    // or where the row has no file or line.
    bool find(uint64_t address, std::string* file, int32_t* line) const;

    size_t rowCount() const { return rows_.size(); }

private:
    static constexpr uint32_t kEndOfSequence = UINT32_MAX;
    struct Row {
        uint64_t address;
        uint32_t file;  // into files_; kEndOfSequence past a sequence's last address
        int32_t line;
    };
    std::vector<Row> rows_;  // sorted by address
    std::vector<std::string> files_;

    friend class LineProgramReader;
};

}  // namespace zelk::functions

// Reading DWARF line-number programs: each unit's header (its directories
// and files), then its program run as the state machine DWARF describes,
// keeping one row per emitted line and a marker at each sequence's end.
#include "functions/dwarf_lines.h"

#include <algorithm>
#include <cstring>

namespace zelk::functions {
namespace {

// A cursor over [at, end) whose reads fail, once and for good, instead of
// going past the end.
class Cursor {
public:
    Cursor(const unsigned char* at, const unsigned char* end) : at_(at), end_(end) {}

    bool ok() const { return ok_; }
    size_t left() const { return ok_ ? static_cast<size_t>(end_ - at_) : 0; }
    const unsigned char* position() const { return at_; }

    bool skip(uint64_t count) {
        if (!ok_ || count > left()) return fail();
        at_ += count;
        return true;
    }
    uint64_t fixed(size_t size) {  // little-endian, size <= 8
        if (!ok_ || size > left()) return fail(), 0;
        uint64_t value = 0;
        for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(at_[i]) << (8 * i);
        at_ += size;
        return value;
    }
    uint8_t u8() { return static_cast<uint8_t>(fixed(1)); }
    uint16_t u16() { return static_cast<uint16_t>(fixed(2)); }
    uint64_t uleb() {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (!ok_ || at_ == end_) return fail(), 0;
            const unsigned char byte = *at_++;
            if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
    }
    int64_t sleb() {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (!ok_ || at_ == end_) return fail(), 0;
            const unsigned char byte = *at_++;
            if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                if (shift + 7 < 64 && (byte & 0x40) != 0) value |= ~uint64_t{0} << (shift + 7);
                return static_cast<int64_t>(value);
            }
        }
    }
    // A string ended by '\0' inside the bytes.
    std::string string() {
        if (!ok_) return std::string();
        const void* nul = memchr(at_, 0, left());
        if (nul == nullptr) return fail(), std::string();
        std::string text(reinterpret_cast<const char*>(at_), static_cast<const unsigned char*>(nul) - at_);
        at_ = static_cast<const unsigned char*>(nul) + 1;
        return text;
    }
    bool fail() {
        ok_ = false;
        return false;
    }

private:
    const unsigned char* at_;
    const unsigned char* end_;
    bool ok_ = true;
};

// The string at offset of a string section, when it is ended inside it.
bool stringAt(ByteSpan section, uint64_t offset, std::string* out) {
    if (section.data == nullptr || offset >= section.size) return false;
    const auto* at = section.data + offset;
    const void* nul = memchr(at, 0, section.size - static_cast<size_t>(offset));
    if (nul == nullptr) return false;
    out->assign(reinterpret_cast<const char*>(at), static_cast<const unsigned char*>(nul) - at);
    return true;
}

bool isAbsolute(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
           (path.size() >= 2 && path[1] == ':' &&
            ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')));
}

std::string joined(const std::string& directory, const std::string& name) {
    if (directory.empty() || isAbsolute(name)) return name;
    const char last = directory.back();
    return last == '/' || last == '\\' ? directory + name : directory + "/" + name;
}

constexpr uint8_t kLnctPath = 1;
constexpr uint8_t kLnctDirectoryIndex = 2;

constexpr uint64_t kFormBlock2 = 0x03, kFormBlock4 = 0x04, kFormData2 = 0x05, kFormData4 = 0x06,
                   kFormData8 = 0x07, kFormString = 0x08, kFormBlock = 0x09, kFormBlock1 = 0x0a,
                   kFormData1 = 0x0b, kFormSdata = 0x0d, kFormStrp = 0x0e, kFormUdata = 0x0f,
                   kFormData16 = 0x1e, kFormLineStrp = 0x1f;

}  // namespace

// Reads one unit after another into a table.
class LineProgramReader {
public:
    LineProgramReader(LineTable* table, ByteSpan lineStrings, ByteSpan strings)
        : table_(table), lineStrings_(lineStrings), strings_(strings) {}

    // The unit at the cursor, which it leaves at the next one; false when
    // no next unit can be found.
    bool unit(Cursor* section) {
        uint64_t length = section->fixed(4);
        offsetSize_ = 4;
        if (length == 0xffffffff) {
            length = section->fixed(8);
            offsetSize_ = 8;
        }
        if (!section->ok() || length > section->left()) return false;
        Cursor unit(section->position(), section->position() + length);
        section->skip(length);
        readUnit(&unit);
        return true;
    }

private:
    struct Entry {
        std::string path;
        uint64_t directory = 0;
    };

    // A value of a DWARF 5 entry format: a string for DW_LNCT_path, a number
    // for the others; false on a form this reader does not know.
    bool formValue(Cursor* c, uint64_t form, std::string* text, uint64_t* number) {
        switch (form) {
        case kFormString: *text = c->string(); return c->ok();
        case kFormLineStrp: return stringAt(lineStrings_, c->fixed(offsetSize_), text) && c->ok();
        case kFormStrp: return stringAt(strings_, c->fixed(offsetSize_), text) && c->ok();
        case kFormUdata: *number = c->uleb(); return c->ok();
        case kFormSdata: *number = static_cast<uint64_t>(c->sleb()); return c->ok();
        case kFormData1: *number = c->fixed(1); return c->ok();
        case kFormData2: *number = c->fixed(2); return c->ok();
        case kFormData4: *number = c->fixed(4); return c->ok();
        case kFormData8: *number = c->fixed(8); return c->ok();
        case kFormData16: return c->skip(16);
        case kFormBlock: return c->skip(c->uleb());
        case kFormBlock1: return c->skip(c->fixed(1));
        case kFormBlock2: return c->skip(c->fixed(2));
        case kFormBlock4: return c->skip(c->fixed(4));
        default: return false;
        }
    }

    // A DWARF 5 list: its entry format, then its entries.
    bool entryList(Cursor* c, std::vector<Entry>* entries) {
        const uint8_t formatCount = c->u8();
        std::vector<std::pair<uint64_t, uint64_t>> format;
        for (unsigned i = 0; i < formatCount && c->ok(); ++i) {
            const uint64_t type = c->uleb();
            format.emplace_back(type, c->uleb());
        }
        const uint64_t count = c->uleb();
        // Each entry takes a byte at least: a count beyond the bytes is damage.
        if (!c->ok() || (count > 0 && format.empty()) || count > c->left()) return false;
        for (uint64_t i = 0; i < count; ++i) {
            Entry entry;
            for (const auto& [type, form] : format) {
                std::string text;
                uint64_t number = 0;
                if (!formValue(c, form, &text, &number)) return false;
                if (type == kLnctPath) entry.path = std::move(text);
                if (type == kLnctDirectoryIndex) entry.directory = number;
            }
            entries->push_back(std::move(entry));
        }
        return true;
    }

    // The unit's files as paths: in DWARF 5 directory 0 is the compilation's
    // own, which a relative directory is taken from, and files count from 0;
    // before, directory 0 is that one too but the line table does not name
    // it, and files count from 1.
    void addFiles(const std::vector<Entry>& directories, const std::vector<Entry>& files, unsigned version) {
        for (const Entry& file : files) {
            std::string directory;
            if (version >= 5) {
                if (file.directory < directories.size()) {
                    directory = directories[file.directory].path;
                    if (file.directory != 0 && !isAbsolute(directory) && !directories.empty())
                        directory = joined(directories[0].path, directory);
                }
            } else if (file.directory != 0 && file.directory <= directories.size()) {
                directory = directories[file.directory - 1].path;
            }
            table_->files_.push_back(joined(directory, file.path));
        }
    }

    void readUnit(Cursor* c) {
        const unsigned version = c->u16();
        if (!c->ok() || version < 2 || version > 5) return;
        if (version >= 5) {
            c->u8();  // address size: DW_LNE_set_address says its own
            if (c->u8() != 0) return;  // segment selectors: not on these targets
        }
        const uint64_t headerLength = c->fixed(offsetSize_);
        if (!c->ok() || headerLength > c->left()) return;
        Cursor program(c->position() + headerLength, c->position() + c->left());
        Cursor header(c->position(), c->position() + headerLength);
        const uint8_t minimumLength = header.u8();
        uint8_t maximumOperations = version >= 4 ? header.u8() : 1;
        if (maximumOperations == 0) maximumOperations = 1;
        header.u8();  // default_is_stmt: every row counts here
        const auto lineBase = static_cast<int8_t>(header.u8());
        const uint8_t lineRange = header.u8();
        const uint8_t opcodeBase = header.u8();
        if (!header.ok() || lineRange == 0 || opcodeBase == 0) return;
        std::vector<uint8_t> operandCounts(opcodeBase, 0);
        for (unsigned i = 1; i < opcodeBase; ++i) operandCounts[i] = header.u8();

        std::vector<Entry> directories, files;
        if (version >= 5) {
            if (!entryList(&header, &directories) || !entryList(&header, &files)) return;
        } else {
            for (std::string directory; !(directory = header.string()).empty();) directories.push_back({directory, 0});
            for (std::string name; !(name = header.string()).empty();) {
                Entry file{name, header.uleb()};
                header.uleb();  // modification time
                header.uleb();  // size
                files.push_back(std::move(file));
            }
        }
        if (!header.ok()) return;
        const size_t firstFile = table_->files_.size();
        addFiles(directories, files, version);
        // DW_LNE_define_file adds files after the header's.
        const size_t fileBase = version >= 5 ? 0 : 1;
        size_t fileCount = files.size();

        // Rows reach the table a sequence at a time: a program cut short
        // leaves out its unfinished sequence.
        std::vector<LineTable::Row> sequence;
        uint64_t address = 0, opIndex = 0, file = 1;
        int64_t line = 1;
        auto reset = [&] {
            address = 0;
            opIndex = 0;
            file = 1;
            line = 1;
        };
        auto advance = [&](uint64_t operations) {
            address += minimumLength * ((opIndex + operations) / maximumOperations);
            opIndex = (opIndex + operations) % maximumOperations;
        };
        auto emit = [&] {
            uint32_t index = LineTable::kEndOfSequence - 1;  // no file
            if (file >= fileBase && file - fileBase < fileCount) index = static_cast<uint32_t>(firstFile + file - fileBase);
            const int32_t shown = line > 0 && line <= INT32_MAX ? static_cast<int32_t>(line) : 0;
            sequence.push_back(LineTable::Row{address, index, shown});
        };
        while (program.ok() && program.left() > 0) {
            const uint8_t opcode = program.u8();
            if (opcode >= opcodeBase) {
                const unsigned adjusted = opcode - opcodeBase;
                advance(adjusted / lineRange);
                line += lineBase + static_cast<int>(adjusted % lineRange);
                emit();
                continue;
            }
            switch (opcode) {
            case 0: {  // extended
                const uint64_t length = program.uleb();
                if (!program.ok() || length == 0 || length > program.left()) return;
                Cursor operation(program.position(), program.position() + length);
                program.skip(length);
                const uint8_t kind = operation.u8();
                if (kind == 1) {  // DW_LNE_end_sequence
                    sequence.push_back(LineTable::Row{address, LineTable::kEndOfSequence, 0});
                    table_->rows_.insert(table_->rows_.end(), sequence.begin(), sequence.end());
                    sequence.clear();
                    reset();
                } else if (kind == 2) {  // DW_LNE_set_address
                    const size_t size = operation.left();
                    if (size == 0 || size > 8) return;
                    address = operation.fixed(size);
                    opIndex = 0;
                } else if (kind == 3 && version < 5) {  // DW_LNE_define_file
                    Entry entry{operation.string(), operation.uleb()};
                    if (!operation.ok()) return;
                    addFiles(directories, {entry}, version);
                    ++fileCount;
                }
                break;
            }
            case 1: emit(); break;                            // DW_LNS_copy
            case 2: advance(program.uleb()); break;           // DW_LNS_advance_pc
            case 3: line += program.sleb(); break;            // DW_LNS_advance_line
            case 4: file = program.uleb(); break;             // DW_LNS_set_file
            case 8: advance((255 - opcodeBase) / lineRange); break;  // DW_LNS_const_add_pc
            case 9:                                           // DW_LNS_fixed_advance_pc
                address += program.u16();
                opIndex = 0;
                break;
            default:  // the others' operands, as the header counts them
                for (unsigned i = 0; i < operandCounts[opcode]; ++i) program.uleb();
                break;
            }
        }
    }

    LineTable* table_;
    ByteSpan lineStrings_;
    ByteSpan strings_;
    size_t offsetSize_ = 4;
};

LineTable LineTable::parse(ByteSpan lines, ByteSpan lineStrings, ByteSpan strings) {
    LineTable table;
    if (lines.data == nullptr) return table;
    LineProgramReader reader(&table, lineStrings, strings);
    Cursor section(lines.data, lines.data + lines.size);
    while (section.left() > 0 && reader.unit(&section)) {
    }
    // As libdw orders them: by address, a sequence's end before a row that
    // starts another there, else in the program's order.
    std::stable_sort(table.rows_.begin(), table.rows_.end(), [](const Row& a, const Row& b) {
        if (a.address != b.address) return a.address < b.address;
        return (a.file == kEndOfSequence) > (b.file == kEndOfSequence);
    });
    return table;
}

bool LineTable::find(uint64_t address, std::string* file, int32_t* line) const {
    auto after = std::upper_bound(rows_.begin(), rows_.end(), address,
                                  [](uint64_t value, const Row& row) { return value < row.address; });
    if (after == rows_.begin()) return false;
    const Row& row = *(after - 1);
    if (row.file >= files_.size() || row.line <= 0 || files_[row.file].empty()) return false;
    *file = files_[row.file];
    *line = row.line;
    return true;
}

}  // namespace zelk::functions

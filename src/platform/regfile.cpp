// Registry export file reader: the registry behind readRegistryValue on
// platforms without one. The format is the registry editor's own:
//
//   Windows Registry Editor Version 5.00        first line (or "REGEDIT4")
//   ; a comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Ostrel\ZELK]    a key; "[-...]" deletes it and its subkeys
//   @="text"                                     the key's default value
//   "ZELKPATH"="C:\\Zelk"                        escapes \\ and \"; UTF-8 bytes and a zero
//   "Count"=dword:0000000a                       0a 00 00 00
//   "Raw"=hex:41,42,43                           41 42 43, no zero added
//   "Dir"=hex(2):43,00,3a,00,00,00               types 1, 2 and 7 hold UTF-16LE text in a
//                                                5.00 file, handed out as UTF-8: "C:" and a zero
//   "Long"=hex:01,02,\                           continued on the next line
//     03,04
//   "Gone"=-                                     the value is deleted
//
// A 5.00 file may be UTF-16LE with a byte-order mark (as the registry editor
// writes it); it is turned into UTF-8 as it is read. Lines it cannot read are
// skipped.
//
// Memory: the file is read one character at a time and no line is kept, so a
// file of any size or shape costs a few bytes of state. A first pass walks
// the whole file to find the value's last assignment (later lines win, as
// when the file is imported) and its size; a second pass seeks back to that
// line and decodes it into the caller's buffer. So a value that is too long,
// or a damaged later assignment, never leaves part of a value behind.
#include "platform/regfile.h"

#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace zelk::platform {
namespace {

constexpr int kEnd = -1;   // end of the file (or a read error)
constexpr int kNone = -2;  // nothing read ahead

constexpr char kRootName[] = "HKEY_LOCAL_MACHINE";
constexpr char kHeader5[] = "Windows Registry Editor Version 5.00";
constexpr char kHeader4[] = "REGEDIT4";

bool isBlank(int c) { return c == ' ' || c == '\t'; }
bool isLineEnd(int c) { return c == '\n' || c == kEnd; }
// The registry ignores case; ASCII folding covers the names this library asks for.
int foldCase(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

int hexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of a value: counted in the first pass, stored in the second.
struct ValueSink {
    unsigned char* buffer = nullptr;  // null: count only
    uint32_t capacity = 0;
    uint64_t size = 0;
    void put(int byte) {
        if (buffer != nullptr && size < capacity) buffer[size] = static_cast<unsigned char>(byte);
        ++size;
    }
};

void putUtf8(ValueSink& sink, uint32_t cp) {
    if (cp < 0x80) {
        sink.put(static_cast<int>(cp));
    } else if (cp < 0x800) {
        sink.put(static_cast<int>(0xC0 | (cp >> 6)));
        sink.put(static_cast<int>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        sink.put(static_cast<int>(0xE0 | (cp >> 12)));
        sink.put(static_cast<int>(0x80 | ((cp >> 6) & 0x3F)));
        sink.put(static_cast<int>(0x80 | (cp & 0x3F)));
    } else {
        sink.put(static_cast<int>(0xF0 | (cp >> 18)));
        sink.put(static_cast<int>(0x80 | ((cp >> 12) & 0x3F)));
        sink.put(static_cast<int>(0x80 | ((cp >> 6) & 0x3F)));
        sink.put(static_cast<int>(0x80 | (cp & 0x3F)));
    }
}

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-16LE bytes in, UTF-8 out. A lone surrogate becomes U+FFFD; an odd last
// byte is dropped.
class Utf16ToUtf8 {
public:
    explicit Utf16ToUtf8(ValueSink& out) : out_(out) {}
    void putByte(int byte) {
        if (lowByte_ < 0) {
            lowByte_ = byte;
            return;
        }
        putUnit(static_cast<uint32_t>(lowByte_) | static_cast<uint32_t>(byte) << 8);
        lowByte_ = -1;
    }
    void putUnit(uint32_t unit) {
        if (high_ != 0) {
            uint32_t high = high_;
            high_ = 0;
            if (isLowSurrogate(unit)) {
                putUtf8(out_, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                return;
            }
            putUtf8(out_, 0xFFFD);
        }
        if (isHighSurrogate(unit)) {
            high_ = unit;
            return;
        }
        putUtf8(out_, isLowSurrogate(unit) ? 0xFFFD : unit);
    }
    void finish() {
        if (high_ != 0) putUtf8(out_, 0xFFFD);
        high_ = 0;
        lowByte_ = -1;
    }

private:
    ValueSink& out_;
    int lowByte_ = -1;
    uint32_t high_ = 0;
};

// The file's characters as UTF-8 bytes (0-255) or kEnd.
class CharReader {
public:
    explicit CharReader(FILE* file) : file_(file) {}

    // At the start of the file: takes a byte-order mark and picks the decoding.
    void start() {
        int b0 = rawGet();
        if (b0 == 0xFF) {
            int b1 = rawGet();
            if (b1 == 0xFE) {
                utf16_ = true;
                return;
            }
            pushRaw(b0, b1, kEnd);
        } else if (b0 == 0xEF) {
            int b1 = rawGet();
            int b2 = b1 == 0xBB ? rawGet() : kEnd;
            if (b1 == 0xBB && b2 == 0xBF) return;
            pushRaw(b0, b1, b2);
        } else {
            pushRaw(b0, kEnd, kEnd);
        }
    }

    // After a seek to a line start found by an earlier reader.
    void resume(uint64_t offset, bool utf16) {
        consumed_ = offset;
        utf16_ = utf16;
    }

    bool utf16() const { return utf16_; }

    // The file offset of the next character. Only meaningful at a line
    // start, where nothing but the byte-order look-ahead is held back.
    uint64_t offset() const { return consumed_ - static_cast<uint64_t>(rawCount_ - rawIndex_); }

    int get() {
        if (peeked_ != kNone) {
            int c = peeked_;
            peeked_ = kNone;
            return c;
        }
        return fetch();
    }

    int peek() {
        if (peeked_ == kNone) peeked_ = fetch();
        return peeked_;
    }

private:
    int rawGet() {
        if (rawIndex_ < rawCount_) return raw_[rawIndex_++];
        int b = std::getc(file_);
        if (b == EOF) return kEnd;
        ++consumed_;
        return b;
    }

    void pushRaw(int b0, int b1, int b2) {
        const int bytes[3] = {b0, b1, b2};
        for (int b : bytes)
            if (b != kEnd) raw_[rawCount_++] = b;
    }

    int nextUnit() {
        if (unitBack_ != kNone) {
            int u = unitBack_;
            unitBack_ = kNone;
            return u;
        }
        int lo = rawGet();
        if (lo == kEnd) return kEnd;
        int hi = rawGet();
        if (hi == kEnd) return kEnd;  // an odd last byte
        return lo | hi << 8;
    }

    int fetch() {
        if (pendingIndex_ < pendingCount_) return pending_[pendingIndex_++];
        if (!utf16_) return rawGet();
        int u = nextUnit();
        if (u == kEnd) return kEnd;
        uint32_t cp = static_cast<uint32_t>(u);
        if (isHighSurrogate(cp)) {
            int lo = nextUnit();
            if (lo != kEnd && isLowSurrogate(static_cast<uint32_t>(lo))) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            } else {
                unitBack_ = lo;  // read again next time (kEnd stays the end)
                cp = 0xFFFD;
            }
        } else if (isLowSurrogate(cp)) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) return static_cast<int>(cp);
        ValueSink sink;
        unsigned char bytes[4];
        sink.buffer = bytes;
        sink.capacity = sizeof bytes;
        putUtf8(sink, cp);
        for (uint64_t i = 0; i < sink.size; ++i) pending_[i] = bytes[i];
        pendingCount_ = static_cast<int>(sink.size);
        pendingIndex_ = 1;
        return pending_[0];
    }

    FILE* file_;
    bool utf16_ = false;
    uint64_t consumed_ = 0;  // bytes taken from the file
    int raw_[3] = {};        // bytes looked at for a byte-order mark
    int rawCount_ = 0;
    int rawIndex_ = 0;
    int unitBack_ = kNone;  // a UTF-16 unit read while pairing surrogates
    int pending_[4] = {};   // the rest of a character's UTF-8 bytes
    int pendingCount_ = 0;
    int pendingIndex_ = 0;
    int peeked_ = kNone;
};

// Compares arriving characters with a wanted name, head then tail, without
// regard to case.
class Matcher {
public:
    Matcher(const char* head, const char* tail)
        : head_(head), tail_(tail), headLength_(std::strlen(head)),
          length_(headLength_ + std::strlen(tail)) {}
    void feed(int c) {
        if (!matching_) return;
        if (pos_ < length_ && foldCase(c) == foldCase(at(pos_))) ++pos_;
        else matching_ = false;
    }
    bool whole() const { return matching_ && pos_ == length_; }
    // The characters so far name the wanted key or one of its ancestors.
    bool coversWanted() const {
        return matching_ && pos_ > 0 && (pos_ == length_ || at(pos_) == '\\');
    }

private:
    int at(size_t i) const {
        return static_cast<unsigned char>(i < headLength_ ? head_[i] : tail_[i - headLength_]);
    }
    const char* head_;
    const char* tail_;
    size_t headLength_;
    size_t length_;
    size_t pos_ = 0;
    bool matching_ = true;
};

enum class Assignment { Damaged, Set, Deleted };

struct Query {
    const char* keyHead;  // "HKEY_LOCAL_MACHINE\" (no separator for an empty key name)
    const char* keyName;
    const char* valueName;  // "" for the default value
};

class Parser {
public:
    Parser(CharReader& reader, const Query& query, bool version5)
        : reader_(reader), query_(query), version5_(version5) {}

    // The next character, with CR LF (and a CR at the very end) read as LF.
    int next() {
        int c = reader_.get();
        if (c == '\r') {
            int after = reader_.peek();
            if (after == '\n' || after == kEnd) return reader_.get();
        }
        return c;
    }

    int skipBlanks(int c) {
        while (isBlank(c)) c = next();
        return c;
    }

    void skipLine(int c) {
        while (!isLineEnd(c)) c = next();
    }

    // Consumes the rest of the line; true when it held only blanks.
    bool restIsBlank(int c) {
        c = skipBlanks(c);
        if (isLineEnd(c)) return true;
        skipLine(c);
        return false;
    }

    // A line's first character that an earlier line read ahead.
    bool takeCarry(int* c, uint64_t* lineOffset) {
        if (carry_ == kNone) return false;
        *c = carry_;
        *lineOffset = carryOffset_;
        carry_ = kNone;
        return true;
    }

    // "[HKEY_LOCAL_MACHINE\SOFTWARE\X]" or "[-...]", after the '['. The name
    // runs to the last ']' of the line, since key names may hold ']'.
    // Returns false for a damaged line.
    bool parseSection(bool* deleted, bool* wanted, bool* coversWanted) {
        int c = next();
        *deleted = c == '-';
        if (*deleted) c = next();
        Matcher name(query_.keyHead, query_.keyName);
        bool closed = false;
        bool blankSinceClose = false;
        for (; !isLineEnd(c); c = next()) {
            if (c == ']') {
                closed = true;
                blankSinceClose = true;
                *wanted = name.whole();
                *coversWanted = name.coversWanted();
            } else if (!isBlank(c)) {
                blankSinceClose = false;
            }
            name.feed(c);
        }
        return closed && blankSinceClose;
    }

    // A value line from its first character ('@' or '"') to the end of its
    // data, continuation lines included. The bytes go to sink; *nameMatches
    // tells whether it assigns the wanted value name.
    Assignment parseValue(int c, ValueSink& sink, bool* nameMatches) {
        *nameMatches = false;
        if (c == '@') {
            *nameMatches = query_.valueName[0] == '\0';
        } else {
            Matcher name(query_.valueName, "");
            for (;;) {
                c = next();
                if (isLineEnd(c)) return Assignment::Damaged;
                if (c == '"') break;
                if (c == '\\') {
                    c = next();
                    if (c != '\\' && c != '"') return damaged(c);
                }
                name.feed(c);
            }
            *nameMatches = name.whole();  // "" names the default value, as "@" does
        }
        c = skipBlanks(next());
        if (c != '=') return damaged(c);
        c = skipBlanks(next());
        if (c == '"') return parseString(sink);
        if (c == '-') return restIsBlank(next()) ? Assignment::Deleted : Assignment::Damaged;

        // "dword:", "hex:" or "hex(N):"
        char word[6];
        size_t length = 0;
        for (; c != ':' && c != '('; c = next()) {
            if (isLineEnd(c) || length == sizeof word - 1) return damaged(c);
            word[length++] = static_cast<char>(foldCase(c));
        }
        word[length] = '\0';
        if (std::strcmp(word, "dword") == 0 && c == ':') return parseDword(sink);
        if (std::strcmp(word, "hex") != 0) return damaged(c);
        uint32_t type = 3;  // REG_BINARY
        if (c == '(') {
            int digits = 0;
            type = 0;
            for (c = next(); hexDigit(c) >= 0; c = next()) {
                if (++digits > 8) return damaged(c);
                type = type << 4 | static_cast<uint32_t>(hexDigit(c));
            }
            if (digits == 0 || c != ')') return damaged(c);
            c = next();
            if (c != ':') return damaged(c);
        }
        // REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ: the narrow registry calls
        // convert the stored UTF-16 text, which a 5.00 file spells out.
        bool wideText = version5_ && (type == 1 || type == 2 || type == 7);
        return parseHex(sink, wideText);
    }

private:
    Assignment damaged(int c) {
        skipLine(c);
        return Assignment::Damaged;
    }

    // After the opening quote: "C:\\Zelk" => 43 3a 5c 5a 65 6c 6b 00
    Assignment parseString(ValueSink& sink) {
        for (;;) {
            int c = next();
            if (isLineEnd(c)) return Assignment::Damaged;
            if (c == '"') break;
            if (c == '\\') {
                c = next();
                if (c != '\\' && c != '"') return damaged(c);
            }
            sink.put(c);
        }
        sink.put(0);
        return restIsBlank(next()) ? Assignment::Set : Assignment::Damaged;
    }

    // After "dword:": "0000000a" => 0a 00 00 00
    Assignment parseDword(ValueSink& sink) {
        uint32_t value = 0;
        int digits = 0;
        int c = next();
        for (; hexDigit(c) >= 0; c = next()) {
            if (++digits > 8) return damaged(c);
            value = value << 4 | static_cast<uint32_t>(hexDigit(c));
        }
        if (digits == 0) return damaged(c);
        if (!restIsBlank(c)) return Assignment::Damaged;
        for (int i = 0; i < 4; ++i) sink.put(static_cast<int>((value >> (8 * i)) & 0xFF));
        return Assignment::Set;
    }

    // After "hex:" or "hex(N):": "41,42,\" + "  43" => 41 42 43; "" => no bytes.
    Assignment parseHex(ValueSink& sink, bool wideText) {
        Utf16ToUtf8 converter(sink);
        int c = skipBlanks(next());
        while (!isLineEnd(c)) {  // the end of a line also ends the data after a trailing ','
            if (c == '\\') {
                if (!restIsBlank(next())) return Assignment::Damaged;
                uint64_t lineOffset = reader_.offset();
                c = skipBlanks(next());
                if (hexDigit(c) < 0) {
                    // Not data after all: that line is read as a line of its own.
                    if (!isLineEnd(c)) {
                        carry_ = c;
                        carryOffset_ = lineOffset;
                    }
                    break;
                }
                continue;
            }
            int byte = hexDigit(c);
            if (byte < 0) return damaged(c);
            c = next();
            if (hexDigit(c) >= 0) {
                byte = byte << 4 | hexDigit(c);
                c = next();
                if (hexDigit(c) >= 0) return damaged(c);
            }
            if (wideText) converter.putByte(byte);
            else sink.put(byte);
            c = skipBlanks(c);
            if (c == ',') c = skipBlanks(next());
            else if (c != '\\' && !isLineEnd(c)) return damaged(c);
        }
        converter.finish();
        return Assignment::Set;
    }

    CharReader& reader_;
    const Query& query_;
    bool version5_;
    int carry_ = kNone;
    uint64_t carryOffset_ = 0;
};

// The first line names the format; trailing blanks are allowed.
bool readHeader(Parser& parser, bool* version5) {
    Matcher header5(kHeader5, "");
    Matcher header4(kHeader4, "");
    bool is5 = false;
    bool is4 = false;
    for (int c = parser.next(); !isLineEnd(c); c = parser.next()) {
        header5.feed(c);
        header4.feed(c);
        if (!isBlank(c)) {
            is5 = header5.whole();
            is4 = header4.whole();
        }
    }
    *version5 = is5;
    return is5 || is4;
}

struct LastAssignment {
    bool present = false;
    uint64_t lineOffset = 0;
    uint64_t size = 0;
};

// The first pass: where the value was last assigned, and its size.
bool findValue(FILE* stream, const Query& query, bool* utf16, bool* version5,
               LastAssignment* last) {
    CharReader reader(stream);
    reader.start();
    {
        Parser header(reader, query, false);
        if (!readHeader(header, version5)) return false;
    }
    *utf16 = reader.utf16();
    Parser parser(reader, query, *version5);
    bool inWantedKey = false;
    for (;;) {
        int c;
        uint64_t lineOffset;
        if (!parser.takeCarry(&c, &lineOffset)) {
            lineOffset = reader.offset();
            c = parser.skipBlanks(parser.next());
        }
        if (c == kEnd) break;
        if (c == '\n') continue;
        if (c == '[') {
            bool deleted = false, wanted = false, covers = false;
            if (!parser.parseSection(&deleted, &wanted, &covers)) {
                inWantedKey = false;  // values below a damaged key line belong to no key
            } else if (deleted) {
                inWantedKey = false;
                if (covers) last->present = false;
            } else {
                inWantedKey = wanted;
            }
        } else if (c == '@' || c == '"') {
            ValueSink counter;
            bool nameMatches = false;
            Assignment assignment = parser.parseValue(c, counter, &nameMatches);
            if (inWantedKey && nameMatches) {
                if (assignment == Assignment::Set) {
                    last->present = true;
                    last->lineOffset = lineOffset;
                    last->size = counter.size;
                } else if (assignment == Assignment::Deleted) {
                    last->present = false;
                }
            }
        } else {
            parser.skipLine(c);  // comments, and lines of no known kind
        }
    }
    return std::ferror(stream) == 0;
}

}  // namespace

bool readRegistryStreamValue(FILE* stream, const char* keyName, const char* valueName,
                             unsigned char* buffer, uint32_t capacity, uint32_t* length) {
    if (stream == nullptr || keyName == nullptr) return false;
    if (buffer == nullptr && capacity != 0) return false;
    Query query{keyName[0] == '\0' ? kRootName : "HKEY_LOCAL_MACHINE\\", keyName,
                valueName != nullptr ? valueName : ""};

    bool utf16 = false;
    bool version5 = false;
    LastAssignment last;
    if (!findValue(stream, query, &utf16, &version5, &last)) return false;
    if (!last.present || last.size > capacity) return false;

    // The second pass: decode that one line into the buffer.
    if (last.lineOffset > static_cast<uint64_t>(LONG_MAX) ||
        std::fseek(stream, static_cast<long>(last.lineOffset), SEEK_SET) != 0)
        return false;
    CharReader reader(stream);
    reader.resume(last.lineOffset, utf16);
    Parser parser(reader, query, version5);
    ValueSink sink;
    sink.buffer = buffer;
    sink.capacity = capacity;
    bool nameMatches = false;
    Assignment assignment = Assignment::Damaged;
    int c = parser.skipBlanks(parser.next());
    if (c == '@' || c == '"') assignment = parser.parseValue(c, sink, &nameMatches);
    if (assignment != Assignment::Set || !nameMatches || sink.size != last.size ||
        std::ferror(stream) != 0) {
        // The file changed between the passes: leave nothing of either version.
        if (buffer != nullptr)
            std::memset(buffer, 0, static_cast<size_t>(sink.size < capacity ? sink.size : capacity));
        return false;
    }
    if (length != nullptr) *length = static_cast<uint32_t>(sink.size);
    return true;
}

bool readRegistryFileValue(const char* filePath, const char* keyName, const char* valueName,
                           unsigned char* buffer, uint32_t capacity, uint32_t* length) {
    if (filePath == nullptr) return false;
    FILE* stream = openFile(filePath, FileMode::ReadBinary);
    if (stream == nullptr) return false;
    bool found = readRegistryStreamValue(stream, keyName, valueName, buffer, capacity, length);
    std::fclose(stream);
    return found;
}

}  // namespace zelk::platform

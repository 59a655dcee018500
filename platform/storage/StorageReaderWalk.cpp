/*
 * Simulates the storage library's YAML, JSON and XML readers step by step on a copy of the text,
 * to find texts that would make them loop for ever, read past their line buffer or recurse too
 * deeply, before the library itself gets them. walkStorageReader picks the format from the first
 * line's signature and builds an Opened walk of that format. runWalk then calls start() and
 * parse(0) and turns the exception the walk throws (LibraryError, Stall, OutsideBuffer, TooDeep)
 * into a ReaderWalk verdict with a line number. ReaderWalkBase holds the state the three walks
 * share: the text, the read position, one line buffer that gets() refills, and a step counter that
 * every read charges against a budget that grows with the text's length. The derived walks follow
 * the reader's control flow but track only node kinds and the tag names their checks need, never
 * the values.
 */
#include "platform/storage/StorageReaderWalk.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/storage/GuardedStorageText.h"

namespace halvern_sdk::platform {

namespace {

// A position in the line buffer; NONE is the reader's null pointer.
using Pos = std::ptrdiff_t;
// Positions are signed so that a backward scan that runs off a line's start stays representable;
// at() refuses any negative position as outside the buffer, just as it refuses NONE.
constexpr Pos NONE = -1;

// The library's own character classes (its persistence header).
bool isPrint(char c) { return static_cast<unsigned char>(c) >= static_cast<unsigned char>(' '); }
// A tab is the only control byte that passes here. isPrint counts every byte from space upward, so
// through the unsigned cast bytes of 0x80 and above (such as UTF-8) count as printable.
bool isPrintOrTab(char c) { return isPrint(c) || c == '\t'; }
bool isDigit(char c) { return '0' <= c && c <= '9'; }
bool isAlpha(char c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z'); }
bool isAlnum(char c) { return isDigit(c) || isAlpha(c); }
// Only tab through carriage return (9 to 13) and space count as blanks. Bytes of 0x80 and above
// are never blanks here, whether char is signed or not.
bool isSpace(char c) { return (9 <= c && c <= 13) || c == ' '; }

// Whether the C library reads "." as the decimal point now (asked of strtod
// itself, which is safe to call from any thread).
bool decimalPointIsDot()
{
    // strtod stops after all three bytes only when "." is the decimal point. Under a comma locale
    // it stops after "1", one byte short of probe + 3.
    static const char probe[] = "1.5";
    char* end = nullptr;
    (void)std::strtod(probe, &end);
    return end == probe + 3;
}

// The walk stops by throwing one of these.
struct LibraryError {  // the reader stops with an error of its own
    // The library's own message, which runWalk passes on as the verdict's detail.
    std::string what;
    // The number of lines gets() had returned at the throw, so it is the line that holds the
    // failing position.
    int line;
};
// Thrown by tick() once the step budget is spent, and directly where a loop can be shown to repeat
// unchanged (a dash after a document, a binary header that names no element).
struct Stall {  // the reader would not finish
    std::string why;
    int line;
};
// Thrown by at(), put() and scan() for any position below zero or at or past the buffer's current
// size.
struct OutsideBuffer {  // the reader would read outside its line buffer
    int line;
};
// Thrown when a walk's recursion depth passes STORAGE_NESTING_LIMIT. It carries no line, so
// runWalk takes the walk's current one.
struct TooDeep {};

// The value kinds the readers check: what a node became.
enum class Node { None, Int, Real, String, Seq, Map };

// Used for the YAML root check: a document whose top value is a scalar is refused.
bool isCollection(Node n) { return n == Node::Seq || n == Node::Map; }

// The reader's state shared by the three formats: the text taken up to its
// first zero byte, the position in it, and the one line buffer that only
// grows, into which each line is copied over what the earlier lines left.
class ReaderWalkBase {
public:
    // Only the pointer is kept, so the text must outlive the walk; size excludes the terminating
    // zero. budget is the step count past which tick() throws Stall.
    ReaderWalkBase(const char* text, std::size_t size, std::uint64_t budget)
        : m_text(text), m_size(size), m_budget(budget)
    {
    }

    // Total steps charged. runWalk copies it into the result on every path, including after an
    // exception.
    std::uint64_t steps() const { return m_steps; }
    // Counts only lines returned by gets(); the signature read in start() does not count.
    int line() const { return m_line; }

protected:
    // Every read of the buffer passes through here: bounds check first, then one step charged. So
    // even a loop that reads without advancing uses up the budget and ends in Stall.
    char at(Pos p)
    {
        if (p < 0 || p >= static_cast<Pos>(m_buffer.size())) throw OutsideBuffer{m_line};
        tick();
        return m_buffer[static_cast<std::size_t>(p)];
    }

    // Writes are bounds-checked like reads but charge no step. The walks use them to copy the
    // reader's in-place edits: cutting a comment, marking the end of the stream, cutting a number
    // short.
    void put(Pos p, char c)
    {
        if (p < 0 || p >= static_cast<Pos>(m_buffer.size())) throw OutsideBuffer{m_line};
        m_buffer[static_cast<std::size_t>(p)] = c;
    }

    // Every loop of the reader passes here at least once per round.
    void tick(std::uint64_t n = 1)
    {
        // Steps only grow, and budgetFor makes the budget linear in the text's size. So any walk
        // that reads many more bytes than the text holds is stopped as not finishing.
        m_steps += n;
        if (m_steps > m_budget)
            throw Stall{"it reads on far beyond the length of the text", m_line};
    }

    // The end of the run of bytes from `p` that `accept` takes, as a loop of
    // at() would find it, one step per byte.
    template <typename Accept>
    Pos scan(Pos p, Accept accept)
    {
        const Pos end = static_cast<Pos>(m_buffer.size());
        if (p < 0 || p >= end) throw OutsideBuffer{m_line};
        const char* const bytes = m_buffer.data();
        Pos q = p;
        while (q < end && accept(bytes[q])) ++q;
        if (q == end) throw OutsideBuffer{m_line};
        tick(static_cast<std::uint64_t>(q - p) + 1);
        return q;
    }

    // Stops at the first mismatch. So a buffer too short for `what` faults only when every earlier
    // byte matched.
    bool matches(Pos p, const char* what)
    {
        for (; *what != '\0'; ++what, ++p)
            if (at(p) != *what) return false;
        return true;
    }

    [[noreturn]] void fail(const char* what) { throw LibraryError{what, m_line}; }

    // Unchecked pointers into the buffer, for the C library's number parsers and for copying runs
    // into strings. Like any vector data pointer, they go stale when getsLine() resizes the
    // buffer.
    const char* raw(Pos p) const { return m_buffer.data() + p; }
    char* rawMutable(Pos p) { return m_buffer.data() + p; }

    // The library's gets(maxCount) on a text in memory: one line (its "\n"
    // included) or at most maxCount bytes of it.
    Pos getsLine(std::size_t maxCount)
    {
        // Finds the end of the next line in the text (just past its "\n", or the text's end) and
        // copies at most maxCount bytes of it. m_pos moves past the whole line even when maxCount
        // cut it short.
        std::size_t i = m_pos;
        while (i < m_size) {
            const char c = m_text[i];
            if (c == '\n') {
                ++i;
                break;
            }
            ++i;
        }
        // The buffer grows to the copied length plus 8 and never shrinks. Bytes past a new line's
        // zero keep what earlier, longer lines left there: after a 20-byte line and then a 5-byte
        // one, bytes 6 to 19 still hold the first line's tail.
        const std::size_t count = i - m_pos;
        if (maxCount == 0 || maxCount > count) maxCount = count;
        if (m_buffer.size() < maxCount + 8) m_buffer.resize(maxCount + 8, '\0');
        std::memcpy(m_buffer.data(), m_text + m_pos, maxCount);
        m_buffer[maxCount] = '\0';
        m_pos = i;
        // A line of count bytes costs count + 1 steps, so a read that finds the text used up still
        // charges one.
        tick(count + 1);
        m_lastLength = maxCount;
        // Position 0 when any byte was copied, NONE when the text was already used up.
        return maxCount > 0 ? 0 : NONE;
    }

    // The library's gets(): the next line, or NONE at the end of the text
    // with the buffer's first byte cleared.
    Pos gets()
    {
        // gets() always reads a whole line. At the end of the text the cleared first byte and the
        // m_dummyEof flag make every format's next look at position 0 see the end.
        const Pos p = getsLine(0);
        if (p == NONE) {
            m_buffer[0] = '\0';
            m_dummyEof = true;
            return NONE;
        }
        const std::size_t l = m_lastLength;
        m_lineLength = l;
        if (l > 0 && m_buffer[l - 1] != '\n' && m_buffer[l - 1] != '\r' && !eof()) {
            m_buffer[l] = '\n';
            m_buffer[l + 1] = '\0';
            m_lineLength = l + 1;
        }
        ++m_line;
        return p;
    }

    // True once the text is used up, even while the buffer still holds the last line, or once a
    // walk has declared the end through setEof().
    bool eof() const { return m_dummyEof || m_pos >= m_size; }
    void setEof() { m_dummyEof = true; }
    // strlen of the buffer right after gets() (a line holds no zero byte:
    // the text is taken up to its first one).
    std::size_t lineLength() const { return m_lineLength; }
    Pos bufferEnd() const { return static_cast<Pos>(m_buffer.size()); }

    // The check the readers make after a number or a name.
    void checkEndOfBuffer(Pos p)
    {
        // Only a zero in the buffer's very last byte counts. Every copy leaves at least 8 spare
        // bytes after its line, so an ordinary number that ends at its line's own zero passes.
        if (at(p) == '\0' && p == bufferEnd() - 1) fail("OpenCV persistence doesn't support very long lines");
    }

    // Where the C library's strtod ends on a plain decimal number
    // ([sign] digits [. digits] [e [sign] digits], "." the locale's decimal
    // point), or NONE for any other form (blanks first, hexadecimal,
    // infinity, not-a-number, no digits), which the C library's own call
    // answers. The numbers of storage files are nearly all plain; the
    // library's own call costs several times the scan.
    Pos plainDecimalEnd(Pos p)
    {
        // Under a comma locale strtod would not stop where this scan does, so NONE sends every
        // number to libraryStrtodEnd. Example: "-12.5e3," ends at the comma: sign, digits "12",
        // point, digit "5", then exponent "e3".
        if (!m_plainDecimalPoint) return NONE;
        Pos q = p;
        if (at(q) == '+' || at(q) == '-') ++q;
        // A "0x" prefix goes to strtod, which reads hexadecimal floats.
        if (at(q) == '0' && (at(q + 1) == 'x' || at(q + 1) == 'X')) return NONE;
        const Pos whole = q;
        q = scan(q, isDigit);
        bool digits = q > whole;
        if (at(q) == '.') {
            const Pos fraction = q + 1;
            q = scan(fraction, isDigit);
            digits = digits || q > fraction;
        }
        if (!digits) return NONE;
        if (at(q) == 'e' || at(q) == 'E') {
            Pos e = q + 1;
            if (at(e) == '+' || at(e) == '-') ++e;
            // An "e" without digits after it (and after any sign) is not part of the number. "2e "
            // ends before the "e", where strtod also ends.
            if (isDigit(at(e))) q = scan(e, isDigit);
        }
        return q;
    }

    // Where strtol with base 0 ends on [sign] digits, or NONE for any other
    // form (blanks first, hexadecimal).
    Pos plainIntegerEnd(Pos p)
    {
        Pos q = p;
        if (at(q) == '+' || at(q) == '-') ++q;
        if (!isDigit(at(q))) return NONE;
        // Base 0 reads a leading zero as octal, and the scan counts that zero as an octal digit:
        // "0789" ends after "07", where strtol ends too.
        if (at(q) == '0') {
            if (at(q + 1) == 'x' || at(q + 1) == 'X') return NONE;
            return scan(q, [](char b) { return b >= '0' && b <= '7'; });  // octal
        }
        return scan(q, isDigit);
    }

    // The library's strtod: the C library's, retried with a comma for a
    // locale that writes one, and its own reading of ".inf" and ".nan".
    Pos strtodEnd(Pos p)
    {
        // A plain number ending on anything but a point or a letter needs
        // neither the retry nor the special values.
        const Pos plain = plainDecimalEnd(p);
        // Example: "1.5," scans as plain and ends at ",", so it is answered here. "1.5.2" ends at
        // a "." and "2.0f" at a letter, so both go to the C library's call.
        if (plain != NONE && at(plain) != '.' && !isAlpha(at(plain))) return plain;
        return libraryStrtodEnd(p);
    }

    // Runs the C library's strtod in place on the buffer, so its end pointer maps straight back to
    // a position.
    Pos libraryStrtodEnd(Pos p)
    {
        char* end = nullptr;
        char* const start = rawMutable(p);
        (void)std::strtod(start, &end);
        // strtod stopped at a ".": the number is parsed again with a comma written there, for a
        // locale whose decimal point is a comma. The byte is restored afterwards, and the end
        // never falls before that point.
        if (*end == '.') {
            char* const dot = end;
            *dot = ',';
            (void)std::strtod(start, &end);
            *dot = '.';
            if (end <= dot) end = dot;
        }
        Pos result = static_cast<Pos>(end - m_buffer.data());
        // The bytes strtod consumed are charged as if read one by one.
        tick(static_cast<std::uint64_t>(result - p) + 1);
        // No number, or a number running into a letter. Only ".inf" or ".nan" after an optional
        // sign, in any case, is accepted, ending 4 bytes past the point. "-.Inf" has b at 1 and
        // ends at 5. "2.0f" fails, because its first byte is no ".".
        if (end == start || isAlpha(*end)) {
            Pos b = p;
            char c = at(b);
            if (c == '-' || c == '+') c = at(++b);
            if (c != '.') fail("Bad format of floating-point constant");
            const auto upper = [this](Pos q) { return static_cast<char>(std::toupper(static_cast<unsigned char>(at(q)))); };
            const bool inf = upper(b + 1) == 'I' && upper(b + 2) == 'N' && upper(b + 3) == 'F';
            const bool nan = !inf && upper(b + 1) == 'N' && upper(b + 2) == 'A' && upper(b + 3) == 'N';
            if (!inf && !nan) fail("Bad format of floating-point constant");
            result = b + 4;
        }
        return result;
    }

    // Base 0 tries the plain scan first. Other bases, and the forms the scan declines
    // (hexadecimal, leading blanks), go to strtol in place on the buffer.
    Pos strtolEnd(Pos p, int base)
    {
        if (base == 0) {
            const Pos plain = plainIntegerEnd(p);
            if (plain != NONE) return plain;
        }
        char* end = nullptr;
        (void)std::strtol(rawMutable(p), &end, base);
        const Pos result = static_cast<Pos>(end - m_buffer.data());
        // When strtol reads nothing its end is the start, so the charge is at least one step.
        tick(static_cast<std::uint64_t>(result >= p ? result - p : 0) + 1);
        return result;
    }

    // ---- binary data (base64), the same decoder for the three formats

    // One row of encoded text: [beg, end) and whether there was one.
    virtual bool base64Row(Pos ptr, int indent, Pos& beg, Pos& end) = 0;

    // Carries decoding from row to row: decoded bytes not yet taken (from ofs on), encoded
    // characters left over when a row's length is not a multiple of four, the count of all
    // characters seen (for padding), whether the rows have ended, and where the next row starts.
    struct Base64State {
        std::vector<unsigned char> decoded;
        std::size_t ofs = 0;
        std::string encoded;
        std::size_t totalChars = 0;
        bool eos = false;
        Pos ptr = NONE;
        int indent = 0;
    };

    bool base64ReadMore(Base64State& s, std::size_t needed)
    {
        static const unsigned char table[256] = {
            0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
            0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  62,
            0,  0,  0,  63, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 0,  0,  0,  0,  0,  0,  0,  0,
            1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
            23, 24, 25, 0,  0,  0,  0,  0,  0,  26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38,
            39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 0,  0,  0,  0,  0,
        };
        // Once the rows have ended nothing more is decoded, so any request beyond the bytes at
        // hand answers false.
        if (s.eos) return false;
        // Bytes already taken are dropped before decoding more, so ofs starts again at zero.
        s.decoded.erase(s.decoded.begin(), s.decoded.begin() + static_cast<std::ptrdiff_t>(s.ofs));
        s.ofs = 0;
        if (s.ptr == NONE) fail("Assertion failed");
        Pos beg = NONE, end = NONE;
        // Each format finds a row in its own way: YAML at the column the data began at, JSON up to
        // a comma or quote, XML up to the next tag. false or an empty row ends the data.
        const bool ok = base64Row(s.ptr, s.indent, beg, end);
        s.ptr = end;
        if (beg != NONE && end > beg) {
            s.encoded.append(raw(beg), static_cast<std::size_t>(end - beg));
            s.totalChars += static_cast<std::size_t>(end - beg);
        }
        // At the end the encoded tail is padded with "=" until the count of all characters seen is
        // a multiple of four: 10 characters in all get two.
        if (!ok || beg == end) {
            s.eos = true;
            for (std::size_t tc = s.totalChars; tc % 4 != 0; ++tc) s.encoded.push_back('=');
        }
        std::size_t i = 0;
        const std::size_t n = s.encoded.size();
        // Decodes every whole group of four characters into three bytes. A shorter remainder waits
        // in `encoded` for the next row.
        for (; n >= 4 && i <= n - 4; i += 4) {
            const unsigned char d = table[static_cast<unsigned char>(s.encoded[i])];
            const unsigned char c = table[static_cast<unsigned char>(s.encoded[i + 1])];
            const unsigned char b = table[static_cast<unsigned char>(s.encoded[i + 2])];
            const unsigned char a = table[static_cast<unsigned char>(s.encoded[i + 3])];
            s.decoded.push_back(static_cast<unsigned char>((d << 2) | (c >> 4)));
            s.decoded.push_back(static_cast<unsigned char>((c << 4) | (b >> 2)));
            s.decoded.push_back(static_cast<unsigned char>((b << 6) | a));
        }
        // Each group decoded costs one step, plus one for the call.
        tick(i / 4 + 1);
        // A group ending in "=" drops one decoded byte and "==" drops two, so padding yields no
        // bytes.
        if (i > 0 && s.encoded[i - 1] == '=') {
            if (i > 1 && s.encoded[i - 2] == '=' && !s.decoded.empty()) s.decoded.pop_back();
            if (!s.decoded.empty()) s.decoded.pop_back();
        }
        s.encoded.erase(0, i);
        // Answers whether the caller's request can now be met from the decoded bytes.
        return s.decoded.size() >= needed;
    }

    // Takes `bytes` decoded bytes (0 when there are none); only the first
    // byte's value is needed, for the header.
    unsigned char base64Take(Base64State& s, std::size_t bytes)
    {
        // Decodes more only when the request goes past the bytes at hand. If that still falls
        // short it answers 0 and leaves ofs where it was.
        if (s.ofs + bytes > s.decoded.size() && !base64ReadMore(s, bytes)) return 0;
        const unsigned char first = s.decoded[s.ofs];
        s.ofs += bytes;
        return first;
    }

    // The library's parseBase64: a 24-byte header naming the element types,
    // then elements until the encoded rows end. Answers the position after
    // the data and whether any element was added (the node became a
    // sequence).
    Pos parseBase64(Pos ptr, int indent, Node& node)
    {
        // The walk's rows start where the value does. indent matters only to the YAML row finder.
        Base64State s;
        s.ptr = ptr;
        s.indent = indent;
        char dt[25] = {0};
        for (int i = 0; i < 24; ++i) dt[i] = static_cast<char>(base64Take(s, 1));
        // The header ends at its first white space: header bytes "3f" followed by blanks leave dt
        // as "3f".
        int i = 0;
        for (; i < 24; ++i)
            if (std::isspace(dt[i])) break;
        dt[i] = '\0';
        // Rows that end inside the header stop the reader with an assertion.
        if (s.eos) fail("Assertion failed");

        // decodeFormat
        std::vector<int> counts, types;
        {
            // Parses the header into (count, type) pairs: a digit run is a count, a letter an
            // index into "ucwsifdh", and 'r' a type no later case covers. A type with no count
            // takes 1, and a type equal to the previous pair's adds to that pair. Example: "2ii"
            // gives (2, 4), then one more "i" is merged, leaving the single pair (3, 4).
            const int len = static_cast<int>(std::strlen(dt));
            int pairs[CV_PAIRS * 2 + 2] = {0};
            int at2 = 0;
            for (int k = 0; k < len; ++k) {
                const char c = dt[k];
                if (isDigit(c)) {
                    // A count of several digits is read with strtol, and k jumps to its last
                    // digit.
                    int count = c - '0';
                    if (isDigit(dt[k + 1])) {
                        char* endptr = nullptr;
                        count = static_cast<int>(std::strtol(dt + k, &endptr, 10));
                        k = static_cast<int>(endptr - dt) - 1;
                    }
                    // Zero counts are refused, and so are counts that come out negative from the
                    // int conversion.
                    if (count <= 0) fail("Invalid data type string");
                    pairs[at2] = count;
                } else {
                    static const char symbols[] = "ucwsifdh";
                    int depth = 0;
                    if (c == 'r') {
                        depth = POINTER_TYPE;
                    } else {
                        const char* found = std::strchr(symbols, c);
                        if (found == nullptr) fail("Invalid data type string");
                        depth = static_cast<int>(found - symbols);
                    }
                    if (pairs[at2] == 0) pairs[at2] = 1;
                    pairs[at2 + 1] = depth;
                    // A new pair starts only when the type changes. A header naming CV_PAIRS or
                    // more pairs in a row of differing types is refused.
                    if (at2 > 0 && pairs[at2 + 1] == pairs[at2 - 1]) {
                        // The library adds in int and wraps.
                        pairs[at2 - 2] = static_cast<int>(static_cast<unsigned>(pairs[at2 - 2]) +
                                                          static_cast<unsigned>(pairs[at2]));
                    } else {
                        at2 += 2;
                        if (at2 >= CV_PAIRS * 2) fail("Too long data type string");
                    }
                    // The next slot's count is cleared, so a type written without a count defaults
                    // to one.
                    pairs[at2] = 0;
                }
            }
            // Only pairs whose type was set are kept, so a trailing count with no type is dropped:
            // "2i3" keeps only (2, 4).
            for (int k = 0; k < at2 / 2; ++k) {
                counts.push_back(pairs[2 * k]);
                types.push_back(pairs[2 * k + 1]);
            }
        }

        // Reads elements in header order, round after round, until the data ends. Each element
        // takes its type's byte size (type index 4 takes 4 bytes), and any element read before the
        // end turns the node into a sequence.
        bool added = false;
        for (;;) {
            bool took = false;
            for (std::size_t k = 0; k < counts.size(); ++k) {
                for (int n = 0; n < counts[k]; ++n) {
                    static const std::size_t sizes[] = {1, 1, 2, 2, 4, 4, 8, 2};
                    // A type beyond the size table, such as 'r', fails at its first element,
                    // before anything is read for it.
                    if (types[k] < 0 || types[k] > 7) fail("Unsupported type");
                    tick();
                    base64Take(s, sizes[types[k]]);
                    took = true;
                    // The end of the data can come in the middle of a round. The element that met
                    // it is not counted as added.
                    if (s.eos) break;
                    added = true;
                }
            }
            if (s.eos) break;
            // Nothing was read in a whole round: the next round is the same.
            if (!took) throw Stall{"binary data whose header names no element to read", m_line};
        }
        // Returns where the last row scan stopped. Each format's caller then checks that position
        // for its closing quote or tag.
        if (added) node = Node::Seq;
        return s.ptr;
    }

    static constexpr int CV_PAIRS = 128;
    static constexpr int POINTER_TYPE = 56;  // 'r': a type the reader has no case for

    // Protected so that Opened::start() can set it up. During the walk it only grows, and lines
    // are copied over it without clearing it.
    std::vector<char> m_buffer;
    // Offset in the text of the next line to read. Opened::start() sets it past any byte-order
    // mark.
    std::size_t m_pos = 0;

private:
    // Not owned; walkStorageReader passes the caller's string data, which outlives the walk.
    const char* m_text;
    std::size_t m_size;
    std::uint64_t m_budget;
    std::uint64_t m_steps = 0;
    // Bytes copied by the last getsLine(), which gets() reads back.
    std::size_t m_lastLength = 0;
    std::size_t m_lineLength = 0;
    // The plain decimal scan holds where the C library's decimal point is ".".
    bool m_plainDecimalPoint = decimalPointIsDot();
    // Set when a walk declares the end itself (gets() past the text, or YAML's end marker), so
    // eof() stays true from then on.
    bool m_dummyEof = false;
    // Incremented only by gets(), so it names the line the buffer holds.
    int m_line = 0;
};

// ---------------------------------------------------------------- YAML

class YamlWalk : public ReaderWalkBase {
public:
    using ReaderWalkBase::ReaderWalkBase;

    // Set by noteSkipped() at the first place where the walk finds document text the reader would
    // pass over unread. walkStorageReader reports it apart from the verdict.
    bool skippedText = false;
    int skippedLine = 0;

    // The outer loop reads one document per round. The inner loop skips "%" directive lines and
    // finds where the next document starts: after "---", at the first document's first key, or at
    // the end. Each round then parses the root and steps over the three bytes that follow it.
    bool parse(Pos ptr)
    {
        bool first = true;
        bool ok = true;
        for (;;) {
            for (;;) {
                ptr = skipSpaces(ptr, 0);
                if (at(ptr) == '\0') {
                    ok = !first;
                    break;
                }
                const char c = at(ptr);
                if (c == '%') {
                    // A "%YAML" directive must name a 1.x version, written after ":" or a space;
                    // other directives are not checked. A zero is written over the "%", so the
                    // next skipSpaces treats the rest of that line as ended.
                    if (matches(ptr, "%YAML") && !matches(ptr, "%YAML:1.") && !matches(ptr, "%YAML 1."))
                        fail("Unsupported YAML version (it must be 1.x)");
                    put(ptr, '\0');
                } else if (c == '-') {
                    // After "---" the walk parses the document that follows. A lone "-" ends the
                    // search only before the first document, where it may open a block sequence.
                    if (matches(ptr, "---")) {
                        ptr += 3;
                        break;
                    }
                    if (first) break;
                    // No branch moves on from here: skipSpaces hands back
                    // the same "-" for ever.
                    throw Stall{READER_DASH_AFTER_DOCUMENT, line()};
                } else if (isAlnum(c) || c == '_') {
                    // A bare key may start only the first document; every later one needs "---".
                    if (!first) fail("The YAML streams must start with '---', except the first one");
                    break;
                } else if (eof()) {
                    break;
                } else {
                    fail("Invalid or unsupported syntax");
                }
            }
            ptr = skipSpaces(ptr, 0);
            if (at(ptr) == '\0') break;
            // A "..." here is the end marker, either one in the text or the one skipSpaces writes
            // at the end of the text, so there is no document to parse.
            if (!matches(ptr, "...")) {
                Node root = Node::None;
                ptr = parseValue(ptr, root, 0, false, 1);
                // Example: a document that is just "42" reads as an Int and is refused here.
                if (!isCollection(root)) fail("Only collections as YAML streams are supported by this parser");
                ptr = skipSpaces(ptr, 0);
            }
            if (eof()) {
                // The rest of the last line is never read.
                if (leavesTextUnread(ptr)) noteSkipped();
                break;
            }
            // The reader takes the next three bytes for a document marker
            // without looking.
            if (!matches(ptr, "...") && !matches(ptr, "---")) noteSkipped();
            // The walk skips these three bytes just as the reader does, so it stays at the
            // reader's position whether or not they were a marker.
            ptr += 3;
            first = false;
        }
        return ok;
    }

private:
    // Keeps only the first such place, so the reported line is the earliest.
    void noteSkipped()
    {
        if (skippedText) return;
        skippedText = true;
        skippedLine = line();
    }

    // Whether the line from `ptr` holds more than a document marker, blanks
    // and a comment.
    bool leavesTextUnread(Pos ptr)
    {
        // Example: "... # end" leaves nothing unread; "... x" leaves the "x".
        if (matches(ptr, "...") || matches(ptr, "---")) ptr += 3;
        while (at(ptr) == ' ') ++ptr;
        const char c = at(ptr);
        return !(c == '\0' || c == '\n' || c == '\r' || c == '#');
    }

    // Skips blanks, comments and line ends, reading new lines as needed, until a printable byte. A
    // "#" is cut by writing a zero over it, so the rest of its line reads as ended.
    Pos skipSpaces(Pos ptr, int minIndent)
    {
        if (ptr == NONE) fail("Invalid input");
        for (;;) {
            ptr = scan(ptr, [](char b) { return b == ' '; });
            const char c = at(ptr);
            if (c == '#') {
                put(ptr, '\0');
            } else if (isPrint(c)) {
                // Every line is copied to position 0, so a position is also the column: in "  a"
                // with minIndent 3 the "a" is at 2 and fails.
                if (ptr < minIndent) fail("Incorrect indentation");
                break;
            } else if (c == '\0' || c == '\n' || c == '\r') {
                ptr = gets();
                if (ptr == NONE) {
                    // The reader's end of the stream: "..." at the start.
                    ptr = 0;
                    put(0, '.');
                    put(1, '.');
                    put(2, '.');
                    put(3, '\0');
                    setEof();
                    break;
                }
                const std::size_t l = lineLength();
                // A line that reaches the zero without a line break before it is refused unless
                // the text has ended.
                if (at(static_cast<Pos>(l) - 1) != '\n' && at(static_cast<Pos>(l) - 1) != '\r' && !eof())
                    fail("Too long string or a last string w/o newline");
            } else {
                // A tab in indentation, or any other control byte, stops the reader with its own
                // error.
                fail(c == '\t' ? "Tabs are prohibited in YAML!" : "Invalid character");
            }
        }
        return ptr;
    }

    // A row must begin exactly at the column where the binary data began; a shallower or deeper
    // line ends the data. The row then runs over printable bytes to the line break. Reaching a
    // zero instead, as on a last line without a break, fails.
    bool base64Row(Pos ptr, int indent, Pos& beg, Pos& end) override
    {
        beg = end = ptr = skipSpaces(ptr, 0);
        if (at(ptr) == '\0') return false;
        if (ptr != indent) return false;
        ptr = scan(ptr, isPrint);
        if (at(ptr) == '\0') fail("Unexpected end of line");
        end = ptr;
        return true;
    }

    // Reads printable bytes up to the first ":", then backs over blanks before it to find where
    // the key ends, and returns the position after the colon. Example: "ab  : 1" has the key "ab"
    // and returns 5.
    Pos parseKey(Pos ptr)
    {
        if (at(ptr) == '-') fail("Key may not start with '-'");
        Pos endptr = scan(ptr, [](char b) { return isPrint(b) && b != ':'; });
        char c = at(endptr);
        if (c != ':') fail("Missing ':'");
        const Pos saveptr = endptr + 1;
        // The backward scan can pass the key's start. In "{ : 1}" the key starts at the ":" (2);
        // the scan stops on "{" at 0, so the end is 1, before the start.
        do c = at(--endptr);
        while (c == ' ');
        ++endptr;
        if (endptr == ptr) fail("An empty key");
        // A key that ends before it starts: the library's string throws.
        if (endptr < ptr) fail("a key of negative length");
        return saveptr;
    }

    // Dispatches on the value's first bytes: an optional "!" tag, then binary data, a number, a
    // quoted string, a flow collection, a plain scalar, or a block map or sequence whose column is
    // that of its first item. depth counts the recursion, so the walk throws TooDeep long before
    // the stack is at risk.
    Pos parseValue(Pos ptr, Node& node, int minIndent, bool parentFlow, int depth)
    {
        if (depth > static_cast<int>(STORAGE_NESTING_LIMIT)) throw TooDeep{};
        if (ptr == NONE) fail("Invalid input");
        char c = at(ptr);
        char d = at(ptr + 1);
        Node valueType = Node::None;
        bool binary = false;
        bool user = false;
        enum class Forced { No, String, Int, Real } forced = Forced::No;

        // A "!!" or "!^" tag is a user tag, and only such a tag may name "binary". The names
        // "str", "int", "seq", "map" and "float" count only after a single "!".
        if (c == '!') {
            if (d == '!' || d == '^') {
                ++ptr;
                user = true;
            }
            // A verbatim "!<tag:yaml.org,2002:...>" tag is rewritten in place: its ">" becomes a
            // blank, and ptr moves to the heading's last byte, so the name after the heading reads
            // as a user tag.
            if (d == '<') {
                static const char heading[] = "<tag:yaml.org,2002:";
                const Pos headingLength = static_cast<Pos>(sizeof heading - 1);
                Pos typeEnd = ++ptr;
                do d = at(++typeEnd);
                while (isPrint(d) && d != ' ' && d != '>');
                if (d == '>' && typeEnd - ptr > headingLength && matches(ptr, heading)) {
                    put(typeEnd, ' ');
                    ptr += headingLength - 1;
                    user = true;
                }
            }
            // The type name runs from after the "!" to the first blank or non-printable byte.
            Pos endptr = ptr++;
            do d = at(++endptr);
            while (isPrint(d) && d != ' ');
            const Pos len = endptr - ptr;
            if (len == 0) fail("Empty type name");
            d = at(endptr);
            if (len == 3 && !user) {
                if (matches(ptr, "str"))
                    valueType = Node::String;
                else if (matches(ptr, "int"))
                    valueType = Node::Int;
                else if (matches(ptr, "seq"))
                    valueType = Node::Seq;
                else if (matches(ptr, "map"))
                    valueType = Node::Map;
            } else if (len == 5 && !user) {
                if (matches(ptr, "float")) valueType = Node::Real;
            } else if (len == 6 && user) {
                if (matches(ptr, "binary")) {
                    valueType = Node::Seq;
                    binary = true;
                    // Past the "|": the scan may step over the line's end.
                    do {
                        d = at(++endptr);
                        if (d == '|') break;
                    } while (d == ' ');
                    d = at(++endptr);
                }
            }
            ptr = skipSpaces(endptr, minIndent);
            c = at(ptr);
            if (!user) {
                // A str tag on an unquoted value forces the plain-scalar branch below, where a ":"
                // belongs to the string. A quoted value takes the normal quoted-string path.
                if (valueType == Node::String && c != '\'' && c != '"') forced = Forced::String;
                if (valueType == Node::Int) forced = Forced::Int;
                if (valueType == Node::Real) forced = Forced::Real;
            }
        }

        if (forced == Forced::No && binary) {
            // The column where the encoded rows begin is the indentation every later row must
            // match.
            ptr = parseBase64(ptr, static_cast<int>(ptr), node);
            return ptr;
        }
        // Without a forced type a number starts with a digit, a sign before a digit or ".", or a
        // "." before a letter or digit (as in ".inf").
        if (forced == Forced::Int || forced == Forced::Real ||
            (forced == Forced::No && (isDigit(c) || ((c == '-' || c == '+') && (isDigit(d) || d == '.')) ||
                                      (c == '.' && isAlnum(d))))) {
            Pos endptr = NONE;
            bool real = forced == Forced::Real;
            if (forced == Forced::No) {
                // A "." or "e" right after the leading digits makes a real, anything else an
                // integer. "12e3" is real; "12" and "0x1F" are integers.
                endptr = scan(ptr + (c == '-' || c == '+'), isDigit);
                real = at(endptr) == '.' || at(endptr) == 'e';
            }
            if (real) {
                endptr = strtodEnd(ptr);
                node = Node::Real;
            } else {
                endptr = strtolEnd(ptr, 0);
                node = Node::Int;
            }
            // A forced type on text that is no number fails here, as in "!!int abc".
            if (endptr == ptr) fail("Invalid numeric value (does the explicit type match it?)");
            ptr = endptr;
            checkEndOfBuffer(ptr);
            return ptr;
        }
        if (forced == Forced::No && (c == '\'' || c == '"')) {
            // In single quotes a doubled "'" stands for one quote; in double quotes a backslash
            // starts an escape. Both loops count characters and stop at MAX_STRING.
            int len = 0;
            if (c == '\'') {
                while (len < MAX_STRING) {
                    c = at(++ptr);
                    if (isAlnum(c) || (c != '\'' && isPrint(c))) {
                        ++len;
                    } else if (c == '\'') {
                        c = at(++ptr);
                        // A quote not followed by another closes the string, and ptr is left on
                        // the byte after it. "'it''s'" reads on past the doubled quote and ends
                        // after the last one.
                        if (c != '\'') break;
                        ++len;
                    } else {
                        fail("Invalid character");
                    }
                }
            } else {
                while (len < MAX_STRING) {
                    c = at(++ptr);
                    if (isAlnum(c) || (c != '\\' && c != '"' && isPrint(c))) {
                        ++len;
                    } else if (c == '"') {
                        ++ptr;
                        break;
                    } else if (c == '\\') {
                        d = at(++ptr);
                        if (d == '\'' || d == '"' || d == '\\' || d == 'n' || d == 'r' || d == 't') {
                            ++len;
                        } else if (d == 'x' || (isDigit(d) && d < '8')) {
                            // The escape's digits are read by strtol with the buffer cut by a zero
                            // three bytes after the escape letter; the byte there is restored
                            // afterwards.
                            const int hex = d == 'x';
                            const char kept = at(ptr + 3);
                            put(ptr + 3, '\0');
                            const Pos endptr = strtolEnd(ptr + hex, hex ? 8 : 16);
                            put(ptr + 3, kept);
                            ++len;
                            // When strtol reads nothing, ptr stays on the escape letter and the
                            // next round reads on from there.
                            if (endptr != ptr + hex) ptr = endptr;
                        }
                    } else {
                        fail("Invalid character");
                    }
                }
            }
            // The loops stop at MAX_STRING, so a literal that reaches that length fails here
            // whether or not it was closed.
            if (len >= MAX_STRING) fail("Too long string literal");
            node = Node::String;
            return ptr;
        }
        if (forced == Forced::No && (c == '[' || c == '{')) {
            // Flow content must be indented one column past a block parent; a flow collection
            // nested in another adds nothing.
            const int newMinIndent = minIndent + !parentFlow;
            int nelems = 0;
            const Node structType = c == '{' ? Node::Map : Node::Seq;
            node = structType;
            d = c == '[' ? ']' : '}';
            for (++ptr, nelems = 0;; ++nelems) {
                ptr = skipSpaces(ptr, newMinIndent);
                // Either closing bracket ends the collection, but it must match the opening one:
                // "[1}" fails.
                if (at(ptr) == '}' || at(ptr) == ']') {
                    if (at(ptr) != d) fail("The wrong closing bracket");
                    ++ptr;
                    break;
                }
                if (nelems != 0) {
                    if (at(ptr) != ',') fail("Missing , between the elements");
                    ptr = skipSpaces(ptr + 1, newMinIndent);
                }
                if (structType == Node::Map) {
                    ptr = parseKey(ptr);
                    ptr = skipSpaces(ptr, newMinIndent);
                } else if (at(ptr) == ']') {
                    // A "]" right after a comma ends the sequence at that bracket.
                    break;
                }
                Node elem = Node::None;
                ptr = parseValue(ptr, elem, newMinIndent, true, depth + 1);
            }
            return ptr;
        }

        Node structType = Node::Seq;
        // A plain scalar, which becomes a block map if it reaches a ":" outside flow context. A
        // "-" outside flow context starts a block sequence instead.
        if (forced == Forced::String || parentFlow || c != '-') {
            if (forced == Forced::No && !parentFlow) {
                if (c == '?') fail("Complex keys are not supported");
                if (c == '|' || c == '>') fail("Multi-line text literals are not supported");
            }
            const bool anyColon = valueType == Node::String;
            // In flow context the scalar stops at ",", "}" or "]"; in block context at ":", unless
            // the value was tagged str.
            const Pos endptr = scan(ptr, [parentFlow, anyColon](char b) {
                return isPrint(b) && (!parentFlow || (b != ',' && b != '}' && b != ']')) &&
                       (parentFlow || b != ':' || anyColon);
            });
            c = at(endptr);
            if (endptr == ptr) fail("Invalid character");
            // Example: "name: x" stops at ":" and becomes a map whose first key is "name"; "x"
            // alone stops at the line break and is a string.
            if (parentFlow || c != ':') {
                node = Node::String;
                return endptr;
            }
            structType = Node::Map;
        }
        node = structType;
        // The collection's column. Each further key or "-" must sit exactly at it: a shallower
        // line ends the collection and a deeper one fails.
        const int indent = static_cast<int>(ptr);
        for (;;) {
            if (structType == Node::Map) {
                ptr = parseKey(ptr);
            } else {
                c = at(ptr++);
                if (c != '-') fail("Block sequence elements must be preceded with '-'");
            }
            // The value must lie past the key's or dash's column. With "a:" followed by "b: 1" on
            // the next line, the value of "a" is sought on that line, and "b" at column 0 fails as
            // incorrect indentation.
            ptr = skipSpaces(ptr, indent + 1);
            Node elem = Node::None;
            ptr = parseValue(ptr, elem, indent + 1, false, depth + 1);
            ptr = skipSpaces(ptr, 0);
            if (ptr != indent) {
                if (ptr < indent) break;
                fail("Incorrect indentation");
            }
            // The end marker "..." at the collection's own column also ends it. skipSpaces writes
            // one at column 0 at the end of the text.
            if (matches(ptr, "...")) break;
        }
        return ptr;
    }

    static constexpr int MAX_STRING = 4096;
};

// ---------------------------------------------------------------- JSON

class JsonWalk : public ReaderWalkBase {
public:
    using ReaderWalkBase::ReaderWalkBase;

    // The top value must begin with "{" or "[". Its collection starts at depth 1, as the YAML root
    // and the XML root do.
    bool parse(Pos ptr)
    {
        ptr = skipSpaces(ptr);
        if (ptr == NONE || at(ptr) == '\0') return false;
        if (at(ptr) == '{')
            parseMap(ptr, 1);
        else if (at(ptr) == '[')
            parseSeq(ptr, 1);
        else
            fail("left-brace of top level is missing");
        return true;
    }

private:
    bool ended(Pos p) { return p == NONE || at(p) == '\0'; }

    Pos skipSpaces(Pos ptr)
    {
        bool isEof = false;
        bool completed = false;
        while (!isEof && !completed) {
            if (ptr == NONE) fail("Invalid input");
            switch (at(ptr)) {
            case '/': {
                ++ptr;
                if (at(ptr) == '\0') {
                    ptr = gets();
                    if (ended(ptr)) {
                        isEof = true;
                        break;
                    }
                }
                // A "//" comment runs to the line break; meeting a zero first reads the next line
                // and goes on.
                if (at(ptr) == '/') {
                    while (at(ptr) != '\n' && at(ptr) != '\r') {
                        if (at(ptr) == '\0') {
                            ptr = gets();
                            if (ended(ptr)) {
                                isEof = true;
                                break;
                            }
                        } else {
                            ++ptr;
                        }
                    }
                } else if (at(ptr) == '*') {
                    ++ptr;
                    // A block comment may span lines, and its closing "*" and "/" may fall on
                    // different lines.
                    for (;;) {
                        if (at(ptr) == '\0') {
                            ptr = gets();
                            if (ended(ptr)) {
                                isEof = true;
                                break;
                            }
                        } else if (at(ptr) == '*') {
                            ++ptr;
                            if (at(ptr) == '\0') {
                                ptr = gets();
                                if (ended(ptr)) {
                                    isEof = true;
                                    break;
                                }
                            }
                            if (at(ptr) == '/') {
                                ++ptr;
                                break;
                            }
                        } else {
                            ++ptr;
                        }
                    }
                } else {
                    fail("Not supported escape character");
                }
                break;
            }
            case '\t':
            case ' ': ++ptr; break;
            case '\0':
            case '\n':
            case '\r':
                ptr = gets();
                if (ended(ptr)) isEof = true;
                break;
            default:
                // Any other control byte stops the reader; a printable byte ends the skipping.
                if (!isPrint(at(ptr))) fail("Invalid character in the stream");
                completed = true;
                break;
            }
        }
        // Reaching the end of the text between tokens always fails after clearing the buffer and
        // setting the end flag. A JSON text therefore reads only if its top value closes before
        // the text ends.
        if (isEof || !completed) {
            ptr = 0;
            put(0, '\0');
            setEof();
            if (!completed) fail("Abort at parse time");
        }
        return ptr;
    }

    // The row is the run of printable bytes up to a "," or a quote, with no indentation rule. The
    // next call starts on that quote, finds an empty row and so ends the data.
    bool base64Row(Pos ptr, int, Pos& beg, Pos& end) override
    {
        beg = end = ptr;
        if (ended(ptr)) return false;
        while (isPrint(at(ptr)) && at(ptr) != ',' && at(ptr) != '"') ++ptr;
        if (at(ptr) == '\0') fail("Unexpected end of line");
        end = ptr;
        return true;
    }

    // Reads a quoted key with no escapes, then skips blanks and comments to the ":" and returns
    // the position after it.
    Pos parseKey(Pos ptr)
    {
        if (ptr == NONE) fail("Invalid input");
        if (at(ptr) != '"') fail("Key must start with '\"'");
        const Pos beg = ptr + 1;
        do {
            ++ptr;
            // Each byte of the key passes the end-of-buffer check, and the key must end on its own
            // line.
            checkEndOfBuffer(ptr);
        } while (isPrint(at(ptr)) && at(ptr) != '"');
        if (at(ptr) != '"') fail("Key must end with '\"'");
        if (ptr == beg) fail("Key is empty");
        ++ptr;
        ptr = skipSpaces(ptr);
        if (ended(ptr)) return NONE;
        if (at(ptr) != ':') fail("Missing ':' between key and value");
        return ++ptr;
    }

    // A value is a quoted string, a number, "true" or "false"; "null" is refused. The caller
    // handles nested collections.
    Pos parseValue(Pos ptr)
    {
        if (ptr == NONE) fail("Invalid value input");
        ptr = skipSpaces(ptr);
        if (ended(ptr)) fail("Unexpected End-Of-File");
        if (at(ptr) == '"') {
            ++ptr;
            Pos beg = ptr;
            std::size_t len = 0;
            // The run is capped at ten characters, enough to see whether the string starts with
            // "$base64$" and so holds binary data.
            for (; (isAlnum(at(ptr)) || at(ptr) == '$') && len <= 9u; ++ptr) ++len;
            if (len >= 8u && matches(beg, "$base64$")) {
                Node unused = Node::None;
                ptr = parseBase64(beg + 8, 0, unused);
                if (at(ptr) != '"') fail("'\"' - right-quote of string is missing");
                return ptr + 1;
            }
            int i = 0;
            ptr = beg;
            // Adds the run from beg up to upTo to the string's length before each escape, line
            // refill or closing quote, failing at MAX_STRING.
            const auto take = [&](Pos upTo) {
                const Pos sz = upTo - beg;
                if (sz > 0) {
                    if (i + sz >= MAX_STRING) fail("string is too long");
                    i += static_cast<int>(sz);
                }
            };
            for (bool matching = false; !matching;) {
                switch (at(ptr)) {
                case '\\':
                    take(ptr);
                    ++ptr;
                    if (i + 1 >= MAX_STRING) fail("string is too long");
                    switch (at(ptr)) {
                    case '\\': case '"': case '\'': case 'n': case 'r': case 't': case 'b': case 'f': ++i; break;
                    case 'u': fail("'\\uXXXX' currently not supported");
                    default: fail("Invalid escape character");
                    }
                    ++ptr;
                    beg = ptr;
                    break;
                case '\0':
                    take(ptr);
                    ptr = gets();
                    if (ended(ptr)) fail("'\"' - right-quote of string is missing");
                    beg = ptr;
                    break;
                case '"':
                    take(ptr);
                    beg = ptr;
                    matching = true;
                    break;
                // A raw line break inside a string is refused.
                case '\n':
                case '\r': fail("'\"' - right-quote of string is missing");
                default: ++ptr; break;
                }
            }
            if (at(ptr) != '"') fail("'\"' - right-quote of string is missing");
            return ptr + 1;
        }
        // An optional sign and the leading digits are stepped one by one with the end-of-buffer
        // check. A "." or "e" after them makes a real (via strtodEnd), otherwise an integer (via
        // strtolEnd); both are measured from the sign.
        if (isDigit(at(ptr)) || at(ptr) == '-' || at(ptr) == '+' || at(ptr) == '.') {
            const Pos beg = ptr;
            if (at(ptr) == '+' || at(ptr) == '-') {
                ++ptr;
                checkEndOfBuffer(ptr);
            }
            while (isDigit(at(ptr))) {
                ++ptr;
                checkEndOfBuffer(ptr);
            }
            if (at(ptr) == '.' || at(ptr) == 'e')
                ptr = strtodEnd(beg);
            else
                ptr = strtolEnd(beg, 0);
            checkEndOfBuffer(ptr);
            // Example: "-" alone fails here, because strtol reads nothing and leaves the end at
            // the sign.
            if (beg >= ptr) fail("Invalid numeric value (does the explicit type match it?)");
            return ptr;
        }
        const Pos beg = ptr;
        int len = 0;
        // Reads up to seven letters, enough to tell the keywords from longer words: "falsey" has
        // length 6 and is refused.
        while (isAlpha(at(ptr)) && len <= 6) {
            ++len;
            ++ptr;
            checkEndOfBuffer(ptr);
        }
        if (len == 4 && matches(beg, "null")) fail("Value 'null' is not supported by this parser");
        if (!((len == 4 && matches(beg, "true")) || (len == 5 && matches(beg, "false")))) fail("Unrecognized value");
        return ptr;
    }

    // An element of a collection at `depth`, as both collections read one.
    Pos parseElement(Pos ptr, int depth)
    {
        // Only a nested collection deepens the recursion; a scalar does not.
        if (at(ptr) == '[') return parseSeq(ptr, depth + 1);
        if (at(ptr) == '{') return parseMap(ptr, depth + 1);
        return parseValue(ptr);
    }

    // Elements are separated by commas. "[]" is accepted, and so is "[1,]", since a "]" right
    // after a comma skips the element.
    Pos parseSeq(Pos ptr, int depth)
    {
        if (depth > static_cast<int>(STORAGE_NESTING_LIMIT)) throw TooDeep{};
        if (ptr == NONE) fail("ptr is NULL");
        if (at(ptr) != '[') fail("'[' - left-brace of seq is missing");
        ++ptr;
        for (;;) {
            ptr = skipSpaces(ptr);
            if (ended(ptr)) break;
            if (at(ptr) != ']') ptr = parseElement(ptr, depth);
            ptr = skipSpaces(ptr);
            if (ended(ptr)) break;
            if (at(ptr) == ',')
                ++ptr;
            else if (at(ptr) == ']')
                break;
            else
                fail("Unexpected character");
        }
        if (ptr == NONE) fail("ptr is NULL");
        if (at(ptr) != ']') fail("']' - right-brace of seq is missing");
        return ptr + 1;
    }

    Pos parseMap(Pos ptr, int depth)
    {
        if (depth > static_cast<int>(STORAGE_NESTING_LIMIT)) throw TooDeep{};
        if (ptr == NONE) fail("ptr is NULL");
        if (at(ptr) != '{') fail("'{' - left-brace of map is missing");
        ++ptr;
        for (;;) {
            ptr = skipSpaces(ptr);
            if (ended(ptr)) break;
            // Only an entry that starts with a quote is parsed; anything else falls to the
            // separator check, so "{,}" reads as an empty map.
            if (at(ptr) == '"') {
                ptr = parseKey(ptr);
                if (ended(ptr)) break;
                ptr = skipSpaces(ptr);
                if (ended(ptr)) break;
                ptr = parseElement(ptr, depth);
            }
            ptr = skipSpaces(ptr);
            if (ended(ptr)) break;
            if (at(ptr) == ',')
                ++ptr;
            else if (at(ptr) == '}')
                break;
            else
                fail("Unexpected character");
        }
        if (ptr == NONE) fail("ptr is NULL");
        if (at(ptr) != '}') fail("'}' - right-brace of map is missing");
        return ptr + 1;
    }

    static constexpr int MAX_STRING = 4096;
};

// ---------------------------------------------------------------- XML

class XmlWalk : public ReaderWalkBase {
public:
    using ReaderWalkBase::ReaderWalkBase;

    // The text must open with "<?xml ... ?>". Each top-level element after it must be
    // <opencv_storage>, parsed as a map at depth 1 and closed by its own tag, and the loop goes on
    // while text remains.
    bool parse(Pos ptr)
    {
        bool ok = false;
        std::string key, key2, typeName;
        Tag tag = Tag::Opening;
        ptr = skipSpaces(ptr, INSIDE_TAG);
        if (ptr == NONE) fail("Invalid input");
        if (!matches(ptr, "<?xml")) fail("Valid XML should start with '<?xml ...?>'");
        ptr = parseTag(ptr, key, typeName, tag);
        while (ptr != NONE && at(ptr) != '\0') {
            ptr = skipSpaces(ptr, 0);
            if (ptr == NONE) fail("Invalid input");
            if (at(ptr) != '\0') {
                ptr = parseTag(ptr, key, typeName, tag);
                if (tag != Tag::Opening || key != "opencv_storage") fail("<opencv_storage> tag is missing");
                Node root = Node::Map;
                ptr = parseValue(ptr, root, 1);
                ptr = parseTag(ptr, key2, typeName, tag);
                if (tag != Tag::Closing || key != key2) fail("</opencv_storage> tag is missing");
                ptr = skipSpaces(ptr, 0);
                ok = true;
            }
        }
        // After the loop the whole text must have been read.
        if (!eof()) fail("Assertion failed");
        return ok;
    }

private:
    // Header is "<?...", Directive is "<!...". Empty is set only when an opening tag ends in "/>".
    enum class Tag { Opening, Closing, Empty, Header, Directive };
    // Modes of skipSpaces: 0 between elements, where a comment may begin; INSIDE_COMMENT while a
    // comment is open, kept across lines; INSIDE_TAG, where a comment start fails.
    static constexpr int INSIDE_COMMENT = 1;
    static constexpr int INSIDE_TAG = 2;

    // The reader's directive mode is never asked for: only 0 (between
    // elements, comments allowed) and inside a tag.
    Pos skipSpaces(Pos ptr, int mode)
    {
        if (ptr == NONE) fail("Invalid input");
        for (;;) {
            if (mode == INSIDE_COMMENT) {
                // A comment ends only at "-->". The scan runs over printable bytes and tabs, so a
                // line end inside the comment drops to the refill below with the mode kept.
                char c = at(ptr);
                while (isPrintOrTab(c) && (c != '-' || at(ptr + 1) != '-' || at(ptr + 2) != '>')) c = at(++ptr);
                if (c == '-') {
                    mode = 0;
                    ptr += 3;
                }
            } else {
                ptr = scan(ptr, [](char b) { return b == ' ' || b == '\t'; });
                const char c = at(ptr);
                if (c == '<' && at(ptr + 1) == '!' && at(ptr + 2) == '-' && at(ptr + 3) == '-') {
                    if (mode != 0) fail("Comments are not allowed here");
                    mode = INSIDE_COMMENT;
                    ptr += 4;
                } else if (isPrint(c)) {
                    break;
                }
            }
            // Any non-printable stop reads the next line: a line end is expected, and other
            // control bytes fail. When the text runs out the skip ends, returning NONE or a
            // position on a zero.
            if (!isPrint(at(ptr))) {
                const char c = at(ptr);
                if (c != '\0' && c != '\n' && c != '\r') fail("Invalid character in the stream");
                ptr = gets();
                if (ptr == NONE || at(ptr) == '\0') break;
            }
        }
        return ptr;
    }

    // A row ends at its first non-printable byte. The data ends at the end of the text or at a
    // "<", the element's closing tag.
    bool base64Row(Pos ptr, int, Pos& beg, Pos& end) override
    {
        beg = end = ptr = skipSpaces(ptr, INSIDE_TAG);
        if (ptr == NONE || at(ptr) == '\0') return false;
        if (at(beg) == '<') return false;
        while (isPrint(at(ptr))) ++ptr;
        if (at(ptr) == '\0') fail("Unexpected end of line");
        end = ptr;
        return true;
    }

    // Reads one tag: its kind from the byte after "<", its name, then name="value" attributes in
    // single or double quotes, up to ">", "?>" for the header, or "/>" for an empty element. Only
    // type_id's value is kept, as typeName. skipSpaces may read new lines between the parts.
    Pos parseTag(Pos ptr, std::string& tagName, std::string& typeName, Tag& tag)
    {
        if (ptr == NONE) fail("Invalid tag input");
        if (at(ptr) == '\0') fail("Unexpected end of the stream");
        if (at(ptr) != '<') fail("Tag should start with '<'");
        ++ptr;
        checkEndOfBuffer(ptr);
        const char first = at(ptr);
        if (isAlnum(first) || first == '_') {
            tag = Tag::Opening;
        } else if (first == '/') {
            tag = Tag::Closing;
            ++ptr;
        } else if (first == '?') {
            tag = Tag::Header;
            ++ptr;
        } else if (first == '!') {
            tag = Tag::Directive;
            // A "<!--" that gets here, rather than being skipped as a comment, stops the reader
            // with an assertion.
            if (at(ptr + 1) == '-' && at(ptr + 2) == '-') fail("Assertion failed");
            ++ptr;
        } else {
            fail("Unknown tag type");
        }
        tagName.clear();
        typeName.clear();
        for (;;) {
            if (!isAlpha(at(ptr)) && at(ptr) != '_') fail("Name should start with a letter or underscore");
            Pos endptr = ptr;
            char c = at(endptr);
            while (isAlnum(c) || c == '_' || c == '-') c = at(++endptr);
            // The name is copied before any refill, because skipSpaces may copy the next line over
            // the buffer.
            std::string attrName(raw(ptr), static_cast<std::size_t>(endptr - ptr));
            ptr = endptr;
            checkEndOfBuffer(ptr);
            if (tagName.empty()) {
                tagName = attrName;
            } else {
                if (tag == Tag::Closing) fail("Closing tag should not contain any attributes");
                // Blanks, and even line breaks, may stand between a name and its "=", and between
                // the "=" and the opening quote.
                if (at(ptr) != '=') {
                    ptr = skipSpaces(ptr, INSIDE_TAG);
                    if (ptr == NONE) fail("Invalid attribute");
                    if (at(ptr) != '=') fail("Attribute name should be followed by '='");
                }
                c = at(++ptr);
                if (c != '"' && c != '\'') {
                    // At the end of the text the reader reads through a null
                    // pointer here; at() refuses it as outside the buffer.
                    ptr = skipSpaces(ptr, INSIDE_TAG);
                    if (at(ptr) != '"' && at(ptr) != '\'')
                        fail("Attribute value should be put into single or double quotes");
                }
                const char quote = at(ptr++);
                endptr = ptr;
                for (;;) {
                    // The value must close on its own line; a zero before the closing quote fails.
                    c = at(endptr++);
                    if (c == quote) break;
                    if (c == '\0') fail("Unexpected end of line");
                }
                if (attrName == "type_id") {
                    // A second type_id on the same tag is refused.
                    if (!typeName.empty()) fail("Assertion failed");
                    // Copied at once, before a later refill reuses the buffer.
                    typeName.assign(raw(ptr), static_cast<std::size_t>(endptr - 1 - ptr));
                }
                ptr = endptr;
            }
            c = at(ptr);
            // Taken before skipping, so in "a='1'b='2'" the missing space between attributes
            // fails, while a line break counts as space.
            const bool haveSpace = isSpace(c) || c == '\0';
            if (c != '>') {
                ptr = skipSpaces(ptr, INSIDE_TAG);
                if (ptr == NONE) fail("Invalid input");
                c = at(ptr);
            }
            if (c == '>') {
                if (tag == Tag::Header) fail("Invalid closing tag for <?xml ...");
                ++ptr;
                break;
            }
            if (c == '?' && tag == Tag::Header) {
                if (at(ptr + 1) != '>') fail("Invalid closing tag for <?xml ...");
                ptr += 2;
                break;
            }
            if (c == '/' && at(ptr + 1) == '>' && tag == Tag::Opening) {
                tag = Tag::Empty;
                ptr += 2;
                break;
            }
            if (!haveSpace) fail("There should be space between attributes");
        }
        return ptr;
    }

    // The library's convertToCollection on a node of kind `node`.
    void toCollection(Node& node, Node type)
    {
        // A node already of the wanted kind stays as it is, an empty one takes the kind, and a
        // scalar may become a sequence; any other change fails. An Int asked to become a Map fails
        // the assertion, and a Map asked to become a Seq fails as not convertible.
        if (node == type) return;
        if (node != Node::None) {
            if (type != Node::Seq) fail("Assertion failed");
            if (node != Node::Int && node != Node::Real && node != Node::String)
                fail("The node cannot be converted to collection");
        }
        node = type;
    }

    // The library's addNode into `collection`: named unless the key is
    // empty or "_".
    void addNode(Node& collection, const std::string& key)
    {
        // A child without a name makes its parent a sequence, a named child a map. The first child
        // fixes the kind: <a>1</a> followed by <_>2</_> under the same parent fails, because the
        // map cannot become a sequence.
        const bool noName = key.empty() || key == "_";
        toCollection(collection, noName ? Node::Seq : Node::Map);
        if (noName != (collection == Node::Seq))
            fail(noName ? "Map element should have a name" : "Sequence element should not have name (use <_></_>)");
    }

    // Reads an element's content, child elements and literals, until a "</" or the end of the
    // text. valueType is the kind type_id asked for on entry: under "str" any literal reads as a
    // string, and the element stops after its first literal.
    Pos parseValue(Pos ptr, Node& node, int depth)
    {
        if (depth > static_cast<int>(STORAGE_NESTING_LIMIT)) throw TooDeep{};
        if (ptr == NONE) fail("Invalid input");
        bool haveSpace = true;
        const Node valueType = node;
        std::string key, key2, typeName;
        for (;;) {
            char c = at(ptr);
            // Blanks, a line's end or the start of a comment go through skipSpaces, which also
            // records that a separator was seen.
            if (isSpace(c) || c == '\0' || (c == '<' && at(ptr + 1) == '!' && at(ptr + 2) == '-')) {
                ptr = skipSpaces(ptr, 0);
                if (ptr == NONE) fail("Invalid input");
                haveSpace = true;
                c = at(ptr);
            }
            const char d = at(ptr + 1);
            if (c == '<' || c == '\0') {
                // A "</" or the end of the text ends the content; the caller reads the closing
                // tag.
                if (d == '/' || c == '\0') break;
                Tag tag = Tag::Opening;
                ptr = parseTag(ptr, key, typeName, tag);
                if (tag == Tag::Directive) fail("Directive tags are not allowed here");
                if (tag == Tag::Empty) fail("Empty tags are not supported");
                if (tag != Tag::Opening) fail("Assertion failed");
                Node elem = Node::None;
                bool binary = false;
                if (typeName == "str")
                    elem = Node::String;
                else if (typeName == "map")
                    elem = Node::Map;
                else if (typeName == "seq")
                    elem = Node::Seq;
                else if (typeName == "binary")
                    binary = true;
                // The child is added to the parent before its content is read, so a wrong mix of
                // named and nameless children fails before recursing.
                addNode(node, key);
                if (!binary) {
                    ptr = parseValue(ptr, elem, depth + 1);
                } else {
                    ptr = parseBase64(ptr, 0, elem);
                    ptr = skipSpaces(ptr, 0);
                    if (ptr == NONE) fail("Invalid input");
                }
                ptr = parseTag(ptr, key2, typeName, tag);
                if (tag != Tag::Closing || key2 != key) fail("Mismatched closing tag");
                haveSpace = true;
                continue;
            }
            // Two literals need white space between them, so "1 2" reads as two while "1<" does
            // not need any. A literal right after a child element passes, because each closing tag
            // sets haveSpace.
            if (!haveSpace) fail("There should be space between literals");
            // A second literal, or a literal after child elements, makes the node a sequence with
            // one more nameless element.
            if (node != Node::None) {
                toCollection(node, Node::Seq);
                addNode(node, std::string());
            }
            Node literal = Node::String;
            if (valueType != Node::String &&
                (isDigit(c) || ((c == '-' || c == '+') && (isDigit(d) || d == '.')) || (c == '.' && isAlnum(d)))) {
                // The same number test as YAML: digits after an optional sign, then a "." or "e"
                // selects a real.
                Pos endptr = ptr + (c == '-' || c == '+');
                while (isDigit(at(endptr))) ++endptr;
                if (at(endptr) == '.' || at(endptr) == 'e') {
                    endptr = strtodEnd(ptr);
                    literal = Node::Real;
                } else {
                    endptr = strtolEnd(ptr, 0);
                    literal = Node::Int;
                }
                if (endptr == ptr) fail("Invalid numeric value (does the explicit type match it?)");
                ptr = endptr;
                checkEndOfBuffer(ptr);
            } else {
                int i = 0;
                const bool quoted = c == '"';
                // Unquoted text starts one byte back, so the loop's pre-increment lands on its
                // first character.
                if (!quoted) --ptr;
                for (;;) {
                    c = at(++ptr);
                    checkEndOfBuffer(ptr);
                    if (!isAlnum(c)) {
                        if (c == '"') {
                            if (!quoted) fail("Literal \" is not allowed within a string. Use &quot;");
                            ++ptr;
                            break;
                        }
                        // An unquoted literal ends at a blank, a "<" or the line's end. A quoted
                        // one must close before a "<" or the line's end, while blanks belong to
                        // it.
                        if (!isPrint(c) || c == '<' || (!quoted && isSpace(c))) {
                            if (quoted) fail("Closing \" is expected");
                            break;
                        }
                        if (c == '\'' || c == '>') fail("Literal ' or > are not allowed. Use &apos; or &gt;");
                        // "&#N;" and "&#xN;" must give a value no greater than 255 and end in ";".
                        // Named entities must be alphanumeric and end in ";". The five standard
                        // names count as one character; any other name adds its length plus three,
                        // so "&foo;" adds 6.
                        if (c == '&') {
                            Pos endptr = NONE;
                            if (at(++ptr) == '#') {
                                int base = 10;
                                ++ptr;
                                if (at(ptr) == 'x') {
                                    base = 16;
                                    ++ptr;
                                }
                                char* end = nullptr;
                                const int val = static_cast<int>(std::strtol(rawMutable(ptr), &end, base));
                                endptr = static_cast<Pos>(end - m_buffer.data());
                                tick(static_cast<std::uint64_t>(endptr >= ptr ? endptr - ptr : 0) + 1);
                                if (static_cast<unsigned>(val) > 255u || at(endptr) != ';')
                                    fail("Invalid numeric value in the string");
                            } else {
                                endptr = ptr;
                                do c = at(++endptr);
                                while (isAlnum(c));
                                if (c != ';') fail("Invalid character in the symbol entity name");
                                const Pos len = endptr - ptr;
                                const bool known = (len == 2 && (matches(ptr, "lt") || matches(ptr, "gt"))) ||
                                                   (len == 3 && matches(ptr, "amp")) ||
                                                   (len == 4 && (matches(ptr, "apos") || matches(ptr, "quot")));
                                if (!known) {
                                    if (len + 2 + i >= MAX_STRING) fail("string is too long");
                                    i += static_cast<int>(len + 2);
                                }
                            }
                            ptr = endptr;
                            checkEndOfBuffer(ptr);
                        }
                    }
                    if (i + 1 >= MAX_STRING) fail("Too long string literal");
                    ++i;
                }
            }
            if (node == Node::None) node = literal;
            if (valueType != Node::None && valueType != Node::Seq && valueType != Node::Map) break;
            haveSpace = false;
        }
        return ptr;
    }

    static constexpr int MAX_STRING = 4096;
};

// A fixed number of steps per byte plus a fixed base, so the budget is linear in the text's size.
std::uint64_t budgetFor(std::size_t size)
{
    return READER_WALK_STEPS_PER_BYTE * static_cast<std::uint64_t>(size) + READER_WALK_BASE_STEPS;
}

// Runs the reader's opening and one format's parse; the signature decides
// the format as the library's open does.
template <typename Walk>
void runWalk(Walk& walk, ReaderWalk& result)
{
    // Every exception a walk throws maps to one verdict, and the step count is recorded after the
    // try, on every path.
    try {
        walk.start();
        if (walk.parse(0)) {
            result.verdict = ReaderVerdict::Reads;
        } else {
            // open() returns false without an error.
            result.verdict = ReaderVerdict::Fails;
            result.detail = "no document";
            result.line = walk.line();
        }
    } catch (const LibraryError& e) {
        result.verdict = ReaderVerdict::Fails;
        result.detail = e.what;
        result.line = e.line;
    } catch (const Stall& e) {
        result.verdict = ReaderVerdict::WouldNotFinish;
        result.detail = e.why;
        result.line = e.line;
    } catch (const OutsideBuffer& e) {
        result.verdict = ReaderVerdict::ReadsOutsideItsBuffer;
        result.line = e.line;
    } catch (const TooDeep&) {
        result.verdict = ReaderVerdict::NestedTooDeeply;
        // TooDeep carries no line, so the walk's current line is reported.
        result.line = walk.line();
    }
    result.steps = walk.steps();
}

} // namespace

namespace {

// The opening every format shares: the library reads up to 16 bytes of the
// first line to find the signature, then starts over past a byte-order mark
// with the first three bytes of its buffer cleared (its zero-filled buffer
// keeps the rest of those bytes as stale ones).
template <typename Base>
class Opened : public Base {
public:
    using Base::Base;

    // Must run before parse(0). It sets up a zeroed 40-byte buffer, reads the signature, and
    // rewinds the text to just past any byte-order mark, so parse's first gets() reads the first
    // line again.
    void start()
    {
        this->m_buffer.assign(40, '\0');
        this->m_pos = 0;
        // The signature read: at most 16 bytes of the first line.
        if (this->getsLine(16) == NONE) this->fail("Assertion failed");
        // Format dispatch happened before; here only the restart.
        const std::size_t bom = (static_cast<unsigned char>(this->m_buffer[0]) == 0xEF &&
                                 static_cast<unsigned char>(this->m_buffer[1]) == 0xBB &&
                                 static_cast<unsigned char>(this->m_buffer[2]) == 0xBF)
                                    ? 3
                                    : 0;
        this->m_pos = bom;
        // With the first three bytes cleared, position 0 holds a zero, so each format's first
        // skipSpaces calls gets() at once.
        this->m_buffer[0] = this->m_buffer[1] = this->m_buffer[2] = '\0';
    }
};

} // namespace

ReaderWalk walkStorageReader(const std::string& text)
{
    ReaderWalk result;
    const char* data = text.c_str();
    // Taking strlen means the walk sees the text only up to its first zero byte.
    const std::size_t size = std::strlen(data);
    // The signature, as the library reads it: the first line's first 16
    // bytes, past a UTF-8 byte-order mark.
    std::size_t lineEnd = 0;
    while (lineEnd < size && data[lineEnd] != '\n') ++lineEnd;
    if (lineEnd < size) ++lineEnd;
    // Example: a first line "%YAML:1.0\n" fits within the 16 bytes; a longer line is cut at 16.
    const std::string head(data, std::min<std::size_t>(lineEnd, 16));
    // An empty text has no signature at all.
    if (head.empty()) {
        result.verdict = ReaderVerdict::Fails;
        result.detail = "Assertion failed";
        return result;
    }
    const std::size_t bom = head.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // Signatures are compared right after any byte-order mark: "%YAML", "{" and "<?xml", tested in
    // that order, pick the format.
    const auto signature = [&](const char* s) { return head.compare(bom, std::strlen(s), s) == 0; };
    const std::uint64_t budget = budgetFor(size);
    if (signature("%YAML")) {
        result.format = ReaderFormat::Yaml;
        Opened<YamlWalk> walk(data, size, budget);
        runWalk(walk, result);
        // The skipped-text note is kept whatever verdict the walk ended with, so a caller sees
        // both.
        if (walk.skippedText) {
            result.skipsTextAfterDocument = true;
            result.skipLine = walk.skippedLine;
        }
    } else if (signature("{")) {
        result.format = ReaderFormat::Json;
        Opened<JsonWalk> walk(data, size, budget);
        runWalk(walk, result);
    } else if (signature("<?xml")) {
        result.format = ReaderFormat::Xml;
        Opened<XmlWalk> walk(data, size, budget);
        runWalk(walk, result);
    } else {
        result.verdict = ReaderVerdict::Fails;
        // A text that is only a byte-order mark reads as invalid input; anything else without a
        // known signature is an unsupported format.
        result.detail = bom == size ? "Input file is invalid" : "Unsupported file storage format";
    }
    return result;
}

} // namespace halvern_sdk::platform

// The guard in front of the storage library: what it lets through must be
// safe for the library's recursive readers, and what every storage file of
// the system looks like must pass.

#include "platform/storage/GuardedStorageText.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "tests/support/TempDir.h"

namespace halvern_sdk::platform {
namespace {

std::string repeated(const std::string& head, const std::string& level, int count, const std::string& tail = "")
{
    std::string text = head;
    for (int i = 0; i < count; ++i) text += level;
    return text + tail;
}

const std::string kXmlHead = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
const std::string kYamlHead = "%YAML:1.0\n---\n";
const std::string kBom = "\xEF\xBB\xBF";

std::string base64(const std::string& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// Binary data of the storage library: a 24-byte header naming the element
// types up to its first blank, then the elements.
std::string binaryData(const std::string& types, const std::string& elements = "")
{
    return base64(types + std::string(24 - types.size(), ' ') + elements);
}

// Headers that name no element to read: nothing, digits only, and counts
// whose sum wraps below zero in the reader's int.
const std::string kNoTypes = binaryData("");
const std::string kDigitsOnly = binaryData("12");
const std::string kWrappedCounts = binaryData("2000000000u2000000000u", "\x01\x02");
// One byte: a header the reader reads elements with.
const std::string kBytes = binaryData("u", "\x01\x02\x03");

} // namespace

TEST(ReadBoundedFile, ReadsOrdinaryFilesWithinTheLimit)
{
    test::TempDir dir;
    const std::string file = test::writeFile(dir / "data.yml", "%YAML:1.0\n---\na: 1\n").string();
    std::string text = "stale";
    EXPECT_EQ(readBoundedFile(file, 1024, text), FileReadStatus::Ok);
    EXPECT_EQ(text, "%YAML:1.0\n---\na: 1\n");
    EXPECT_EQ(readBoundedFile(file, text.size(), text), FileReadStatus::Ok);

    const std::string empty = test::writeFile(dir / "empty.yml", "").string();
    EXPECT_EQ(readBoundedFile(empty, 0, text), FileReadStatus::Ok);
    EXPECT_TRUE(text.empty());
}

// Files that are no storage files are refused without being read: a device
// that never ends and a pipe that waits for a writer would never return.
TEST(ReadBoundedFile, RefusesWhatIsNoOrdinaryFileOfBoundedSize)
{
    test::TempDir dir;
    const std::string fifo = (dir / "pipe.xml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = test::writeFile(dir / "big.yml", std::string(101, 'x')).string();
    const struct {
        const char* name;
        std::string path;
        FileReadStatus status;
        const char* description;
    } cases[] = {
        {"missing file", (dir / "absent.yml").string(), FileReadStatus::Missing, "missing or cannot be opened"},
        {"a device that never ends", "/dev/zero", FileReadStatus::NotRegular, "not a regular file"},
        {"a pipe", fifo, FileReadStatus::NotRegular, "not a regular file"},
        {"a folder", dir.path().string(), FileReadStatus::NotRegular, "not a regular file"},
        {"larger than the limit", big, FileReadStatus::TooLarge, "too large"},
        // Listed with size 0, yet reading it fails.
        {"a read error", "/proc/self/mem", FileReadStatus::ReadError, "cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "stale";
        EXPECT_EQ(readBoundedFile(c.path, 100, text), c.status);
        EXPECT_TRUE(text.empty());
        EXPECT_STREQ(describe(c.status), c.description);
    }
}

TEST(GuardedStorageText, DecidesXmlAsTheStorageLibraryDoes)
{
    EXPECT_TRUE(looksLikeXml("<?xml version=\"1.0\"?>"));
    EXPECT_TRUE(looksLikeXml(" \r\n\t<opencv_storage>"));
    EXPECT_TRUE(looksLikeXml("\xEF\xBB\xBF<?xml version="));
    EXPECT_FALSE(looksLikeXml("%YAML:1.0\n<a>"));
    EXPECT_FALSE(looksLikeXml("{ \"a\": 1 }"));
    EXPECT_FALSE(looksLikeXml(""));
    EXPECT_FALSE(looksLikeXml(" \n"));
}

TEST(GuardedStorageText, NestingBoundCountsWhatTheReadersRecurseOn)
{
    const struct {
        const char* text;
        bool xml;
        size_t depth;
    } cases[] = {
        {"<a><b/><c><d>1</d></c></a>", true, 3},
        {"<?xml version=\"1.0\"?><a>[[[{</a>", true, 1},  // brackets are text in XML
        {"a: [ [ 1 ], { b: [ 2 ] } ]", false, 3},
        {"a:\n   b:\n      c: 1\n", false, 6},  // indentation
        {"- - - 1\n", false, 3},                 // one-line block sequences
        {"a: - - 1\n", false, 2},                // sequences as a key's value
        {"a:\n  - [ 1 ]\n", false, 4},           // block and flow on top of each other
        {"a: x-y - z\n", false, 1},              // a dash inside a word is no marker
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(storageNestingBound(c.text, c.xml), c.depth);
    }
}

// Texts that overflow the library's stack or make its XML reader run past
// the end of the text are refused with the reason.
TEST(GuardedStorageText, RefusesTextsTheLibraryCannotReadSafely)
{
    const struct {
        const char* name;
        std::string text;
        StorageTextStatus status;
        const char* message;
    } cases[] = {
        {"XML elements nested without end", repeated(kXmlHead, "<a>", 40000), StorageTextStatus::NestedTooDeeply,
         "nested too deeply"},
        {"YAML flow sequences nested without end", repeated(kYamlHead + "a: ", "[ ", 120000),
         StorageTextStatus::NestedTooDeeply, "nested too deeply"},
        {"YAML flow mappings nested without end", repeated(kYamlHead + "a: ", "{b: ", 120000),
         StorageTextStatus::NestedTooDeeply, "nested too deeply"},
        {"YAML block sequences on one line", repeated(kYamlHead, "- ", 50000, "1\n"),
         StorageTextStatus::NestedTooDeeply, "nested too deeply"},
        {"YAML block sequences after a key", repeated(kYamlHead + "a:\n  ", "- ", 50000, "1\n"),
         StorageTextStatus::NestedTooDeeply, "nested too deeply"},
        {"YAML block sequences as a key's value", repeated(kYamlHead + "a: ", "- ", 50000, "1\n"),
         StorageTextStatus::NestedTooDeeply, "nested too deeply"},
        {"YAML block mappings indented without end", repeated(kYamlHead + "hand:\n", " ", 5000, "a: 1\n"),
         StorageTextStatus::NestedTooDeeply, "nested too deeply"},
        {"YAML blocks and flows nested together", repeated(kYamlHead + "a:\n", " ", 300, repeated("b: ", "[ ", 300)),
         StorageTextStatus::NestedTooDeeply, "nested too deeply"},
        // The library's XML reader runs past the end of these and crashes.
        {"XML cut right after an attribute's =", "<?xml version=", StorageTextStatus::MalformedXml,
         "not well-formed XML"},
        {"XML cut inside a matrix tag", kXmlHead + "<R type_id=", StorageTextStatus::MalformedXml,
         "not well-formed XML"},
        {"XML with a byte-order mark cut after an =", "\xEF\xBB\xBF<?xml version=", StorageTextStatus::MalformedXml,
         "not well-formed XML"},
        {"XML element left open", kXmlHead + "<a>1</a>\n", StorageTextStatus::MalformedXml, "not well-formed XML"},
        {"XML cut inside a closing tag", kXmlHead + "<loop>1</lo", StorageTextStatus::MalformedXml,
         "not well-formed XML"},
        // Beyond the checking parser's own limit of a hundred levels.
        {"XML nested deeper than the checking parser reads", repeated(kXmlHead, "<a>", 200),
         StorageTextStatus::MalformedXml, "not well-formed XML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        EXPECT_EQ(checkStorageText(c.text, looksLikeXml(c.text), message), c.status);
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
}

// Texts on which the storage library's reader would never return, each with
// its reason and the line the reader is at; with a byte-order mark in front
// (which the reader skips) they are refused the same way.
TEST(GuardedStorageText, RefusesTextsTheReaderWouldNeverFinish)
{
    const std::string dash = "the storage reader would not finish on it: a \"-\" after the end of a document opens "
                             "no new one (line ";
    const std::string noTypes =
        "the storage reader would not finish on it: binary data whose header names no element to read (line ";
    // The second line is one long string; each "!!binary" at a line's end
    // sends the reader two bytes past it, where that string's stale bytes
    // hold binary data it reads again: its work grows with the number of
    // such lines times the long line's length.
    const std::string rereads = "%YAML:1.0\na: " + std::string(10, 'x') + kBytes + std::string(20000, 'A') + "\n" +
                                repeated("", "b: !!binary\n", 500);
    const struct {
        const char* name;
        std::string text;
        StorageTextStatus status;
        std::string message;
    } cases[] = {
        // After a flow root the reader steps three bytes on and meets the "-".
        {"flow root, then a line holding a dash", kYamlHead + "[1]\nxx -\n\n", StorageTextStatus::DashAfterDocument,
         dash + "4)"},
        {"the same with CR LF line ends", "%YAML:1.0\r\n---\r\n[1]\r\nxx -\r\n\r\n",
         StorageTextStatus::DashAfterDocument, dash + "4)"},
        {"flow map root, then a line holding a dash", kYamlHead + "{a: 1}\nxx -\n\n",
         StorageTextStatus::DashAfterDocument, dash + "4)"},
        // Three bytes on from a lone "-" lie past its line's end, where the
        // longer line before left " -2]".
        {"flow root, then a lone dash on a shorter line", kYamlHead + "[1, -2]\n-\n\n",
         StorageTextStatus::DashAfterDocument, dash + "4)"},
        {"flow root, then a dash on a longer line", kYamlHead + "[1]\n  x  -\n\n", StorageTextStatus::DashAfterDocument,
         dash + "4)"},
        {"flow root, a separator, then a block sequence", kYamlHead + "[1]\n---\n- 2\n",
         StorageTextStatus::DashAfterDocument, dash + "5)"},
        // A block collection ends at a less indented line; the reader steps
        // three bytes on into what the longer line before left.
        {"block sequence indented, then a less indented dash (40 bytes)",
         "%YAML:1.0\n" + std::string(18, ' ') + "-[4,5,7]\n-\n\n", StorageTextStatus::DashAfterDocument, dash + "3)"},
        {"indented document, then a separator and a dash", "%YAML:1.0\n   a: 1\n---\n-\n- 1\n",
         StorageTextStatus::DashAfterDocument, dash + "4)"},
        {"dash after the document's end", "%YAML:1.0\n- 1\n...\n- 2\n", StorageTextStatus::DashAfterDocument,
         dash + "4)"},
        {"dash after comments and a directive past the end", "%YAML:1.0\na: 1\n...\n# c\n%YAML:1.0\n  -x\n",
         StorageTextStatus::DashAfterDocument, dash + "6)"},
        {"dash after an empty document", "%YAML:1.0\n---\n...\n-\n\n", StorageTextStatus::DashAfterDocument,
         dash + "4)"},
        // Binary data whose header names no element: every round of the
        // reader's loop reads nothing. All three readers have it.
        {"YAML binary data without element types", "%YAML:1.0\na: !!binary |\n  " + kNoTypes + "\n",
         StorageTextStatus::WouldNotFinish, noTypes + "3)"},
        {"YAML binary data with counts only", "%YAML:1.0\na: !!binary |\n  " + kDigitsOnly + "\n",
         StorageTextStatus::WouldNotFinish, noTypes + "3)"},
        {"YAML binary data whose counts wrap", "%YAML:1.0\na: !!binary |\n  " + kWrappedCounts + "\n",
         StorageTextStatus::WouldNotFinish, noTypes + "3)"},
        // "!!binary" at a line's end: the reader reads its data two bytes
        // past that line's end, from what the line before left there.
        {"YAML binary data in stale bytes", "%YAML:1.0\na: " + std::string(10, 'x') + kNoTypes + "\nb: !!binary\nc: 1\n",
         StorageTextStatus::WouldNotFinish, noTypes + "3)"},
        {"JSON binary data without element types", "{\"a\": \"$base64$" + kNoTypes + "\"}\n",
         StorageTextStatus::WouldNotFinish, noTypes + "1)"},
        {"well-formed XML binary data without element types",
         kXmlHead + "<a type_id=\"binary\">\n" + kNoTypes + "\n</a>\n</opencv_storage>\n",
         StorageTextStatus::WouldNotFinish, noTypes + "4)"},
        {"stale bytes read again line after line", rereads, StorageTextStatus::WouldNotFinish,
         "the storage reader would not finish on it: it reads on far beyond the length of the text (line "},
    };
    for (const auto& c : cases) {
        for (const std::string& mark : {std::string(), kBom}) {
            SCOPED_TRACE(std::string(c.name) + (mark.empty() ? "" : ", with a byte-order mark"));
            const std::string text = mark + c.text;
            std::string message;
            EXPECT_EQ(checkStorageText(text, looksLikeXml(text), message), c.status);
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        }
    }
}

// Texts the reader would read only in part, or only by reading outside its
// buffer, are refused too.
TEST(GuardedStorageText, RefusesTextsTheReaderWouldReadWrongly)
{
    const std::string skips = "text after the end of a document that the storage reader would skip unread (line ";
    const struct {
        const char* name;
        std::string text;
        StorageTextStatus status;
        std::string message;
    } cases[] = {
        // The document ends at the less indented last line, never read.
        {"indented map, then a key at the margin", "%YAML:1.0\n   a: 1\nb: 2\n",
         StorageTextStatus::SkipsTextAfterDocument, skips + "3)"},
        // Three bytes past the flow root are stepped over unread.
        {"flow root, then more on its line", kYamlHead + "{a: 1} -\n\n", StorageTextStatus::SkipsTextAfterDocument,
         skips + "3)"},
        {"indented map, then a key with a stale column", "%YAML:1.0\n   a: 1\nbc\n---\nc: 3\n",
         StorageTextStatus::SkipsTextAfterDocument, skips + "3)"},
        // A key that starts with ":" at the margin: the reader looks at the
        // byte before its buffer.
        {"key without a name at the margin", "%YAML:1.0\na: 1\n: 2\n", StorageTextStatus::ReadsOutsideBuffer,
         "the storage reader would read outside its line buffer (line 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        EXPECT_EQ(checkStorageText(c.text, looksLikeXml(c.text), message), c.status);
        EXPECT_EQ(message, c.message);
    }
}

// Nesting far deeper than any storage file, yet well-formed, and texts of
// the shapes next to the refused ones pass the guard, and the library reads
// them.
TEST(GuardedStorageText, SaneTextsPass)
{
    const std::string flows = repeated(kYamlHead + "a: ", "[ ", 100, "1") + repeated("", " ]", 100, "\n");
    const std::string blocks = repeated(kYamlHead + "a:\n  ", "- ", 100, "1\n");
    const std::string xml = repeated(kXmlHead, "<a>", 90, "1") + repeated("", "</a>", 90, "</opencv_storage>\n");
    // Shapes near the refused ones that the YAML reader reads in full.
    const std::string nearMisses[] = {
        kYamlHead + "a: 1\n",
        "%YAML:1.0\n   a: 1\n# a comment at the margin\n   b: 2\n",
        "%YAML:1.0\n- 1\n...\n",
        "%YAML:1.0\n- 1\n...\n---\n- 2\n",
        "%YAML:1.0\n[1, \"- ]\", -2]\n",
        "%YAML:1.0\r\na: 1\r\nb:\r\n  - 2\r\n",
        kYamlHead + "a: 1\n" + std::string(1, '\0') + "...\n-\n\n",
        // Separators and markers between documents, and at the end.
        kYamlHead + "[1]\n---\n[2]\n",
        kYamlHead + "- 1\n...\n",
        kYamlHead + "- 1\n...\n---\n",
        kBom + kYamlHead + "a: [1, -2]\nb: - 1\n",
        // Binary data the readers read to its end, in the three formats.
        "%YAML:1.0\na: !!binary |\n  " + kBytes + "\nb: 1\n",
        "{\"a\": \"$base64$" + kBytes + "\", \"b\": [1, 2.5, true]}\n",
        kXmlHead + "<a type_id=\"binary\">\n" + kBytes + "\n</a>\n<b>1</b>\n</opencv_storage>\n",
    };
    std::vector<std::string> texts = {flows, blocks, xml, kXmlHead + "<a>1</a></opencv_storage>\n"};
    texts.insert(texts.end(), std::begin(nearMisses), std::end(nearMisses));
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        std::string message = "stale";
        EXPECT_EQ(checkStorageText(text, looksLikeXml(text), message), StorageTextStatus::Ok);
        EXPECT_TRUE(message.empty());
        cv::FileStorage fs;
        EXPECT_TRUE(fs.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY));
    }
}

} // namespace halvern_sdk::platform

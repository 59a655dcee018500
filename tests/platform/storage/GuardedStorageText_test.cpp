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
        // The YAML reader never returns on these: after the document it meets
        // a "-" (read again from an earlier line, or after "...") and waits
        // for a "---" without moving on.
        {"YAML sequence indented, then a less indented dash (40 bytes)",
         "%YAML:1.0\n" + std::string(18, ' ') + "-[4,5,7]\n-\n\n", StorageTextStatus::IndentedBelowDocument,
         "a line less indented than its document's first line"},
        {"YAML map indented, then a key at the margin", "%YAML:1.0\n   a: 1\nb: 2\n",
         StorageTextStatus::IndentedBelowDocument, "a line less indented"},
        {"YAML indented document, then a document marker", "%YAML:1.0\n   a: 1\n---\n-\n- 1\n",
         StorageTextStatus::IndentedBelowDocument, "a line less indented"},
        {"YAML dash after the document's end", "%YAML:1.0\n- 1\n...\n- 2\n", StorageTextStatus::DashAfterDocument,
         "a \"-\" after the end of a document"},
        {"YAML dash after comments and a directive past the end", "%YAML:1.0\na: 1\n...\n# c\n%YAML:1.0\n  -x\n",
         StorageTextStatus::DashAfterDocument, "a \"-\" after the end"},
        {"YAML dash after an empty document", "%YAML:1.0\n---\n...\n-\n\n", StorageTextStatus::DashAfterDocument,
         "a \"-\" after the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        EXPECT_EQ(checkStorageText(c.text, looksLikeXml(c.text), message), c.status);
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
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

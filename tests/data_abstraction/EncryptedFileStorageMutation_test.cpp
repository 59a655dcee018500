// Damaged data files, plain and enciphered, must either open (and then be
// readable node by node), or be refused, or leave with the storage
// library's own exception; nothing else, and never a crash.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "data_abstraction/EncryptedFileStorage.h"
#include "data_abstraction/Encryption.h"
#include "tests/data_abstraction/MutationSupport.h"
#include "tests/platform/crypto/ScopedCipherEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"

using namespace halvern_sdk::data_abstraction;
using halvern_sdk::test::CapturingSink;
using halvern_sdk::test::TempDir;
using halvern_sdk::test::writeFile;
namespace mutation = halvern_sdk::test::mutation;

namespace {

// A storage shaped like the engine's data files: a sequence of maps with
// matrices, strings and numbers.
std::string storageText(int format)
{
    cv::FileStorage fs(".x", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | format);
    fs << "modalities" << "[" << "ColorGradient" << "Skin" << "]";
    fs << "classes" << "[";
    for (int c = 0; c < 2; ++c) {
        fs << "{" << "class_id" << (c == 0 ? "finger" : "finger_inverted") << "pyramid_levels" << 1;
        fs << "template_pyramids" << "[";
        for (int t = 0; t < 2; ++t) {
            fs << "{" << "template_id" << t << "rotation" << 15 * t << "scale" << 1.0 + 0.2 * t;
            fs << "features" << "[" << "[:" << 3 << 4 << 1 << "]" << "[:" << 9 << 2 << 7 << "]" << "]";
            fs << "mask" << (cv::Mat_<uint8_t>(2, 3) << 0, 255, 255, 0, 255, 0);
            fs << "}";
        }
        fs << "]" << "}";
    }
    fs << "]";
    fs << "histogram" << (cv::Mat_<float>(2, 2) << 0.25f, 0.5f, 0.125f, 1.0f);
    return fs.releaseAndGetString();
}

// Visits every node, reading each leaf as the engine's readers would.
void walk(const cv::FileNode& node, int depth = 0)
{
    if (depth > 64) return;
    if (node.isMap() || node.isSeq()) {
        for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) walk(*it, depth + 1);
        if (node.isMap() && !node["rows"].empty()) {
            cv::Mat m;
            node >> m;  // may throw cv::Exception on a damaged matrix
        }
        return;
    }
    if (node.isString()) (void)static_cast<std::string>(node);
    else if (node.isInt()) (void)static_cast<int>(node);
    else if (node.isReal()) (void)static_cast<double>(node);
}

// The same, where a damaged value may throw as it does for every reader.
void walkTolerant(const cv::FileNode& node)
{
    try {
        walk(node);
    } catch (const cv::Exception&) {
    }
}

// Opens `file` the way every reader does and checks the outcome is one of
// the three documented ones.
void expectCleanOutcome(const std::string& file, const mutation::Mutant& m)
{
    CapturingSink sink;
    EncryptedFileStorage storage;
    bool opened = false;
    try {
        opened = storage.open(file, cv::FileStorage::READ);
        if (!opened) {
            EXPECT_GT(sink.count(), 0u) << "refused without a report: " << m.what;
        }
    } catch (const cv::Exception&) {
        EXPECT_FALSE(storage.isOpened()) << "exception left the storage open: " << m.what;
        return;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception " << e.what() << ": " << m.what;
        return;
    }
    EXPECT_EQ(storage.isOpened(), opened) << m.what;
    if (opened) walkTolerant(storage.root());
}

class EncryptedFileStorageMutation : public ::testing::TestWithParam<int> {
protected:
    halvern_sdk::test::ScopedCipherEnvironment m_key{"00112233445566778899aabbccddeeff",
                                                     "0f0e0d0c0b0a09080706050403020100"};
    TempDir m_dir;

    static std::string encipher(const std::string& plain)
    {
        std::istringstream in(plain);
        std::ostringstream out;
        EXPECT_EQ(Encryption::encrypt(in, out), RESULT_OK);
        return out.str();
    }
};

} // namespace

TEST_P(EncryptedFileStorageMutation, DamagedPlainFile)
{
    const std::string text = storageText(GetParam());
    const auto file = (m_dir / "data.storage").string();
    for (const auto& m : mutation::mutants(text, 300, 11u + GetParam())) {
        writeFile(file, m.bytes);
        expectCleanOutcome(file, m);
    }
}

TEST_P(EncryptedFileStorageMutation, DamagedEncipheredFile)
{
    const std::string text = storageText(GetParam());
    const auto file = (m_dir / "data.bin").string();
    for (const auto& m : mutation::mutants(text, 150, 21u + GetParam())) {
        writeFile(file, encipher(m.bytes));
        expectCleanOutcome(file, m);
    }
    const std::string cipherText = encipher(text);
    for (const auto& m : mutation::mutants(cipherText, 150, 31u + GetParam())) {
        writeFile(file, m.bytes);
        expectCleanOutcome(file, m);
    }
}

TEST_P(EncryptedFileStorageMutation, DamagedTextInMemory)
{
    const std::string text = storageText(GetParam());
    for (const auto& m : mutation::mutants(text, 200, 41u + GetParam())) {
        CapturingSink sink;
        EncryptedFileStorage storage;
        bool opened = false;
        try {
            opened = storage.open(m.bytes, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        } catch (const cv::Exception&) {
            EXPECT_FALSE(storage.isOpened()) << m.what;
            continue;
        }
        EXPECT_EQ(storage.isOpened(), opened) << m.what;
        if (opened) walkTolerant(storage.root());
    }
}

// Damage whose refusal is certain: an XML storage cut anywhere before its
// root is closed, and a cipher text cut off inside a block. Each must be
// refused (false or the library's exception), in every form.
TEST_F(EncryptedFileStorageMutation, CutFilesAreRefused)
{
    const std::string text = storageText(cv::FileStorage::FORMAT_XML);
    const size_t end = text.rfind("</opencv_storage>");
    ASSERT_NE(end, std::string::npos);
    const auto refused = [](EncryptedFileStorage& storage, const std::string& name, int flags) {
        try {
            return !storage.open(name, flags) && !storage.isOpened();
        } catch (const cv::Exception&) {
            return !storage.isOpened();
        }
    };
    const auto plain = (m_dir / "data.xml").string();
    const auto enciphered = (m_dir / "data.bin").string();
    for (size_t length = 0; length < end + 16; length += 9) {
        const std::string cut = text.substr(0, length);
        CapturingSink sink;
        EncryptedFileStorage storage;
        writeFile(plain, cut);
        EXPECT_TRUE(refused(storage, plain, cv::FileStorage::READ)) << "plain file cut to " << length;
        writeFile(enciphered, encipher(cut));
        EXPECT_TRUE(refused(storage, enciphered, cv::FileStorage::READ)) << "enciphered file cut to " << length;
        EXPECT_TRUE(refused(storage, cut, cv::FileStorage::READ | cv::FileStorage::MEMORY))
            << "text cut to " << length;
    }
    const std::string cipherText = encipher(text);
    for (size_t length = 0; length < cipherText.size(); length += 3) {
        if (length % 16 == 0) continue;
        CapturingSink sink;
        EncryptedFileStorage storage;
        writeFile(enciphered, cipherText.substr(0, length));
        EXPECT_TRUE(refused(storage, enciphered, cv::FileStorage::READ)) << "cipher text cut to " << length;
        EXPECT_GT(sink.count(), 0u);
    }
}

// Texts that once escaped with a standard-library exception, and one the
// storage guard refuses (the guard's own cases are tested with it), kept as
// regular cases: every form of the file gives the library's own exception.
TEST(EncryptedFileStorageMutants, MalformedTextGivesTheLibraryException)
{
    halvern_sdk::test::ScopedCipherEnvironment key{"00112233445566778899aabbccddeeff",
                                                   "0f0e0d0c0b0a09080706050403020100"};
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"YAML mapping key without a name",
         "%YAML:1.0\n---\nclasses:\n   - { class_id: finger }\n   rotation: 0\n   : 15\n"},
        {"YAML flow mapping key without a name", "%YAML:1.0\n---\nhand: { finger_length: 75, : 3 }\n"},
        // The library's XML reader runs past the end of this and crashes.
        {"XML cut right after an attribute's =", "<?xml version="},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        std::ostringstream out;
        ASSERT_EQ(Encryption::encrypt(in, out), RESULT_OK);
        const struct {
            const char* form;
            std::string name;
            int flags;
        } forms[] = {
            {"plain file", writeFile(dir / "data.yml", c.text).string(), cv::FileStorage::READ},
            {"enciphered file", writeFile(dir / "data.bin", out.str()).string(), cv::FileStorage::READ},
            {"memory", c.text, cv::FileStorage::READ | cv::FileStorage::MEMORY},
        };
        for (const auto& f : forms) {
            SCOPED_TRACE(f.form);
            CapturingSink sink;
            EncryptedFileStorage storage;
            EXPECT_THROW(storage.open(f.name, f.flags), cv::Exception);
            EXPECT_FALSE(storage.isOpened());
            // The storage stays usable for the next file.
            EXPECT_TRUE(storage.open("%YAML:1.0\n---\na: 1\n", cv::FileStorage::READ | cv::FileStorage::MEMORY));
            EXPECT_EQ(static_cast<int>(storage["a"]), 1);
        }
    }
}

// A file that is no data file (here a pipe that waits for a writer; the
// other kinds are tested with the bounded reader) is refused at once with
// the report.
TEST(EncryptedFileStorageMutants, FilesThatAreNotDataFilesAreRefused)
{
    TempDir dir;
    const std::string fifo = (dir / "pipe.xml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CapturingSink sink;
    EncryptedFileStorage storage;
    EXPECT_FALSE(storage.open(fifo, cv::FileStorage::READ));
    EXPECT_TRUE(sink.has("Invalid XML/YML file", 2));
    EXPECT_FALSE(storage.openPlainFile(fifo));
    EXPECT_FALSE(storage.isOpened());
}

// A storage whose top level is a sequence or a single value has no named
// nodes; the library itself asserts on such a lookup.
TEST(EncryptedFileStorageMutants, TopLevelThatIsNotAMapHasNoNamedNodes)
{
    for (const char* text : {"%YAML:1.0\n---\n- 1\n- 2\n", "%YAML:1.0\n--- 7\n"}) {
        SCOPED_TRACE(text);
        CapturingSink sink;
        EncryptedFileStorage storage;
        bool opened = false;
        try {
            opened = storage.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        } catch (const cv::Exception&) {
            continue;  // refusing it is as good
        }
        if (!opened) continue;
        cv::FileNode node;
        EXPECT_NO_THROW(node = storage["Histogram"]);
        EXPECT_TRUE(node.empty());
        EXPECT_NO_THROW(node = storage[std::string("K_master")]);
        EXPECT_TRUE(node.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, EncryptedFileStorageMutation,
                         ::testing::Values(cv::FileStorage::FORMAT_YAML, cv::FileStorage::FORMAT_XML),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == cv::FileStorage::FORMAT_YAML ? std::string("Yaml")
                                                                               : std::string("Xml");
                         });

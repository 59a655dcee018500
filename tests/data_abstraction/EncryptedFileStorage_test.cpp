/*
 * Checks that EncryptedFileStorage reads storage-library text the same way whether a file holds it
 * plain or enciphered with the test key. The fixture builds a sample storage in memory with
 * cv::FileStorage. It writes that sample to its temporary folder either unchanged or through
 * Encryption::encrypt, and the tests then open it read-only and compare the nodes. On a failed
 * open the object must stay closed with state 0, and the capturing sink must hold a level-2
 * "Invalid XML/YML file" report, sometimes together with the deciphering report. Write modes are
 * refused, malformed text throws cv::Exception, and a new open or release drops whatever was open
 * before.
 */
#include "data_abstraction/EncryptedFileStorage.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "data_abstraction/Encryption.h"
#include "tests/platform/crypto/ScopedCipherEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::data_abstraction {
namespace {

// Hex key and IV that m_key installs for every test, so files enciphered here open only under
// these settings.
constexpr const char* kKeyHex = "c1f0a7d29e3b4c5d6e7f8091a2b3c4d5";
constexpr const char* kIvHex = "ffeeddccbbaa99887766554433221100";
// Exact report texts the sink is searched for: failed opens report kInvalid and write modes report
// kWriteRefused, both at level 2.
constexpr const char* kInvalid = "Invalid XML/YML file";
constexpr const char* kWriteRefused = "Write mode not supported.";

// Every test runs under its own key and a capturing sink.
class EncryptedFileStorageTest : public ::testing::Test {
protected:
    // A storage as the data files hold it, written by the storage library.
    std::string storageText(int format, int value = 7)
    {
        // In MEMORY mode the first argument is not a file; only its suffix hints the format, and
        // the explicit format flag is ORed in too, so YAML output starts with "%YAML:" and XML
        // output with "<?xml".
        cv::FileStorage fs(format == cv::FileStorage::FORMAT_YAML ? ".yml" : ".xml",
                           cv::FileStorage::WRITE | cv::FileStorage::MEMORY | format);
        fs << "value" << value;
        fs << "name" << "template set";
        fs << "scales" << std::vector<double>{0.5, 1.0, 2.0};
        // A float matrix, so the reader must give back exactly CV_32F for expectSampleNodes to
        // pass.
        fs << "matrix" << (cv::Mat_<float>(2, 2) << 1.5f, -2.f, 0.f, 4.25f);
        // "{" and "}" open and close a nested map, so "inner" is reachable only through "nested",
        // never as a top-level key.
        fs << "nested" << "{" << "inner" << 3 << "}";
        return fs.releaseAndGetString();
    }

    // Plain files are written byte for byte, since the storage must also accept unenciphered data.
    std::filesystem::path writePlain(const std::string& name, const std::string& text)
    {
        return test::writeFile(m_dir / name, text);
    }

    // The ofstream is destroyed when the function returns, so the enciphered file is complete
    // before the caller opens it; EXPECT rather than ASSERT lets the path still be returned.
    std::filesystem::path writeEnciphered(const std::string& name, const std::string& text)
    {
        std::istringstream in(text);
        std::ofstream out(m_dir / name, std::ios::binary);
        EXPECT_EQ(Encryption::encrypt(in, out), RESULT_OK);
        return m_dir / name;
    }

    // Checks every node storageText writes; the default value 7 matches storageText's default.
    static void expectSampleNodes(const EncryptedFileStorage& fs, int value = 7)
    {
        EXPECT_EQ(static_cast<int>(fs["value"]), value);
        EXPECT_EQ(static_cast<std::string>(fs["name"]), "template set");
        std::vector<double> scales;
        fs["scales"] >> scales;
        EXPECT_EQ(scales, (std::vector<double>{0.5, 1.0, 2.0}));
        cv::Mat matrix;
        fs["matrix"] >> matrix;
        ASSERT_EQ(matrix.type(), CV_32F);
        const cv::Mat expected = (cv::Mat_<float>(2, 2) << 1.5f, -2.f, 0.f, 4.25f);
        // The type is asserted first because norm needs both matrices of the same type; a zero
        // norm of the difference means every element is equal.
        EXPECT_EQ(cv::norm(matrix, expected), 0.0);
        EXPECT_EQ(static_cast<int>(fs["nested"]["inner"]), 3);
    }

    // Members are built in declaration order, so the key is installed before the folder and sink
    // exist and is taken down last, putting back the settings that were there before.
    test::ScopedCipherEnvironment m_key{kKeyHex, kIvHex};
    test::TempDir m_dir;
    // Every report during the test lands here, where count() and has(text, level) can inspect it.
    test::CapturingSink m_sink;
};

TEST_F(EncryptedFileStorageTest, PlainAndEncipheredGiveTheSameNodes)
{
    // Two formats times two files give four opens, all of which must yield the same nodes.
    for (const int format : {cv::FileStorage::FORMAT_YAML, cv::FileStorage::FORMAT_XML}) {
        SCOPED_TRACE(format);
        const std::string text = storageText(format);
        // rfind with position 0 is a prefix test: the sample must begin with its signature,
        // because a byte in front of it changes how the file is classified (see the byte-order
        // mark and white space cases below).
        ASSERT_TRUE(text.rfind(format == cv::FileStorage::FORMAT_YAML ? "%YAML:" : "<?xml", 0) == 0);
        for (const auto& file : {writePlain("plain", text), writeEnciphered("enciphered", text)}) {
            SCOPED_TRACE(file.filename().string());
            EncryptedFileStorage fs;
            ASSERT_TRUE(fs.open(file.string(), cv::FileStorage::READ));
            EXPECT_TRUE(fs.isOpened());
            // After a read open the state matches cv::FileStorage's: a name is expected inside the
            // top-level map.
            EXPECT_EQ(fs.state, cv::FileStorage::NAME_EXPECTED + cv::FileStorage::INSIDE_MAP);
            expectSampleNodes(fs);
            EXPECT_TRUE(fs["absent"].empty());
            EXPECT_TRUE(fs["inner"].empty());  // not a top-level key
        }
    }
    // Successful opens of either kind report nothing at all.
    EXPECT_EQ(m_sink.count(), 0u);
}

TEST_F(EncryptedFileStorageTest, UnreadableFilesAreReportedAndStayClosed)
{
    // A valid cipher text is built in memory so the damaged variants below can be derived from it.
    const std::string xml = storageText(cv::FileStorage::FORMAT_XML);
    std::string cipher;
    {
        std::istringstream in(xml);
        std::ostringstream out;
        ASSERT_EQ(Encryption::encrypt(in, out), RESULT_OK);
        cipher = out.str();
    }
    std::string spoiled = cipher;
    // Flipping a bit in the final byte changes the last cipher block, so the padding check fails
    // when it is deciphered.
    spoiled[spoiled.size() - 1] ^= 0x40;
    std::string notAStorage;
    {
        // This text enciphers and deciphers cleanly but is no storage, so only kInvalid is
        // expected and no deciphering report.
        std::istringstream in("just some text, no storage");
        std::ostringstream out;
        ASSERT_EQ(Encryption::encrypt(in, out), RESULT_OK);
        notAStorage = out.str();
    }

    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: the file does not exist
        bool decipherFails;                  // the deciphering reports first
    };
    // Cutting 5 bytes leaves a length that is not a whole number of 16-byte blocks, and cutting 16
    // drops a whole block so the padding is wrong. Text with a byte-order mark or spaces before
    // "<?xml" is not taken as plain and fails as cipher text.
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"empty", std::string(), true},
        {"truncated", cipher.substr(0, cipher.size() - 5), true},
        {"block-truncated", cipher.substr(0, cipher.size() - 16), true},
        {"spoiled padding", spoiled, true},
        {"deciphers to no storage", notAStorage, false},
        {"byte-order mark before <?xml", "\xEF\xBB\xBF" + xml, true},
        {"white space before <?xml", "  " + xml, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sink.clear();
        const auto file = m_dir / c.name;
        // The "missing" case writes nothing, so its path does not exist.
        if (c.content) writePlain(c.name, *c.content);
        EncryptedFileStorage fs;
        EXPECT_FALSE(fs.open(file.string(), cv::FileStorage::READ));
        EXPECT_FALSE(fs.isOpened());
        EXPECT_EQ(fs.state, 0);
        EXPECT_TRUE(fs["value"].empty());
        EXPECT_TRUE(m_sink.has(kInvalid, 2));
        // The deciphering report must appear exactly in the cases flagged decipherFails, and not
        // in the others.
        EXPECT_EQ(m_sink.has("Decryption: BCryptDecrypt failed!", 2), c.decipherFails);
    }
}

TEST_F(EncryptedFileStorageTest, FolderIsReportedAndStaysClosed)
{
    // A folder named like a storage file must fail just as a missing file does, not be read.
    const auto folder = m_dir / "templates.xml";
    std::filesystem::create_directories(folder);
    EncryptedFileStorage fs;
    EXPECT_FALSE(fs.open(folder.string(), cv::FileStorage::READ));
    EXPECT_FALSE(fs.isOpened());
    EXPECT_TRUE(m_sink.has(kInvalid, 2));
}

TEST_F(EncryptedFileStorageTest, AnotherKeyCannotOpenTheFile)
{
    const auto file = writeEnciphered("enciphered", storageText(cv::FileStorage::FORMAT_YAML));
    // Replaces the key after the file was enciphered, so deciphering runs under the wrong key;
    // m_key restores the settings when the test ends.
    setenv("ZARUN_CIPHER_KEY", "00000000000000000000000000000000", 1);
    EncryptedFileStorage fs;
    EXPECT_FALSE(fs.open(file.string(), cv::FileStorage::READ));
    EXPECT_TRUE(m_sink.has(kInvalid, 2));
}

TEST_F(EncryptedFileStorageTest, WriteModesAreRefused)
{
    const auto file = writePlain("plain.yml", storageText(cv::FileStorage::FORMAT_YAML));
    const std::string before = test::readFile(file);
    // Three write modes, including a write into memory, and each must be refused without reading
    // or touching the file.
    for (const int mode : {int(cv::FileStorage::WRITE), int(cv::FileStorage::APPEND),
                           cv::FileStorage::WRITE | cv::FileStorage::MEMORY}) {
        SCOPED_TRACE(mode);
        m_sink.clear();
        EncryptedFileStorage fs;
        EXPECT_FALSE(fs.open(file.string(), mode));
        EXPECT_FALSE(fs.isOpened());
        EXPECT_TRUE(m_sink.has(kWriteRefused, 2));
        // The refusal comes before any attempt to read, so no kInvalid report accompanies it.
        EXPECT_FALSE(m_sink.has(kInvalid));
    }
    // The file's content must be unchanged after all three refused opens.
    EXPECT_EQ(test::readFile(file), before);

    m_sink.clear();
    EncryptedFileStorage fs;
    // For a path that does not exist, a write open yields both reports and must create no file.
    EXPECT_FALSE(fs.open((m_dir / "new.yml").string(), cv::FileStorage::WRITE));
    EXPECT_TRUE(m_sink.has(kInvalid, 2));
    EXPECT_TRUE(m_sink.has(kWriteRefused, 2));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "new.yml"));
}

TEST_F(EncryptedFileStorageTest, MemoryModeParsesTheTextAsGiven)
{
    EncryptedFileStorage fs;
    // With MEMORY the first argument is the storage text itself, not a file name.
    ASSERT_TRUE(fs.open(storageText(cv::FileStorage::FORMAT_YAML, 11),
                        cv::FileStorage::READ | cv::FileStorage::MEMORY));
    expectSampleNodes(fs, 11);
}

TEST_F(EncryptedFileStorageTest, CompressedNamesAreReadAsTheyAre)
{
    // Nothing is decompressed: the name's suffix does not change the reading.
    const auto file = writeEnciphered("model.yml.gz", storageText(cv::FileStorage::FORMAT_YAML, 5));
    EncryptedFileStorage fs;
    ASSERT_TRUE(fs.open(file.string(), cv::FileStorage::READ));
    expectSampleNodes(fs, 5);
}

TEST_F(EncryptedFileStorageTest, MalformedStorageThrowsAndLeavesItClosed)
{
    // The flow sequence "[1, 2" is never closed, so the storage library's parser throws, and it
    // must do so through both the plain and the enciphered path.
    const std::string text = "%YAML:1.0\nvalue: [1, 2\nname: x\n";
    for (const auto& file : {writePlain("plain", text), writeEnciphered("enciphered", text)}) {
        SCOPED_TRACE(file.filename().string());
        EncryptedFileStorage fs;
        EXPECT_THROW(fs.open(file.string(), cv::FileStorage::READ), cv::Exception);
        EXPECT_FALSE(fs.isOpened());
        EXPECT_TRUE(fs["value"].empty());
    }
}

// A text the storage library's reader would never finish is refused before
// it reaches the reader, plain, enciphered or read as a plain file, with the
// file's name and the reason; given in memory, with the reason.
TEST_F(EncryptedFileStorageTest, TextTheReaderNeverFinishesIsRefusedNamingTheFile)
{
    // (A data file must begin with its signature: with a byte-order mark in
    // front it is taken for an enciphered one.)
    const std::string text = "%YAML:1.0\n---\n[1]\nxx -\n\n";
    const std::string why = "the storage reader would not finish on it: a \"-\" after the end of a document";
    // Runs an open and returns the message of the cv::Exception it throws, or "no exception", so
    // that a missing refusal fails the find below and prints the message.
    const auto refusal = [](const std::function<void()>& open) {
        try {
            open();
        } catch (const cv::Exception& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    for (const auto& file : {writePlain("plain.yml", text), writeEnciphered("enciphered.bin", text)}) {
        SCOPED_TRACE(file.filename().string());
        EncryptedFileStorage fs;
        const std::string message = refusal([&] { fs.open(file.string(), cv::FileStorage::READ); });
        // The refusal names the file's path, followed by the reason.
        EXPECT_NE(message.find("malformed storage " + file.string() + ": " + why), std::string::npos) << message;
        EXPECT_FALSE(fs.isOpened());
    }
    EncryptedFileStorage fs;
    const std::string plain = writePlain("plain file.yml", text).string();
    // openPlainFile skips deciphering but still refuses the text, again naming the file.
    EXPECT_NE(refusal([&] { fs.openPlainFile(plain); }).find("malformed storage " + plain + ": " + why),
              std::string::npos);
    // In memory the text is parsed as given, so the byte-order mark does not send it to
    // deciphering, and the refusal carries no file name.
    EXPECT_NE(refusal([&] { fs.open("\xEF\xBB\xBF" + text, cv::FileStorage::READ | cv::FileStorage::MEMORY); })
                  .find("malformed storage: " + why),
              std::string::npos);
    EXPECT_FALSE(fs.isOpened());
}

TEST_F(EncryptedFileStorageTest, EmptyNameFailsAsThePlainStorageDoes)
{
    EncryptedFileStorage fs;
    // An empty name throws, just as cv::FileStorage does, instead of returning false.
    EXPECT_THROW(fs.open("", cv::FileStorage::READ), cv::Exception);
    EXPECT_FALSE(fs.isOpened());
}

TEST_F(EncryptedFileStorageTest, ReopenReplacesAndReleaseCloses)
{
    const auto first = writeEnciphered("first", storageText(cv::FileStorage::FORMAT_XML, 1));
    const auto second = writePlain("second", "%YAML:1.0\nother: 2\n");
    EncryptedFileStorage fs;
    ASSERT_TRUE(fs.open(first.string(), cv::FileStorage::READ));
    EXPECT_EQ(static_cast<int>(fs["value"]), 1);

    ASSERT_TRUE(fs.open(second.string(), cv::FileStorage::READ));
    // The second open replaces the first storage, so its nodes are gone.
    EXPECT_TRUE(fs["value"].empty());
    EXPECT_EQ(static_cast<int>(fs["other"]), 2);

    // A failed open closes what was open before.
    EXPECT_FALSE(fs.open((m_dir / "absent").string(), cv::FileStorage::READ));
    // The failed open also dropped the storage that had been open.
    EXPECT_TRUE(fs["other"].empty());

    ASSERT_TRUE(fs.open(second.string(), cv::FileStorage::READ));
    fs.release();
    EXPECT_FALSE(fs.isOpened());
    // Releasing brings the state back to 0, the same as a storage that was never opened.
    EXPECT_EQ(fs.state, 0);
    EXPECT_TRUE(fs["other"].empty());
    fs.release();  // releasing a closed storage is harmless
    EXPECT_FALSE(fs.isOpened());
}

} // namespace
} // namespace halvern_sdk::data_abstraction

// Damaged template databases, plain and enciphered, must leave the matcher
// without templates (reported) or with a database whose templates and pose
// table answer every lookup; the reader never crashes.

#include "zarun/object_detection/candidate_detector/template_matching/TemplateDatabase.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <sstream>
#include <stdexcept>
#include <string>

#include "data_abstraction/Encryption.h"
#include "tests/data_abstraction/MutationSupport.h"
#include "tests/platform/crypto/ScopedCipherEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"

namespace halvern_sdk::zarun::linemod {
namespace {

using data_abstraction::VC_MASTER;
namespace mutation = test::mutation;

fixtures::FingerTemplateOptions smallOptions()
{
    fixtures::FingerTemplateOptions options;
    options.rotations = {-30, 0, 30};
    options.scales = {100, 120};
    options.skinFeatures = 4;
    options.textureFeatures = 4;
    options.stereoInternalFeatures = 6;
    options.stereoSilhouetteFeatures = 4;
    return options;
}

// Enables every template and matches a small image with a skin disc; false
// when the masks cannot be set or a job failed (the library's exception).
bool matchOnce(LineMod& lineMod)
{
    if (lineMod.initTemplateMasks(1.0f, 180) != RESULT_OK) return false;
    cv::Mat image(64, 64, CV_8UC3);
    for (int x = 0; x < image.cols; ++x) image.col(x).setTo(cv::Scalar(0, 4 * x % 256, 4 * x % 256));
    cv::circle(image, {32, 32}, 12, cv::Scalar(120, 150, 210), cv::FILLED);
    std::vector<std::vector<Match>> matches(2);
    try {
        lineMod.match(image, matches, {}, cv::noArray(), cv::Mat(), -1, nullptr);
    } catch (const cv::Exception&) {
        return false;
    }
    return true;
}

// Loads `file` as the engine does and uses what was loaded.
void expectCleanOutcome(const std::string& file, const std::string& what)
{
    test::CapturingSink sink;
    TemplateMatcher matcher(VC_MASTER, {file}, 4, {{"finger", 80.0f}}, static_cast<const ZarunCache*>(nullptr));
    if (!matcher.isValid()) {
        EXPECT_GT(sink.count(), 0u) << "refused without a report: " << what;
        return;
    }
    (void)matcher.init();
    // Matching reads the response memories at every feature's offset: a
    // feature the reader let through outside its template would show here.
    (void)matchOnce(*matcher.getLineMod());
    for (int templateClass : {0, 1}) {
        const TemplateDatabase* database = nullptr;
        try {
            database = &matcher.getLineMod()->getDatabase(templateClass);
        } catch (const std::out_of_range&) {
            continue;  // no class of that kind in the file
        }
        for (uint64_t i = 0; i < database->size(); ++i) {
            const Template& t = database->getTemplate(i);
            (void)t;
            (void)database->getReference(i);
        }
        if (database->size() == 0) continue;
        for (int rotation : {-180, -30, 0, 45, 180, 720})
            for (float scale : {0.0f, 0.5f, 1.0f, 1.2f, 10.0f}) (void)database->getEntry(rotation, scale);
    }
}

class TemplateDatabaseMutation : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::CapturingSink sink;
        ASSERT_EQ(fixtures::writeFingerTemplates(m_file, smallOptions()), RESULT_OK);
        m_text = test::readFile(m_file);
    }

    test::ScopedCipherEnvironment m_key{"00112233445566778899aabbccddeeff", "0f0e0d0c0b0a09080706050403020100"};
    test::TempDir m_dir;
    std::filesystem::path m_file = m_dir / "fingers.yml";
    std::string m_text;
};

} // namespace

TEST_F(TemplateDatabaseMutation, TheUndamagedDatabaseLoads)
{
    test::CapturingSink sink;
    TemplateMatcher matcher(VC_MASTER, {m_file.string()}, 4, {{"finger", 80.0f}},
                            static_cast<const ZarunCache*>(nullptr));
    ASSERT_TRUE(matcher.isValid());
    EXPECT_EQ(matcher.getNumTemplates(0), 6);
    EXPECT_TRUE(matchOnce(*matcher.getLineMod()));
}

TEST_F(TemplateDatabaseMutation, DamagedDatabase)
{
    const auto file = (m_dir / "mutant.yml").string();
    for (const auto& m : mutation::mutants(m_text, 300, 401u)) {
        test::writeFile(file, m.bytes);
        expectCleanOutcome(file, m.what);
    }
}

TEST_F(TemplateDatabaseMutation, DamagedEncipheredDatabase)
{
    const auto file = (m_dir / "mutant.bin").string();
    for (const auto& m : mutation::mutants(m_text, 100, 402u)) {
        std::istringstream in(m.bytes);
        std::ostringstream out;
        ASSERT_EQ(data_abstraction::Encryption::encrypt(in, out), RESULT_OK);
        test::writeFile(file, out.str());
        expectCleanOutcome(file, m.what);
    }
}

// A mapping key without a name once escaped the reader with a
// standard-library exception; kept as a regular case.
TEST_F(TemplateDatabaseMutation, MalformedStorageIsReported)
{
    const auto file = test::writeFile(m_dir / "mutant.yml",
                                      "%YAML:1.0\n---\nclasses:\n   - { class_id: finger }\n   rotation: 0\n   : 15\n");
    test::CapturingSink sink;
    TemplateMatcher matcher(VC_MASTER, {file.string()}, 4, {{"finger", 80.0f}},
                            static_cast<const ZarunCache*>(nullptr));
    EXPECT_FALSE(matcher.isValid());
    EXPECT_TRUE(sink.contains("Cannot parse the template file"));
    // The file exists: one report says what is wrong with it, no other.
    EXPECT_FALSE(sink.contains("The YML file does not exist."));
    EXPECT_EQ(sink.count(), 1u);
}

// A database cut inside an open flow sequence or mapping, or right after an
// XML attribute's "=", is certainly malformed: refused with the parse report.
TEST_F(TemplateDatabaseMutation, CutDatabasesAreRefused)
{
    std::vector<std::pair<std::string, std::string>> cuts;
    for (size_t at = m_text.find_first_of("[{"), n = 0; at != std::string::npos;
         at = m_text.find_first_of("[{", at + 1), ++n) {
        if (n % 7 == 0) cuts.emplace_back(m_text.substr(0, at + 1), "cut after offset " + std::to_string(at));
    }
    ASSERT_GT(cuts.size(), 5u);
    cuts.emplace_back("<?xml version=", "XML cut after an attribute's =");
    const auto file = (m_dir / "cut.yml").string();
    for (const auto& [bytes, what] : cuts) {
        test::writeFile(file, bytes);
        test::CapturingSink sink;
        TemplateMatcher matcher(VC_MASTER, {file}, 4, {{"finger", 80.0f}}, static_cast<const ZarunCache*>(nullptr));
        EXPECT_FALSE(matcher.isValid()) << what;
        EXPECT_TRUE(sink.contains("Cannot parse the template file")) << what;
        EXPECT_FALSE(sink.contains("The YML file does not exist.")) << what;
    }
}

} // namespace halvern_sdk::zarun::linemod

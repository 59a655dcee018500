/*
 * Tests the 2D outlier-remover family through its shared base: the factory's type table and what
 * create returns for each type string, the output-slot and export steps every member inherits
 * (shown with a keep-all subclass), and the static feature-coverage score and pixel conversion.
 * Each test builds its own cache with makeCache. The export test also puts a whole-frame ROI
 * handler on that cache, and opens a writer in a temporary directory, before either remover
 * processes a frame.
 */
#include "zarun/object_detection/OutlierRemover2D.h"
#include "zarun/object_detection/outlier_remover_2d/OrColorBased.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/InterRltWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ListCandidates2D;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
using data_abstraction::ZarunFrame;
using zarun::OutlierRemover2D;

TEST(OutlierRemover2D, TheFactoryMatchesItsTableExactlyAndInOrder)
{
    auto cache = makeCache();
    const std::vector<std::string> order{
        "GRADIENT_BASED_OUTLIER_REJECTOR", "TEXTURE_BASED_OUTLIER_REJECTOR", "COLOR_BASED_OUTLIER_REJECTOR",
        "COLOR_BASED_FINGER_OUTLIER_REJECTOR", "MULTIPLE_OUTLIER_REJECTOR", "EMPTY_OUTLIER_REJECTOR",
        "MORPHOLOGICAL_OUTLIER_REJECTOR", "MEAN_SHIFT_OUTLIER_REJECTOR", "FIST_MEAN_SHIFT_OUTLIER_REJECTOR"};
    ASSERT_EQ(OutlierRemover2D::factory().entries().size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(OutlierRemover2D::factory().entries()[i].type, order[i]);
    }
    const struct {
        std::string type;
        std::string name; // empty: null
    } cases[] = {
        {"GRADIENT_BASED_OUTLIER_REJECTOR", "Gradient2DRejector"},
        {"TEXTURE_BASED_OUTLIER_REJECTOR", "OrTextureBased"},
        {"COLOR_BASED_OUTLIER_REJECTOR", "OrColorBased"},
        {"COLOR_BASED_FINGER_OUTLIER_REJECTOR", "OrColorBased"},
        {"MULTIPLE_OUTLIER_REJECTOR", "OrDirector"},
        {"EMPTY_OUTLIER_REJECTOR", "Empty2DRejector"},
        {"MORPHOLOGICAL_OUTLIER_REJECTOR", "OrMorphological"},
        {"MEAN_SHIFT_OUTLIER_REJECTOR", "OrMeanShift"},
        {"empty_outlier_rejector", ""},
        {"EMPTY_OUTLIER_REJECTOR ", ""},
        {"", ""},
    };
    // The last three types differ from a table entry only by case, a trailing space or being
    // empty, so create must match the string exactly and return null otherwise.
    for (const auto& c : cases) {
        for (auto camera : {VC_MASTER, VC_SLAVE}) {
            auto remover = OutlierRemover2D::create(c.type, zarun::TRACKING, camera, *cache);
            // The type is printed in quotes so that a trailing space shows in a failure message.
            ASSERT_EQ(remover != nullptr, !c.name.empty()) << '"' << c.type << '"';
            if (remover) {
                EXPECT_EQ(remover->getName(), c.name);
                EXPECT_EQ(remover->getCamera(), camera);
            }
            // The finger variant is the colour remover's specialisation.
            if (c.type == "COLOR_BASED_FINGER_OUTLIER_REJECTOR") {
                EXPECT_NE(dynamic_cast<zarun::OrFingerColorBased*>(remover.get()), nullptr);
            }
        }
    }
}

// A member that keeps every candidate, to show the family's own steps.
class KeepAll : public OutlierRemover2D {
public:
    KeepAll(data_abstraction::VC_CAMERA camera, const zarun::ZarunCache& cache)
        : OutlierRemover2D("KeepAll", zarun::TRACKING, camera, cache)
    {
    }
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }
    // prepareOutput fills the slot with every input candidate at the input's size and nothing is
    // dropped, so the tests see only the base class's handling of the slot.
    RESULT process(const ZarunFrame&, const ICandidates2D& input, ICandidates2D** output,
                   data_abstraction::ParameterSet*) override
    {
        prepareOutput(input, output);
        return RESULT_OK;
    }
};

Candidate2D candidateAt(float x, float y, int cls, uint64_t index)
{
    Candidate2D c;
    c.x = x;
    c.y = y;
    c.templateClass = static_cast<data_abstraction::TEMPLATE_CLASS>(cls);
    c.templateRef.index = index;
    return c;
}

// Reads a file into lines without their newlines; a file that cannot be opened gives an empty
// vector, which then fails the size check.
std::vector<std::string> lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(OutlierRemover2D, SlotsAreFilledOrReusedAndExportedWithTheCameraTag)
{
    CapturingSink sink;
    auto cache = makeCache();
    auto handler = std::make_shared<zarun::PhysicalROIHandler>();
    ASSERT_EQ(handler->init(handlerParams(makeTestCalibrations())), RESULT_OK);
    // The handler covers the whole frame before it goes on the cache that both removers are built
    // from.
    ASSERT_EQ(handler->update(data_abstraction::PhysicalROI{}, zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
    cache->m_physicalRoiHandler = handler;
    TempDir dir;
    data_abstraction::InterRltWriter writer;
    ASSERT_EQ(writer.init(dir.str(), "InterRlt.csv"), RESULT_OK);

    KeepAll master(VC_MASTER, *cache);
    KeepAll slave(VC_SLAVE, *cache);
    // Before the first frame: nothing written, the tagged form refuses.
    EXPECT_EQ(master.exportIntermediateResults(writer), RESULT_OK);
    EXPECT_EQ(master.exportTaggedResults(writer, "X"), RESULT_FAILURE);

    ListCandidates2D input(240, 320);
    input.add(candidateAt(10, 20, 0, 3));
    input.add(candidateAt(30, 40, 1, 4));
    input.add(candidateAt(50, 60, 0, 5));
    // A null slot asks the remover to supply its own container, which takes the input's 240 by 320
    // size.
    ICandidates2D* slot = nullptr;
    ASSERT_EQ(master.process(ZarunFrame{}, input, &slot, nullptr), RESULT_OK);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->getHeight(), 240u);
    EXPECT_EQ(slot->getWidth(), 320u);
    EXPECT_EQ(slot->size(), 3u);

    ListCandidates2D callers;
    // A non-null slot must be filled in place: the pointer comes back unchanged and the caller's
    // list holds the candidates.
    ICandidates2D* filled = &callers;
    ASSERT_EQ(slave.process(ZarunFrame{}, input, &filled, nullptr), RESULT_OK);
    EXPECT_EQ(filled, &callers);
    EXPECT_EQ(callers.size(), 3u);
    EXPECT_EQ(callers.getWidth(), 320u);

    EXPECT_EQ(master.exportIntermediateResults(writer), RESULT_OK);
    EXPECT_EQ(slave.exportIntermediateResults(writer), RESULT_OK);
    // The tagged form writes the same rows under the given tag instead of the camera's.
    EXPECT_EQ(master.exportTaggedResults(writer, "OR2_M_SUB_X"), RESULT_OK);
    writer.close();
    const auto written = lines(writer.getPath());
    // One row per successful export: master, slave, then tagged master; the calls before the first
    // frame wrote nothing.
    ASSERT_EQ(written.size(), 3u);
    // Class-0 candidates only, at input resolution (twice the working size).
    EXPECT_EQ(written[0], "OR2_M,40,20,3,120,100,5,");
    EXPECT_EQ(written[1], "OR2_S,40,20,3,120,100,5,");
    EXPECT_EQ(written[2], "OR2_M_SUB_X,40,20,3,120,100,5,");

    // A closed writer: the export reports and passes the failure on; the
    // tagged form does not.
    EXPECT_EQ(master.exportIntermediateResults(writer), RESULT_FAILURE);
    EXPECT_EQ(master.exportTaggedResults(writer, "OR2_M"), RESULT_OK);
}

TEST(OutlierRemover2D, CoverageScoreCountsFeaturesInsideTheMap)
{
    cv::Mat map(20, 20, CV_8UC1, cv::Scalar(0));
    std::vector<zarun::linemod::Feature> features;
    // Ten features in one row, with the first field running 0 to 9 and the other two fields 0.
    for (int i = 0; i < 10; ++i) features.push_back({i, 0, 0});
    // The template's anchor at (2, 1); the candidate at (5.9, 3.2): corner (3, 2).
    for (int i = 0; i < 7; ++i) map.at<uint8_t>(2, 3 + i) = 255;
    map.at<uint8_t>(2, 3 + 7) = 254; // not set: counts 0
    const Candidate2D c = candidateAt(5.9f, 3.2f, 0, 0);
    // The candidate pixel (5, 3) minus the anchor (2, 1) gives corner (3, 2), so the features fall
    // on row 2, columns 3 to 12; 7 of the 10 are 255, giving 70.
    EXPECT_FLOAT_EQ(OutlierRemover2D::featureCoverageScore(c, {2, 1}, features, map), 70.0f);
    // Corner (-42, 2) puts every feature left of the map; with no feature inside, the score is 0.
    EXPECT_EQ(OutlierRemover2D::featureCoverageScore(candidateAt(-40, 3, 0, 0), {2, 1}, features, map), 0.0f);
    // Corner (3, 29) lies below the map's 20 rows.
    EXPECT_EQ(OutlierRemover2D::featureCoverageScore(candidateAt(5, 30, 0, 0), {2, 1}, features, map), 0.0f);
    // Half the features past the right edge: only those inside count.
    const Candidate2D edge = candidateAt(17.0f, 3.0f, 0, 0); // corner (15, 2): columns 15..24
    map.at<uint8_t>(2, 15) = 255;
    // Columns 15 to 19 are inside and only column 15 is set, so the score is 1 of the 5 inside,
    // 20, not 1 of 10.
    EXPECT_FLOAT_EQ(OutlierRemover2D::featureCoverageScore(edge, {2, 1}, features, map), 20.0f);
    // Both coordinates truncate toward zero: -0.7 gives 0 and 2.9 gives 2, where rounding would
    // give (-1, 3).
    EXPECT_EQ(OutlierRemover2D::candidatePixel(candidateAt(-0.7f, 2.9f, 0, 0)), cv::Point(0, 2));
}

} // namespace
} // namespace halvern_sdk::test

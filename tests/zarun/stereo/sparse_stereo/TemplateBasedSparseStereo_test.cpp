/*
 * Tests the template-based sparse stereo stage end to end. A fixture builds a rectified cache,
 * draws a textured frame with a finger in each view at a chosen disparity, and creates the stage
 * through the factory with the default keys plus per-test overrides. It then runs one frame of
 * master and slave 2D candidates and reads back the 3D candidates, the verdict of each tested pair
 * and the images the stage publishes. Each test calls newFrame before drawing and configure before
 * run, because run needs the frame the handler is sized for and a stage that has been initialised.
 */
#include "zarun/stereo/sparse_stereo/TemplateBasedSparseStereo.h"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/stereo/sparse_stereo/SparseStereoTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates2D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::ZarunFrame;
using zarun::SparseStereo;
using zarun::TemplateBasedSparseStereo;

// Copies each candidate through the list's iterator, from first() until isDone(). The iterator is
// owned by the unique_ptr and is freed on return.
std::vector<Candidate3D> toVector(const ICandidates3D& list)
{
    std::vector<Candidate3D> out;
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(list.createIterator());
    for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) out.push_back(*c);
    return out;
}

struct StereoTest : ::testing::Test {
    CapturingSink sink;
    RectifiedCache rc;
    MatcherFixture fixture;
    // Members are initialised in declaration order, so rc must come before calib, and calib before
    // keys, which are built from it.
    data_abstraction::GEOMETRICAL_CALIB_DATA calib = rc.cache->m_physicalRoiHandler->getCalibData();
    std::vector<KeyValue> keys = sparseStereoKeys(calib);
    ZarunFrame frame;
    std::unique_ptr<TemplateBasedSparseStereo> stereo;
    ListCandidates3D output;
    ParameterSet published = fixture.published();

    // newFrame releases the previous frame before replacing it, and the destructor releases the
    // last one.
    ~StereoTest() override { frame.release(); }
    const zarun::PhysicalROIHandler& handler() const { return *rc.cache->m_physicalRoiHandler; }
    // The whole disparity of a finger at `depth` in the handler's current frame.
    float disparityAt(float depth) const { return std::round(handler().depth2Disparity(depth)); }

    // Sizes the frame to the handler's current working rows and columns. It has to be called again
    // after anything that changes the handler, such as entering a window or swapping the handler
    // out.
    void newFrame()
    {
        frame.release();
        frame = texturedFrame(static_cast<int>(handler().getWorkingRows()),
                              static_cast<int>(handler().getWorkingCols()));
    }
    // Overrides are appended after the default keys. Each call builds a fresh stage by its type
    // name and downcasts it, so the tested pairs, row costs and last verdict of earlier runs are
    // discarded.
    RESULT configure(std::vector<KeyValue> changes = {})
    {
        std::vector<KeyValue> all = keys;
        all.insert(all.end(), changes.begin(), changes.end());
        ParameterSet params = toParameterSet(all);
        auto made = SparseStereo::create("TEMPLATE_BASED_SPARSE_STEREO", zarun::TRACKING, *rc.cache);
        stereo.reset(dynamic_cast<TemplateBasedSparseStereo*>(made.release()));
        return stereo->init(params);
    }
    // The frame has to be in the cache's frame cache before process runs. The published set is
    // passed so the stage can read the matcher parameters from it and write its gradient images
    // back into it.
    RESULT run(const std::vector<Candidate2D>& masters, const std::vector<Candidate2D>& slaves)
    {
        EXPECT_EQ(rc.cache->m_frameCache->setFrame(frame), RESULT_OK);
        ListCandidates2D m, s;
        for (const auto& c : masters) m.add(c);
        for (const auto& c : slaves) s.add(c);
        // process takes a pointer to the output slot and fills the fixture's output list through
        // it.
        ICandidates3D* slot = &output;
        return stereo->process(frame, m, s, &slot, &published);
    }
    // Gives one verdict per pair the stage compared, in the order getTestedPairs lists them.
    std::vector<int> verdicts() const
    {
        std::vector<int> out;
        for (const auto& p : stereo->getTestedPairs()) out.push_back(p.verdict);
        return out;
    }
};

TEST_F(StereoTest, AFingerSeenByBothCamerasBecomesOneCandidate)
{
    newFrame();
    // For example, if depth2Disparity(400) returned 37.4 then d is 37 and the slave is drawn and
    // placed at column 123.
    const float d = disparityAt(400.0f);
    drawFingerPair(frame, 160, 100, d);
    ASSERT_EQ(configure(), RESULT_OK);
    ASSERT_EQ(run({fixture.candidate(160, 100)}, {fixture.candidate(160 - d, 100)}), RESULT_OK);
    const auto out = toVector(output);
    // A lone master and slave at the same row, d columns apart, should give exactly one 3D
    // candidate with confidence 90, a cost in [0, 0.5] and a depth within 10 of 400.
    ASSERT_EQ(out.size(), 1u);
    // Alone in its window it keeps its position.
    EXPECT_EQ(out[0].u, 160.0f);
    EXPECT_EQ(out[0].v, 100.0f);
    EXPECT_EQ(out[0].d, d);
    EXPECT_EQ(out[0].confidence, 90.0f);
    EXPECT_GE(out[0].auxValue, 0.0f);
    EXPECT_LE(out[0].auxValue, 0.5f);
    EXPECT_NEAR(out[0].z, 400.0f, 10.0f);
    EXPECT_EQ(out[0].templateClass[0], data_abstraction::TEMPLATE_CLASS_FINGER);
    // templateRef[1] is the slave's template, which is the rotation-0 one here.
    EXPECT_EQ(out[0].templateRef[1].getIndex(), fixture.indexOf(0));
    EXPECT_EQ(verdicts(), std::vector<int>{TemplateBasedSparseStereo::VALID_MATCH});
    // An empty sink means the stage reported nothing.
    EXPECT_EQ(sink.count(), 0u);
}

// The matchers place tips on their block grid: the pair's disparity is the
// one the comparer's search around the slave tip settles on, not the
// difference of the two grid columns.
TEST_F(StereoTest, TheDisparityIsTheComparersBestSlaveColumn)
{
    newFrame();
    const float d = disparityAt(400.0f);
    drawFingerPair(frame, 160, 100, d);
    struct Case {
        int columnSearch;
        float slaveOffset;
        float expected;
    };
    // With a search of 3, slaves 2 or 3 columns off are pulled back to d. With no search, a slave
    // 2 columns right gives 160 - (162 - d) = d - 2. A search of 1 can only recover one of those
    // two columns, which gives d - 1.
    for (const Case& c : {Case{3, 2.0f, d}, Case{3, -3.0f, d}, Case{0, 2.0f, d - 2.0f}, Case{1, 2.0f, d - 1.0f}}) {
        SCOPED_TRACE(::testing::Message() << "search " << c.columnSearch << ", slave off by " << c.slaveOffset);
        ASSERT_EQ(configure({keyValue("max_col_localization_error", c.columnSearch)}), RESULT_OK);
        ASSERT_EQ(run({fixture.candidate(160, 100)}, {fixture.candidate(160 - d + c.slaveOffset, 100)}), RESULT_OK);
        const auto out = toVector(output);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].u, 160.0f);
        EXPECT_EQ(out[0].d, c.expected);
        EXPECT_EQ(out[0].templateRef[1].getIndex(), fixture.indexOf(0));
    }
    EXPECT_EQ(sink.count(), 0u);
}

// Each view's matcher picks its template from a grid of rotations on its
// own: the slave's can be a step off the finger the master's fits. The
// slave column is still the one that lines the master's shape up with the
// slave finger, not the one that squares the two templates' bodies.
TEST_F(StereoTest, ASlaveTemplateARotationStepOffKeepsTheTipsColumn)
{
    newFrame();
    const float d = disparityAt(400.0f);
    drawFingerPair(frame, 160, 100, d);
    // The angle limits are widened to 30 so that a slave template at ±30 degrees passes the scale
    // and angle test and reaches the comparer.
    ASSERT_EQ(configure({keyValue("max_col_localization_error", 4), keyValue("max_angle_diff_from_projection", 30),
                         keyValue("admissibility_angle_slack", 30.0f)}),
              RESULT_OK);
    for (const int rotation : {-30, 30}) {
        for (const float slaveOffset : {-2.0f, 0.0f, 2.0f}) {
            SCOPED_TRACE(::testing::Message() << "slave template " << rotation << ", slave off by " << slaveOffset);
            ASSERT_EQ(run({fixture.candidate(160, 100)}, {fixture.candidate(160 - d + slaveOffset, 100, rotation)}),
                      RESULT_OK);
            const auto out = toVector(output);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].d, d);
            // The pair keeps the slave's own template.
            EXPECT_EQ(out[0].templateRef[1].getIndex(), fixture.indexOf(rotation));
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

// The matchers' tips lie on a 4-px grid of rows in each view, so the slave
// candidate may sit a grid step off the row the tip lies on in both
// rectified views; the search that sets the slave column spans fewer rows
// than that and looks on the master's row. A leaning finger shows a wrong
// row as a wrong column.
TEST_F(StereoTest, ASlaveCandidateAGridStepOffTheTipsRowKeepsTheTipsColumn)
{
    newFrame();
    const float d = disparityAt(400.0f);
    // A row tolerance of 4 lets a slave candidate 4 rows off be paired at all. A row localisation
    // error of 2 keeps the row search smaller than that grid step.
    ASSERT_EQ(configure({keyValue("stereo_n_rows_tolerance", 4), keyValue("max_row_localization_error", 2),
                         keyValue("max_col_localization_error", 4)}),
              RESULT_OK);
    for (const int rotation : {-30, 30}) {
        newFrame();
        // Each lean gets a fresh frame so that only one finger pair is drawn at a time.
        drawFingerPair(frame, 160, 100, d, static_cast<float>(rotation));
        for (const float rowOffset : {-4.0f, 4.0f}) {
            SCOPED_TRACE(::testing::Message() << "finger " << rotation << ", slave row off by " << rowOffset);
            ASSERT_EQ(run({fixture.candidate(160, 100, rotation)},
                          {fixture.candidate(160 - d + 2.0f, 100 + rowOffset, rotation)}),
                      RESULT_OK);
            const auto out = toVector(output);
            ASSERT_EQ(out.size(), 1u);
            // The output keeps the master's row, not the slave candidate's.
            EXPECT_EQ(out[0].v, 100.0f);
            EXPECT_EQ(out[0].d, d);
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(StereoTest, PairsAreRefusedOnTheFirstFailingTest)
{
    newFrame();
    const float d = disparityAt(400.0f);
    drawFingerPair(frame, 160, 100, d);
    ASSERT_EQ(configure(), RESULT_OK);
    ASSERT_EQ(run({fixture.candidate(160, 100)}, {fixture.candidate(160 - d, 100)}), RESULT_OK);
    // The cost of an accepted pair is kept so that one case can set the confidence threshold just
    // under it.
    const float goodCost = toVector(output).at(0).auxValue;
    ASSERT_GT(goodCost, 0.0f);

    struct Case {
        const char* name;
        std::vector<KeyValue> changes;
        Candidate2D master;
        Candidate2D slave;
        int verdict;
    };
    // Each case changes one thing from the good pair, so its verdict names the first check that
    // fails. Those changes are: lower similarities, a raised threshold, templates 30 degrees
    // apart, a disparity of only 1, and a threshold at 99% of the good cost. A verdict of -1 only
    // checks that the pair was not refused for rotation.
    const std::vector<Case> cases{
        {"similarities below twice the threshold", {}, fixture.candidate(160, 100, 0, 80.0f),
         fixture.candidate(160 - d, 100, 0, 79.9f), TemplateBasedSparseStereo::SIMILARITY_BELOW_THRESHOLD},
        {"raised threshold", {keyValue("match_thresh_increase", 11)}, fixture.candidate(160, 100),
         fixture.candidate(160 - d, 100), TemplateBasedSparseStereo::SIMILARITY_BELOW_THRESHOLD},
        {"rotations apart", {}, fixture.candidate(160, 100, 0), fixture.candidate(160 - d, 100, 30),
         TemplateBasedSparseStereo::SCALE_ANGLE_INCOMPATIBLE},
        {"a disparity no finger of that width has", {}, fixture.candidate(160, 100),
         fixture.candidate(159, 100), TemplateBasedSparseStereo::DISPARITY_NOT_SHAPE_COMPATIBLE},
        {"a cost above the threshold", {keyValue("stereo_confidence_th", goodCost * 0.99f)},
         fixture.candidate(160, 100), fixture.candidate(160 - d, 100), TemplateBasedSparseStereo::TOO_LOW_CONFIDENCE},
        {"rotations apart, all templates used", {keyValue("templates_to_use", std::string("all"))},
         fixture.candidate(160, 100, 0), fixture.candidate(160 - d, 100, 30), -1},
    };
    for (const Case& c : cases) {
        // configure runs for each case, so each case's verdicts come from a fresh stage.
        ASSERT_EQ(configure(c.changes), RESULT_OK) << c.name;
        ASSERT_EQ(run({c.master}, {c.slave}), RESULT_OK) << c.name;
        if (c.verdict < 0) {
            // Not refused for the rotation: it reaches the comparer.
            EXPECT_NE(verdicts().at(0), TemplateBasedSparseStereo::SCALE_ANGLE_INCOMPATIBLE) << c.name;
            continue;
        }
        EXPECT_EQ(verdicts(), std::vector<int>{c.verdict}) << c.name;
        // A row whose only cost is the refusal mark matches nothing.
        EXPECT_EQ(output.size(), 0u) << c.name;
    }
}

TEST_F(StereoTest, SlaveRowsWithinTheToleranceAreCompared)
{
    newFrame();
    const float d = disparityAt(400.0f);
    // The slave finger is drawn two rows below the master's, and the slave candidate sits at row
    // 102.
    drawFingerPair(frame, 160, 100, d, 0.0f, 2.0f);
    // A row tolerance of 1 leaves that pair untested and produces no output. A tolerance of 2
    // compares it and keeps it.
    for (const auto& [tolerance, compared] : std::vector<std::pair<int, bool>>{{1, false}, {2, true}}) {
        ASSERT_EQ(configure({keyValue("stereo_n_rows_tolerance", tolerance)}), RESULT_OK);
        ASSERT_EQ(run({fixture.candidate(160, 100)}, {fixture.candidate(160 - d, 102)}), RESULT_OK);
        EXPECT_EQ(stereo->getTestedPairs().size(), compared ? 1u : 0u) << tolerance;
        EXPECT_EQ(output.size(), compared ? 1u : 0u) << tolerance;
    }
}

TEST_F(StereoTest, TheLeftRightCheckRefusesTheMasterThatIsNotTheSlavesBest)
{
    newFrame();
    const float d = disparityAt(400.0f);
    drawFingerPair(frame, 160, 100, d);
    for (const auto& [offset, refused] : std::vector<std::pair<float, bool>>{{2.0f, false}, {10.0f, true}}) {
        // A confidence threshold of 1 keeps the confidence test from deciding the outcome, so only
        // the left-right check separates the two offsets.
        ASSERT_EQ(configure({keyValue("stereo_confidence_th", 1.0f)}), RESULT_OK);
        ASSERT_EQ(run({fixture.candidate(160, 100), fixture.candidate(160 + offset, 100)},
                      {fixture.candidate(160 - d, 100)}),
                  RESULT_OK);
        EXPECT_EQ(stereo->getLastVerdict() == TemplateBasedSparseStereo::LEFT_RIGHT_REJECTION, refused) << offset;
        // A master 2 columns off survives next to the true one, which gives two outputs. One 10
        // columns off is not the slave's best, is refused last, and leaves one output.
        EXPECT_EQ(output.size(), refused ? 1u : 2u) << offset;
    }
}

TEST_F(StereoTest, TheDepthBandIsStrictOnlyWithTheZCheck)
{
    ASSERT_EQ(configure(), RESULT_OK);
    // Just nearer than the band: inside the template's range thanks to its
    // slack, outside [dispLow, dispHigh].
    const float d = std::ceil(stereo->getDispHigh()) + 1.0f;
    newFrame();
    drawFingerPair(frame, 160, 100, d);
    struct Case {
        std::vector<KeyValue> changes;
        bool kept;
    };
    // With the z check on, the pair is refused. With the z check off and no slack it is still
    // refused, while a slack of 2 lets it through.
    for (const Case& c : std::vector<Case>{
             {{}, false},
             {{keyValue("perform_z_check", false), keyValue("weak_z_check_slack", 0)}, false},
             {{keyValue("perform_z_check", false), keyValue("weak_z_check_slack", 2)}, true}}) {
        ASSERT_EQ(configure(c.changes), RESULT_OK);
        ASSERT_EQ(run({fixture.candidate(160, 100)}, {fixture.candidate(160 - d, 100)}), RESULT_OK);
        EXPECT_EQ(output.size(), c.kept ? 1u : 0u);
        if (!c.kept) {
            EXPECT_EQ(stereo->getLastVerdict(), TemplateBasedSparseStereo::DISPARITY_OUTSIDE_ACTIVE_AREA);
        }
    }
}

TEST_F(StereoTest, NeighboursAreSmoothedToTheirMeanOrTopRow)
{
    newFrame();
    const float d = disparityAt(400.0f);
    drawFingerPair(frame, 160, 100, d);
    for (bool top : {false, true}) {
        // A row tolerance of 0 pairs each master only with the slave on its own row. The threshold
        // of 1 keeps both pairs.
        ASSERT_EQ(configure({keyValue("stereo_n_rows_tolerance", 0), keyValue("smooth_to_top_row", top),
                             keyValue("stereo_confidence_th", 1.0f)}),
                  RESULT_OK);
        ASSERT_EQ(run({fixture.candidate(160, 100), fixture.candidate(162, 102)},
                      {fixture.candidate(160 - d, 100), fixture.candidate(162 - d, 102)}),
                  RESULT_OK);
        const auto out = toVector(output);
        ASSERT_EQ(out.size(), 2u);
        for (const Candidate3D& c : out) {
            // The pairs at columns 160 and 162 both move to 161, their mean. The row becomes 101,
            // the mean of 100 and 102, or 100, the top row, when smooth_to_top_row is set.
            EXPECT_EQ(c.u, 161.0f);
            EXPECT_EQ(c.d, d);
            EXPECT_EQ(c.v, top ? 100.0f : 101.0f);
        }
    }
}

TEST_F(StereoTest, CandidatesOutsideTheImageAndEmptyFramesGiveNothing)
{
    newFrame();
    ASSERT_EQ(configure(), RESULT_OK);
    ASSERT_EQ(run({}, {}), RESULT_OK);
    EXPECT_EQ(output.size(), 0u);
    // No candidates means the stage fills in no row costs.
    EXPECT_TRUE(stereo->getRowCosts().empty());
    const float d = disparityAt(400.0f);
    // Rows -3, 1e9 and NaN all lie outside the image, so none of these masters is ever paired with
    // the slave.
    ASSERT_EQ(run({fixture.candidate(160, -3), fixture.candidate(160, 1e9f), fixture.candidate(160, NAN)},
                  {fixture.candidate(160 - d, 0)}),
              RESULT_OK);
    EXPECT_EQ(output.size(), 0u);
    EXPECT_TRUE(stereo->getTestedPairs().empty());
}

TEST_F(StereoTest, ABandReachingPastTheImagesDisparitiesStaysInItsTables)
{
    // A zone from 1 mm to 100 m: most of its whole depths have disparities
    // wider than the image, which have no table entry; the finger in between
    // is still found.
    auto wide = std::make_shared<zarun::PhysicalROIHandler>();
    // The wide handler is built from the same rectification as the fixture's cache, so only its
    // depth range differs.
    ParameterSet handlerKeys = handlerParamsFor(*rc.rectification);
    handlerKeys.set("min_blob_distance", 1);
    handlerKeys.set("max_blob_distance", 100000);
    ASSERT_EQ(wide->init(handlerKeys), RESULT_OK);
    ASSERT_EQ(wide->update(data_abstraction::PhysicalROI{}, zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
    rc.cache->m_physicalRoiHandler = wide;
    // The frame is remade after the swap so that it matches the new handler's working size.
    newFrame();
    const float d = disparityAt(400.0f);
    drawFingerPair(frame, 160, 100, d);
    ASSERT_EQ(configure(), RESULT_OK);
    ASSERT_EQ(run({fixture.candidate(160, 100)}, {fixture.candidate(160 - d, 100)}), RESULT_OK);
    EXPECT_GT(stereo->getDispHigh(), static_cast<float>(frame.cols));
    EXPECT_EQ(output.size(), 1u);
}

TEST_F(StereoTest, WithoutThePublishedMatcherTheFrameFails)
{
    newFrame();
    ASSERT_EQ(configure(), RESULT_OK);
    // Clearing the published set removes the master matcher the stage needs, so process fails with
    // RESULT_BAD_PARAMETER and reports at level 2.
    published = ParameterSet{};
    EXPECT_EQ(run({}, {}), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter master_template_matcher not found!", 2));
}

TEST_F(StereoTest, GradientImagesAreTheScharrMagnitudeOfTheMedianFilteredThirdPlane)
{
    newFrame();
    drawFingerPair(frame, 160, 100, disparityAt(400.0f));
    // Rebuilds the expected image in four steps. It applies a median of 5 on the third plane
    // inside the zone, and takes Scharr x and y derivatives scaled by 0.1 with replicated borders.
    // It converts each to absolute 8-bit and adds them with saturation into the zone. The rest of
    // the image stays zero.
    const auto expected = [&](int camera, const cv::Rect& zone) {
        cv::Mat image, planes[3];
        frame.getImage(image, camera);
        cv::split(image, planes);
        cv::Mat filtered, dx, dy, ax, ay, sum;
        cv::medianBlur(planes[2](zone), filtered, 5);
        cv::Scharr(filtered, dx, CV_16S, 1, 0, 0.1, 0, cv::BORDER_REPLICATE);
        cv::Scharr(filtered, dy, CV_16S, 0, 1, 0.1, 0, cv::BORDER_REPLICATE);
        cv::convertScaleAbs(dx, ax);
        cv::convertScaleAbs(dy, ay);
        cv::Mat full = cv::Mat::zeros(image.size(), CV_8UC1);
        cv::add(ax, ay, full(zone));
        return full;
    };
    const cv::Rect whole(0, 0, frame.cols, frame.rows);
    const cv::Rect zones[2] = {{100, 50, 120, 90}, {60, 40, 100, 100}};
    // The first pass uses the whole frame. The second publishes a matcher ROI per view, and the
    // stage must then compute each view's gradient only inside its own zone.
    for (bool withZones : {false, true}) {
        if (withZones) {
            published.set("master_template_matcher_roi", static_cast<const cv::Rect*>(&zones[0]));
            published.set("slave_template_matcher_roi", static_cast<const cv::Rect*>(&zones[1]));
        }
        ASSERT_EQ(configure({keyValue("median_kernel_size", 5)}), RESULT_OK);
        ASSERT_EQ(run({}, {}), RESULT_OK);
        for (int camera = 0; camera < 2; ++camera) {
            const std::string key = std::string(camera == 0 ? "master" : "slave") + "_gradient_magnitude_image";
            ASSERT_TRUE(published.isDefined(key));
            std::shared_ptr<cv::Mat> image;
            published[key] >> image;
            ASSERT_TRUE(image);
            const cv::Mat want = expected(camera, withZones ? zones[camera] : whole);
            EXPECT_EQ(cv::countNonZero(*image != want), 0) << camera << withZones;
            // This checks that the expected image is not all zero, so that the equality above is
            // not met trivially.
            EXPECT_GT(cv::countNonZero(want), 0);
        }
    }
}

// The point at the same full-frame (u, v, d): z as OpenCV reprojects it
// through the calibration's Q, x and y through the calibration's 3 x 3
// reprojection matrix (the engine's axis signs: z towards the scene).
void expectReprojection(const Candidate3D& c, const zarun::PhysicalROIHandler& h)
{
    // The stage's (u, v, d) is in working resolution, so it is mapped back to the full input
    // before being compared with the full calibration.
    Candidate3D full = c;
    h.toInputResolution(full);
    cv::Mat disparity(1, 1, CV_32F, cv::Scalar(full.d));
    cv::Mat points;
    cv::Mat Q;
    h.getCalibDataFull().Q.convertTo(Q, CV_64F);
    // reprojectImageTo3D takes (column, row) from the pixel's place: put the
    // pixel at the origin and add its place through Q's last column.
    Q.col(3) += Q.col(0) * static_cast<double>(full.u) + Q.col(1) * static_cast<double>(full.v);
    cv::reprojectImageTo3D(disparity, points, Q);
    const cv::Vec3f p = points.at<cv::Vec3f>(0, 0);
    // The z from reprojectImageTo3D may carry either sign, so its absolute value is compared to
    // within 0.1%.
    EXPECT_NEAR(c.z, std::fabs(p[2]), 1e-3f * std::fabs(p[2]));
    EXPECT_GT(c.z, 0.0f);

    cv::Mat R;
    h.getCalibDataFull().Reprojection.convertTo(R, CV_64F);
    const cv::Mat uv1 = (cv::Mat_<double>(3, 1) << full.u, full.v, 1.0);
    const cv::Mat s = R * uv1 / static_cast<double>(full.d);
    // x and y also get an absolute tolerance of 1e-3 so that values near zero do not need an exact
    // match.
    EXPECT_NEAR(c.x, s.at<double>(0), 1e-3 * std::fabs(s.at<double>(0)) + 1e-3);
    EXPECT_NEAR(c.y, s.at<double>(1), 1e-3 * std::fabs(s.at<double>(1)) + 1e-3);
    EXPECT_NEAR(c.z, -s.at<double>(2), 1e-3 * c.z);
}

TEST_F(StereoTest, PointsAgreeWithTheCalibrationsReprojection)
{
    for (bool window : {false, true}) {
        // The second pass enters a window from 300 to 500 in depth. newFrame follows because the
        // working size changes.
        if (window) rc.enterWindow(-60.0f, 60.0f, 300.0f, 500.0f);
        newFrame();
        const float d = disparityAt(400.0f);
        // Off the principal point, so that x and y are not near 0.
        const float x = static_cast<float>(frame.cols / 2 + 40), y = static_cast<float>(frame.rows / 2 - 30);
        drawFingerPair(frame, x, y, d);
        ASSERT_EQ(configure({keyValue("stereo_confidence_th", 1.0f)}), RESULT_OK);
        ASSERT_EQ(run({fixture.candidate(x, y)}, {fixture.candidate(x - d, y)}), RESULT_OK) << window;
        const auto out = toVector(output);
        ASSERT_EQ(out.size(), 1u) << window;
        EXPECT_EQ(out[0].u, x);
        EXPECT_NEAR(out[0].z, 400.0f, 15.0f) << window;
        expectReprojection(out[0], handler());
    }
}

} // namespace
} // namespace halvern_sdk::test

/*
 * Checks two segmentation elements against references computed in the test. NoOverExposed is fed
 * dark pictures with placed bright pixels and a white patch to show which pixels its threshold and
 * dilation remove. SkinColor is given a back-projection color model written to a temporary
 * directory, and its published classifier mask and its output are compared with the model's own
 * mask, dilated. A third test covers a model that was never loaded.
 */
#include <gtest/gtest.h>

#include <memory>

#include <opencv2/imgproc.hpp>

#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ParameterSet;

TEST(NoOverExposedFGC, RemovesPixelsSaturatedOnAllThreePlanes)
{
    CapturingSink sink;
    struct Case {
        int dilations;
        std::vector<std::pair<cv::Point, cv::Vec3b>> pixels; // on a dark picture
        std::vector<std::pair<cv::Point, uint8_t>> expected;
    };
    // With threshold 250 a pixel is removed only if all three planes exceed it: (255, 255, 251)
    // goes, while (255, 255, 250), (255, 255, 0) and the neighbour at (11, 10) stay.
    const std::vector<Case> cases{
        {0,
         {{{10, 10}, {255, 255, 251}}, {{20, 10}, {255, 255, 250}}, {{30, 10}, {255, 255, 0}}},
         {{{10, 10}, 0}, {{20, 10}, 255}, {{30, 10}, 255}, {{11, 10}, 255}}},
        // One dilation gives a lone clipped pixel back; a 5 x 5 patch
        // keeps its 3 x 3 core.
        {1, {{{10, 10}, {255, 255, 255}}}, {{{10, 10}, 255}}},
    };
    for (const Case& c : cases) {
        ParameterSet p;
        p.set("write_mask_result", false);
        p.set("overexposed_thresh", 250);
        p.set("num_dilations", c.dilations);
        ElementRig rig("NoOverExposed", p, 60, 80, data_abstraction::VC_MASTER, "000");
        cv::Mat picture(60, 80, CV_8UC3, cv::Scalar(30, 40, 50));
        for (const auto& [at, value] : c.pixels) picture.at<cv::Vec3b>(at) = value;
        cv::rectangle(picture, cv::Rect(50, 30, 5, 5), cv::Scalar::all(255), cv::FILLED);
        cv::Mat running(60, 80, CV_8UC1, cv::Scalar(255));
        // at(50, 5) is row 50, column 5, away from the patch at columns 50 to 54, rows 30 to 34.
        running.at<uint8_t>(50, 5) = 0;
        const cv::Mat mask = rig.runOn(picture, running);
        for (const auto& [at, value] : c.expected) EXPECT_EQ(mask.at<uint8_t>(at), value) << at << " " << c.dilations;
        EXPECT_EQ(mask.at<uint8_t>(50, 5), 0) << "the running mask's background stays";
        // Row 32, column 52 is the patch's centre; row 30, column 50 below is its top-left corner.
        EXPECT_EQ(mask.at<uint8_t>(32, 52), 0) << "the patch's centre";
        EXPECT_EQ(mask.at<uint8_t>(30, 50), c.dilations > 0 ? 255 : 0) << "the patch's corner";
    }
}

// Two synthetic skin images from a fixed seed and a color model file in a temporary directory that
// lives as long as the rig.
struct SkinRig {
    TempDir dir;
    std::vector<cv::Mat> images, masks;

    SkinRig()
    {
        fixtures::SkinPatchOptions options;
        options.width = kWorkCols;
        options.height = kWorkRows;
        options.count = 2;
        options.seed = 21;
        fixtures::makeSkinPatches(options, images, masks);
        EXPECT_EQ(fixtures::writeBackProjectColorModel(dir.path() / "cm.xml"), RESULT_OK);
    }
    void load(ElementRig& rig) const
    {
        // Loads into the given rig's cache, so it is called for each new rig.
        ASSERT_EQ(rig.rc.cache->m_colorModel->loadColorModel((dir.path() / "cm.xml").string()), RESULT_OK);
    }
};

TEST(SkinColorFGC, PublishesTheModelsMaskDilatedBeforeTheChainNarrowsIt)
{
    CapturingSink sink;
    SkinRig skin;
    for (const unsigned k : {0u, 5u, 9u}) {
        for (const auto camera : {data_abstraction::VC_MASTER, data_abstraction::VC_SLAVE}) {
            SCOPED_TRACE(std::to_string(k) + " camera " + std::to_string(camera));
            ParameterSet p = fixtures::maskElementSettings("SkinColor");
            p.set("dilation_kernel_size", k);
            ElementRig rig("SkinColor", p, kWorkRows, kWorkCols, camera);
            skin.load(rig);
            cv::Mat modelMask;
            // The reference is the model run directly on the same image and camera, dilated with a
            // k x k rectangle unless k is 0.
            ASSERT_EQ(rig.rc.cache->m_colorModel->process(skin.images[0], modelMask, camera), RESULT_OK);
            ASSERT_GT(cv::countNonZero(modelMask), 0);
            cv::Mat expected = modelMask.clone();
            if (k > 0) cv::dilate(modelMask, expected, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k)));

            cv::Mat running(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(255));
            // The left half is cleared so the output must be narrowed while the published mask is
            // not.
            running.colRange(0, kWorkCols / 2).setTo(0);
            const cv::Mat mask = rig.runOn(skin.images[0], running);
            // Intermediates are keyed by camera: master_skinClassifier or slave_skinClassifier.
            const std::string key = std::string(camera == data_abstraction::VC_MASTER ? "master" : "slave") +
                                    "_skinClassifier";
            ASSERT_TRUE(rig.intermediates.isDefined(key));
            std::shared_ptr<cv::Mat> published;
            rig.intermediates[key] >> published;
            ASSERT_TRUE(published);
            EXPECT_EQ(cv::norm(*published, expected, cv::NORM_INF), 0.0) << "the whole window, unnarrowed";
            EXPECT_EQ(cv::norm(mask, expected & running, cv::NORM_INF), 0.0);
        }
    }
}

TEST(SkinColorFGC, AModelThatCannotClassifyIsReportedAndChangesNothing)
{
    CapturingSink sink;
    ElementRig rig("SkinColor"); // the cache's model is neither trained nor loaded
    cv::Mat running(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(255));
    running.rowRange(0, 10).setTo(0);
    const cv::Mat before = running.clone();
    const RESULT r = rig.run(running);
    EXPECT_NE(r, RESULT_OK);
    // The failure code is logged as the text RESULT: followed by its number.
    EXPECT_TRUE(sink.contains("RESULT: " + std::to_string(r)));
    // The running mask must be untouched and nothing published.
    EXPECT_EQ(cv::norm(running, before, cv::NORM_INF), 0.0);
    EXPECT_FALSE(rig.intermediates.isDefined("master_skinClassifier"));
}

} // namespace
} // namespace halvern_sdk::test

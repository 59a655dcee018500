/*
 * Tests Gradient2DRejector, which keeps finger candidates only where an edge mask built from the
 * image is set. init reads four parameters, derives a blur box size and an odd window size from
 * them, and refuses values OpenCV cannot run; process then builds the mask, filters candidates
 * into the slot and exposes the mask for inspection. Inverted fingers pass whatever the mask
 * holds, and on an empty image the camera and the apply_on_slave setting decide between
 * pass-through and failure.
 */
#include "zarun/object_detection/outlier_remover_2d/Gradient2DRejector.h"

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/outlier_remover_2d/RemoverTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
using zarun::Gradient2DRejector;

// Defaults: bandwidth 3, an 11-pixel window and filtering on the slave camera too; the magnitude
// threshold is set with an explicit uint16_t type.
ParameterSet gradientParams(float bandwidth = 3.0f, int window = 11, bool applyOnSlave = true)
{
    ParameterSet p;
    p.set("gradient_magnitude_thresh", static_cast<uint16_t>(10));
    p.set("blur_filter_bandwidth", bandwidth);
    p.set("gradient_or_adap_th_win_size", window);
    p.set("apply_on_slave", applyOnSlave);
    return p;
}

TEST(Gradient2DRejector, InitMakesTheBoxAndWindowOddAndRefusesWhatOpenCvCannotRun)
{
    CapturingSink sink;
    auto cache = makeCache();
    // Each case gives the expected init result and, on success, the box and window sizes: an even
    // window such as 10 or 2 is raised by one to 11 or 3, an odd one is kept, a bandwidth of 0
    // still yields a box of 1, and a negative bandwidth or a window below 2 is refused.
    const struct {
        float bandwidth;
        int window;
        RESULT result;
        int box;
        int madeWindow;
    } cases[] = {
        {4.0f, 10, RESULT_OK, 5, 11}, {3.0f, 11, RESULT_OK, 3, 11}, {4.5f, 11, RESULT_OK, 6, 11},
        {0.0f, 2, RESULT_OK, 1, 3},   // the smallest box and window OpenCV runs
        {-1.0f, 11, RESULT_BAD_PARAMETER, 0, 0}, {3.0f, 1, RESULT_BAD_PARAMETER, 0, 0},
        {3.0f, -4, RESULT_BAD_PARAMETER, 0, 0},
    };
    for (const auto& c : cases) {
        Gradient2DRejector remover(zarun::TRACKING, VC_MASTER, *cache);
        ParameterSet params = gradientParams(c.bandwidth, c.window);
        ASSERT_EQ(remover.init(params), c.result) << c.bandwidth << " " << c.window;
        if (c.result != RESULT_OK) continue;
        EXPECT_EQ(remover.boxSize(), c.box) << c.bandwidth;
        EXPECT_EQ(remover.windowSize(), c.madeWindow) << c.window;
    }
    // Dropping any one of the four keys makes init fail and log that key's name.
    for (const char* key :
         {"gradient_magnitude_thresh", "blur_filter_bandwidth", "gradient_or_adap_th_win_size", "apply_on_slave"}) {
        // Cleared each round so the check sees only this key's message.
        sink.clear();
        Gradient2DRejector remover(zarun::TRACKING, VC_MASTER, *cache);
        ParameterSet params = without(gradientParams(), key);
        EXPECT_EQ(remover.init(params), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2)) << key;
    }
}

// A dark band over a bright one in the green and red channels (blue stays
// flat): a strong vertical change along row 100.
cv::Mat edgeImage()
{
    // Rows 0 to 99 stay dark and rows 100 to 239 turn bright, so the change lies between rows 99
    // and 100.
    cv::Mat image(240, 320, CV_8UC3, cv::Scalar(90, 60, 60));
    image.rowRange(100, 240).setTo(cv::Scalar(90, 200, 210));
    return image;
}

TEST(Gradient2DRejector, KeepsFingersOnAnEdgeOnly)
{
    CapturingSink sink;
    auto cache = makeCache();
    Gradient2DRejector remover(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet params = gradientParams();
    ASSERT_EQ(remover.init(params), RESULT_OK);
    const ImageFrame frame(edgeImage());
    // The first candidate's fractional position falls on the mask pixel at row 100, column 150,
    // checked to be set below; the kept copy still carries its unrounded y of 100.7.
    const auto input = listOf({candidateAt(150.4f, 100.7f, 0),  // on the edge
                               candidateAt(150.0f, 40.0f, 0),   // in the flat top
                               candidateAt(150.0f, 40.0f, 1),   // an inverted finger there
                               candidateAt(-3.0f, 100.0f, 0),   // outside the image
                               candidateAt(400.0f, 100.0f, 0)},
                              240, 320);
    ICandidates2D* slot = nullptr;
    ASSERT_EQ(remover.process(frame.frame(), input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(remover.mask().at<uint8_t>(100, 150), 255);
    EXPECT_EQ(remover.mask().at<uint8_t>(40, 150), 0);
    const auto kept = candidatesIn(*slot);
    // Kept: the edge finger and the inverted one; the flat-area finger and both off-image ones are
    // dropped.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_FLOAT_EQ(kept[0].y, 100.7f);
    EXPECT_EQ(kept[1].templateClass, 1);

    // A uniform image has no edge: every finger goes.
    const ImageFrame flat(cv::Mat(240, 320, CV_8UC3, cv::Scalar(90, 150, 200)));
    ASSERT_EQ(remover.process(flat.frame(), input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(cv::countNonZero(remover.mask()), 0);
    const auto left = candidatesIn(*slot);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].templateClass, 1);
}

TEST(Gradient2DRejector, AnEmptyImageFailsOnlyWhereTheCameraIsFiltered)
{
    CapturingSink sink;
    auto cache = makeCache();
    const auto input = listOf({candidateAt(10, 10), candidateAt(20, 20)}, 240, 320);
    // A frame built from a size alone, used here as the empty image.
    const data_abstraction::ZarunFrame empty = sizedFrame(240, 320);

    // On the slave camera with apply_on_slave false the rejector does not filter, so the empty
    // image is no error and the input passes through unchanged.
    Gradient2DRejector slave(zarun::TRACKING, VC_SLAVE, *cache);
    ParameterSet passing = gradientParams(3.0f, 11, false);
    ASSERT_EQ(slave.init(passing), RESULT_OK);
    ICandidates2D* slot = nullptr;
    EXPECT_EQ(slave.process(empty, input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(positionsIn(*slot), positionsIn(input));

    Gradient2DRejector master(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet params = gradientParams(3.0f, 11, false);
    ASSERT_EQ(master.init(params), RESULT_OK);
    slot = nullptr;
    // The master camera is filtered even with apply_on_slave false, so the empty image fails the
    // frame, yet the slot still receives the unfiltered input.
    EXPECT_EQ(master.process(empty, input, &slot, nullptr), RESULT_FAILURE);
    EXPECT_EQ(positionsIn(*slot), positionsIn(input));
}

} // namespace
} // namespace halvern_sdk::test

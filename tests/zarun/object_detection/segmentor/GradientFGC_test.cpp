/*
 * Checks gradient-based FGC elements against reference pipelines built from plain OpenCV calls on
 * the same sample pictures. Each case loads a picture into an element rig, runs the element on a
 * running mask that has a border and a hole, and rebuilds the expected mask as the library result
 * ANDed with the incoming mask; a NORM_INF of zero demands exact equality. For "Magnitude" the
 * reference blurs each selected plane, takes the Sobel L1 magnitude, keeps the largest value over
 * planes and thresholds it. For "AdaptiveThreshold" it median-filters, takes Scharr gradients and
 * keeps pixels far from their local mean, plane by plane. It also checks the gradient image
 * published each call under the camera's key.
 */
#include <gtest/gtest.h>

#include <memory>

#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"
#include "zarun/object_detection/segmentor/GradientFGC.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ParameterSet;

// A running mask with a hole and a border of background, so that the AND
// with the chain shows.
cv::Mat runningMaskFor(cv::Size size)
{
    cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
    // A 10-pixel background border is left around the kept area.
    mask(cv::Rect(10, 10, size.width - 20, size.height - 20)).setTo(255);
    // A 30 x 20 hole in the middle means an element that ignored the incoming mask would keep
    // pixels there and fail the comparison.
    mask(cv::Rect(size.width / 2, size.height / 2, 30, 20)).setTo(0);
    return mask;
}

ParameterSet gradientSettings(std::initializer_list<std::pair<const char*, int>> values)
{
    ParameterSet p;
    // Each setting starts with write_mask_result off; the listed integers are added after it.
    p.set("write_mask_result", false);
    for (const auto& [key, value] : values) p.set(key, value);
    return p;
}

TEST(MagnitudeFGC, EqualsTheLibrarysBlurSobelAndThreshold)
{
    CapturingSink sink;
    const auto samples = sampleFrames();
    ASSERT_GE(samples.size(), 2u);
    struct Setting {
        int kernel;
        int thresh;
    };
    for (const auto& [name, picture] : samples) {
        for (const Setting s : {Setting{1, 40}, Setting{3, 60}, Setting{5, 20}}) {
            // "111" selects all three planes and "001" only the third.
            for (const std::string selection : {"111", "001"}) {
                SCOPED_TRACE(name + " " + selection + " kernel " + std::to_string(s.kernel));
                ElementRig rig("Magnitude", gradientSettings({{"magnitude_kernel", s.kernel}, {"binary_thresh", s.thresh}}),
                               kWorkRows, kWorkCols, data_abstraction::VC_MASTER, selection);
                putImage(rig.owned.frame, 0, picture);
                cv::Mat mask = runningMaskFor(picture.size());
                const cv::Mat before = mask.clone();
                std::vector<cv::Mat> planes;
                ASSERT_EQ(rig.run(mask, &planes), RESULT_OK);

                std::vector<cv::Mat> source;
                cv::split(picture, source);
                // A 16-bit signed accumulator starting at zero receives the per-pixel maximum over
                // the selected planes; unselected planes add nothing.
                cv::Mat largest(picture.size(), CV_16SC1, cv::Scalar(0));
                for (int k = 0; k < 3; ++k) {
                    if (selection[k] == '0') {
                        // Unselected planes must be handed back equal to the source plane.
                        EXPECT_EQ(cv::norm(planes[k], source[k], cv::NORM_INF), 0.0) << "unselected plane " << k;
                        continue;
                    }
                    cv::Mat blurred, dx, dy;
                    // Sigma 0 lets OpenCV derive it from the kernel size; the same blurred plane
                    // must come back in planes.
                    cv::GaussianBlur(source[k], blurred, cv::Size(s.kernel, s.kernel), 0.0, 0.0);
                    EXPECT_EQ(cv::norm(planes[k], blurred, cv::NORM_INF), 0.0) << "blurred plane " << k;
                    cv::Sobel(blurred, dx, CV_16S, 1, 0);
                    cv::Sobel(blurred, dy, CV_16S, 0, 1);
                    // The L1 magnitude |dx| + |dy| saturates in CV_16S.
                    cv::Mat magnitude = cv::abs(dx) + cv::abs(dy);
                    largest = cv::max(largest, magnitude);
                }
                // The comparison gives 255 or 0, and ANDing with the pre-run mask means the
                // element can only remove pixels.
                cv::Mat expected = (largest > s.thresh) & before;
                EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
                EXPECT_EQ(cv::norm(rig.element->getNamedMask().second, expected, cv::NORM_INF), 0.0);
                // Guards against the equality being met trivially by an all-zero mask.
                EXPECT_GT(cv::countNonZero(expected), 0);
            }
        }
    }
}

TEST(AdaptiveThreshFGC, EqualsTheLibrarysMedianScharrAndLocalMeanThreshold)
{
    CapturingSink sink;
    const auto samples = sampleFrames();
    ASSERT_GE(samples.size(), 2u);
    struct Setting {
        int adaptive;
        int median;
        int thresh;
    };
    for (const auto& [name, picture] : samples) {
        for (const Setting s : {Setting{3, 1, 5}, Setting{7, 3, 10}, Setting{15, 5, 20}}) {
            for (const std::string selection : {"111", "001"}) {
                SCOPED_TRACE(name + " " + selection + " box " + std::to_string(s.adaptive));
                // For this element magnitude_kernel acts as the median aperture.
                ElementRig rig("AdaptiveThreshold",
                               gradientSettings({{"adaptive_kernel", s.adaptive},
                                                 {"magnitude_kernel", s.median},
                                                 {"binary_thresh", s.thresh}}),
                               kWorkRows, kWorkCols, data_abstraction::VC_MASTER, selection);
                putImage(rig.owned.frame, 0, picture);
                cv::Mat mask = runningMaskFor(picture.size());
                const cv::Mat before = mask.clone();
                std::vector<cv::Mat> planes;
                ASSERT_EQ(rig.run(mask, &planes), RESULT_OK);

                std::vector<cv::Mat> source;
                cv::split(picture, source);
                cv::Mat expected = before.clone();
                cv::Mat gradient2;
                for (int k = 0; k < 3; ++k) {
                    // Unlike "Magnitude", this element leaves every plane exactly as given.
                    EXPECT_EQ(cv::norm(planes[k], source[k], cv::NORM_INF), 0.0) << "planes stay as given";
                    if (selection[k] == '0') continue;
                    cv::Mat blurred, gx, gy, gradient, mean, distance, kept;
                    cv::medianBlur(source[k], blurred, s.median);
                    // A scale of 0.1 keeps Scharr responses small before convertScaleAbs saturates
                    // them to 0..255; borders are replicated.
                    cv::Scharr(blurred, gx, CV_16S, 1, 0, 0.1, 0.0, cv::BORDER_REPLICATE);
                    cv::Scharr(blurred, gy, CV_16S, 0, 1, 0.1, 0.0, cv::BORDER_REPLICATE);
                    cv::convertScaleAbs(gx, gx);
                    cv::convertScaleAbs(gy, gy);
                    cv::add(gx, gy, gradient);
                    // A normalized box mean over adaptive x adaptive pixels with replicated
                    // borders gives the local mean.
                    cv::boxFilter(gradient, mean, CV_8U, cv::Size(s.adaptive, s.adaptive), cv::Point(-1, -1), true,
                                  cv::BORDER_REPLICATE);
                    cv::absdiff(gradient, mean, distance);
                    // A pixel is kept only where its gradient differs from the local mean by more
                    // than thresh.
                    cv::threshold(distance, kept, s.thresh, 255, cv::THRESH_BINARY);
                    expected &= kept;
                    // Only the third plane's gradient is kept, since that is what the published
                    // image must equal.
                    if (k == 2) gradient2 = gradient;
                }
                EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
                EXPECT_GT(cv::countNonZero(expected), 0);
                ASSERT_TRUE(rig.intermediates.isDefined("master_gradient_magnitude_image"));
                std::shared_ptr<cv::Mat> published;
                rig.intermediates["master_gradient_magnitude_image"] >> published;
                ASSERT_TRUE(published);
                EXPECT_EQ(cv::norm(*published, gradient2, cv::NORM_INF), 0.0);
            }
        }
    }
}

TEST(AdaptiveThreshFGC, PublishesACopyUnderItsCamerasKeyEveryCall)
{
    CapturingSink sink;
    // The slave camera with only the first plane selected.
    ElementRig rig("AdaptiveThreshold", kWorkRows, kWorkCols, data_abstraction::VC_SLAVE, "100");
    cv::Mat mask(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(255));
    ASSERT_EQ(rig.run(mask), RESULT_OK);
    // The third plane is not selected: what is published is the (empty)
    // magnitude it holds, still under the slave's key.
    EXPECT_FALSE(rig.intermediates.isDefined("master_gradient_magnitude_image"));
    ASSERT_TRUE(rig.intermediates.isDefined("slave_gradient_magnitude_image"));
    std::shared_ptr<cv::Mat> first;
    rig.intermediates["slave_gradient_magnitude_image"] >> first;
    ASSERT_TRUE(first);
    // With the third plane unselected, the published image is empty but still present.
    EXPECT_TRUE(first->empty());

    ElementRig all("AdaptiveThreshold", kWorkRows, kWorkCols, data_abstraction::VC_SLAVE, "111");
    mask.setTo(255);
    ASSERT_EQ(all.run(mask), RESULT_OK);
    std::shared_ptr<cv::Mat> earlier;
    all.intermediates["slave_gradient_magnitude_image"] >> earlier;
    // A deep copy lets the test detect whether the earlier image is changed by the next call.
    const cv::Mat kept = earlier->clone();
    // A uniform picture has zero gradient everywhere, so the second run must keep nothing.
    putImage(all.owned.frame, 1, cv::Mat(kWorkRows, kWorkCols, CV_8UC3, cv::Scalar(9, 9, 9)));
    mask.setTo(255);
    ASSERT_EQ(all.run(mask), RESULT_OK);
    std::shared_ptr<cv::Mat> later;
    all.intermediates["slave_gradient_magnitude_image"] >> later;
    // The next frame replaces the value and leaves a reader's earlier image
    // as it was.
    EXPECT_NE(earlier.get(), later.get());
    EXPECT_EQ(cv::norm(*earlier, kept, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::countNonZero(*later), 0);
    EXPECT_EQ(cv::countNonZero(mask), 0) << "a uniform picture has no gradient to keep";
}

} // namespace
} // namespace halvern_sdk::test

/*
 * Checks the ArTag candidate detector at three levels: the static per-pixel colour test that
 * writes 255 or 0 into a mask, the static blob extraction that turns mask regions into centres,
 * and the full detector from the factory, which turns discs of the selected colour into finger
 * candidates at their centres. markerParams builds the parameter set that every init here uses,
 * and the last test shows init refusing a missing key or a zero kernel.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/MaskCandidates2D.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"
#include "zarun/object_detection/candidate_detector/ArTagCandDetector.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;
using zarun::ArTagCandDetector;

// Kernel sizes default to 1 and max_area is fixed at 100.0f; the tests vary only the colour index,
// the threshold and the kernels.
ParameterSet markerParams(int colour, int threshold = 40, int erode = 1, int dilate = 1)
{
    ParameterSet p;
    p.set("selected_color", colour);
    p.set("color_threshold", threshold);
    p.set("erode_size", erode);
    p.set("dilate_size", dilate);
    p.set("max_area", 100.0f);
    return p;
}

TEST(ArTagCandDetector, ColourRules)
{
    struct Case {
        int colour;
        cv::Vec3b bgr;
        bool marked;
    };
    // Each case holds a colour index, one pixel in BGR order and whether the mask should mark it.
    // The pixel {10, 200, 100} is marked under index 0 but not under index 7, so the index
    // decides, not only the pixel.
    for (const Case& c : {Case{0, {10, 200, 100}, true}, Case{0, {100, 200, 170}, false}, Case{0, {255, 255, 255}, false},
                          Case{4, {200, 100, 170}, true}, Case{2, {200, 100, 170}, false}, Case{1, {20, 30, 200}, true},
                          Case{3, {20, 200, 200}, true}, Case{7, {10, 200, 100}, false}}) {
        const cv::Mat image(1, 1, CV_8UC3, cv::Scalar(c.bgr[0], c.bgr[1], c.bgr[2]));
        cv::Mat mask = cv::Mat::zeros(1, 1, CV_8UC1);
        ASSERT_EQ(ArTagCandDetector::thresholdSelectedColor(image, mask, 40, c.colour), RESULT_OK);
        EXPECT_EQ(mask.at<uint8_t>(0, 0), c.marked ? 255 : 0) << c.colour << " " << c.bgr;
    }
    // A 2x2 mask beside a 3x3 image: the call fails on the size mismatch instead of writing.
    cv::Mat small = cv::Mat::zeros(2, 2, CV_8UC1);
    EXPECT_EQ(ArTagCandDetector::thresholdSelectedColor(cv::Mat::zeros(3, 3, CV_8UC3), small, 40, 0), RESULT_FAILURE);
}

TEST(ArTagCandDetector, DiscsGiveCandidatesAtTheirCentres)
{
    CapturingSink sink;
    RectifiedCache rc;
    OwnedFrame owned(makeRawFrame(kWorkRows, kWorkCols, 10));
    // Camera 1's image is drawn because the detector below is created for VC_SLAVE.
    cv::Mat image = imageOf(owned.frame, 1);
    image.setTo(cv::Scalar(60, 60, 60));
    // Discs of radius 12 and 9 in a colour the test expects index 0 to mark; with the 3-pixel
    // erode and dilate below, both are still expected to come back as candidates.
    cv::circle(image, cv::Point(80, 60), 12, cv::Scalar(20, 220, 40), cv::FILLED);
    cv::circle(image, cv::Point(230, 170), 9, cv::Scalar(20, 220, 40), cv::FILLED);
    auto detector = zarun::CandidateDetector::create("ARTAG", zarun::TRACKING, data_abstraction::VC_SLAVE, *rc.cache);
    ParameterSet params = markerParams(0, 40, 3, 3);
    ASSERT_EQ(detector->init(params), RESULT_OK);
    const data_abstraction::MaskCandidates2D in(kWorkRows, kWorkCols);
    ICandidates2D* out = nullptr;
    ASSERT_EQ(detector->process(owned.frame, in, &out, nullptr), RESULT_OK);
    // process allocated the list because out was null; owner frees it, and the second call below
    // gets the same list back to refill.
    std::unique_ptr<ICandidates2D> owner(out);
    ASSERT_EQ(out->size(), 2u);
    std::vector<cv::Point2f> found;
    std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate2D>> it(out->createIterator());
    // No template backs these candidates: each has class finger, an unset score and the invalid
    // database reference.
    for (auto* c = it->first(); !it->isDone(); c = it->next()) {
        found.emplace_back(c->x, c->y);
        EXPECT_EQ(c->templateClass, data_abstraction::TEMPLATE_CLASS_FINGER);
        EXPECT_EQ(c->score, data_abstraction::UNSET_COORDINATE);
        EXPECT_EQ(c->templateRef.database, &data_abstraction::INVALID_DB_ENTRY_REF::InvalidDatabase::instance());
    }
    // The order of candidates is not asserted, so each disc centre only has to lie within 0.5 px
    // of some found point.
    const auto near = [&found](cv::Point2f p) {
        return std::any_of(found.begin(), found.end(), [p](cv::Point2f f) { return cv::norm(f - p) <= 0.5; });
    };
    EXPECT_TRUE(near({80.0f, 60.0f}));
    EXPECT_TRUE(near({230.0f, 170.0f}));

    // Nothing of the colour: an empty list, result 0.
    image.setTo(cv::Scalar(60, 60, 60));
    ASSERT_EQ(detector->process(owned.frame, in, &out, nullptr), RESULT_OK);
    EXPECT_EQ(out->size(), 0u);
}

TEST(ArTagCandDetector, BlobsWithoutAreaAreCentredOnTheirPoints)
{
    // A single pixel at (x 7, y 5) and a one-row line from x 10 to 16 at y 15: neither encloses
    // area, so the centres must come from the points, (7, 5) and ((10 + 16) / 2, 15) = (13, 15).
    // The finite check catches a division by a zero area.
    cv::Mat mask = cv::Mat::zeros(20, 20, CV_8UC1);
    mask.at<uint8_t>(5, 7) = 255;
    cv::line(mask, cv::Point(10, 15), cv::Point(16, 15), cv::Scalar(255));
    std::vector<zarun::ColorBlob> blobs;
    ArTagCandDetector::extractColorBlobs(mask, blobs);
    ASSERT_EQ(blobs.size(), 2u);
    for (const zarun::ColorBlob& b : blobs) {
        EXPECT_TRUE(std::isfinite(b.x) && std::isfinite(b.y));
        const bool pixel = std::abs(b.x - 7.0) < 1e-9 && std::abs(b.y - 5.0) < 1e-9;
        const bool line = std::abs(b.x - 13.0) < 1e-9 && std::abs(b.y - 15.0) < 1e-9;
        EXPECT_TRUE(pixel || line) << b.x << "," << b.y;
    }
}

TEST(ArTagCandDetector, MissingKeysAndBadKernels)
{
    RectifiedCache rc;
    CapturingSink sink;
    ArTagCandDetector detector(zarun::TRACKING, data_abstraction::VC_MASTER, *rc.cache);
    ParameterSet none;
    EXPECT_EQ(detector.init(none), RESULT_BAD_PARAMETER);
    // An empty set fails on the first key, selected_color, and the message is logged.
    EXPECT_TRUE(sink.has("Parameter selected_color not found!", 2));
    // Every key is present, but an erode size of 0 is still refused.
    ParameterSet zero = markerParams(0, 40, 0, 3);
    EXPECT_EQ(detector.init(zero), RESULT_BAD_PARAMETER);
}

} // namespace
} // namespace halvern_sdk::test

/*
 * Checks FrameCache, which hands out images derived from the frame given to setFrame, indexed by
 * camera, channel and kind. Each derived image is built on first request and kept until the next
 * setFrame, and copies belong to the caller. Results given to storeImage live until the next
 * frame, and out-of-range indices are refused. Requests made at the same time all see the images
 * of the same frame.
 */
#include "zarun/shared_modules/FrameCache.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"

namespace halvern_sdk::test {
namespace {

using zarun::FrameCache;
using zarun::FrameDescriptor;

// Reference blur: the tests demand a maximum difference of 0, so kernel size, sigma and border
// must match what the cache builds.
cv::Mat blurred(const cv::Mat& image)
{
    cv::Mat out;
    cv::GaussianBlur(image, out, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_REPLICATE);
    return out;
}

// Plane indices count from 0, while the cache's split channels start at 1: channel 2 is compared
// with plane 1.
cv::Mat plane(const cv::Mat& image, int index)
{
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    return planes[index];
}

struct FrameCacheTest : ::testing::Test {
    CapturingSink sink;
    // A 48 x 64 frame, the size the stored disparity also has.
    OwnedFrame frame{makeRawFrame(48, 64, 100, 2)};
    FrameCache cache;

    void SetUp() override { ASSERT_EQ(cache.setFrame(frame.frame), RESULT_OK); }

    // getImage reports RESULT_OK even for entries that stay empty, so callers check the image for
    // emptiness.
    cv::Mat get(int camera, int channel, int kind)
    {
        FrameDescriptor out;
        EXPECT_EQ(cache.getImage(camera, channel, kind, out), RESULT_OK);
        return out.image;
    }
};

// Built once per frame: a change of the pixels within the frame does not
// show, the next setFrame does.
TEST_F(FrameCacheTest, BlurIsBuiltOncePerFrame)
{
    const cv::Mat original = imageOf(frame.frame, 0).clone();
    const cv::Mat first = get(0, 0, FrameCache::KIND_BLURRED);
    EXPECT_EQ(maxDifference(first, blurred(original)), 0.0);

    // The blur was built from the original pixels and is kept; overwriting the frame's buffer has
    // no effect until setFrame.
    imageOf(frame.frame, 0).setTo(cv::Scalar(10, 20, 30));
    EXPECT_EQ(maxDifference(get(0, 0, FrameCache::KIND_BLURRED), first), 0.0);

    ASSERT_EQ(cache.setFrame(frame.frame), RESULT_OK);
    EXPECT_EQ(maxDifference(get(0, 0, FrameCache::KIND_BLURRED), blurred(imageOf(frame.frame, 0))), 0.0);
}

TEST_F(FrameCacheTest, OneSplitFillsEveryPlaneOfTheCamera)
{
    const cv::Mat original = imageOf(frame.frame, 1).clone();
    EXPECT_EQ(maxDifference(get(1, 2, FrameCache::KIND_COPY), plane(original, 1)), 0.0);
    // Camera 1's buffer is zeroed after the first request, yet channels 3 and 1 still give the
    // original planes, so that one request split all three planes.
    imageOf(frame.frame, 1).setTo(cv::Scalar::all(0));
    EXPECT_EQ(maxDifference(get(1, 3, FrameCache::KIND_COPY), plane(original, 2)), 0.0);
    EXPECT_EQ(maxDifference(get(1, 1, FrameCache::KIND_COPY), plane(original, 0)), 0.0);
    // The master camera was not split.
    EXPECT_EQ(maxDifference(get(0, 1, FrameCache::KIND_COPY), plane(imageOf(frame.frame, 0), 0)), 0.0);
}

TEST_F(FrameCacheTest, CopiesAreTheCallersOwn)
{
    // Channel 0 with KIND_COPY is a full copy of the camera image in its own buffer.
    cv::Mat copy = get(0, 0, FrameCache::KIND_COPY);
    EXPECT_EQ(maxDifference(copy, imageOf(frame.frame, 0)), 0.0);
    EXPECT_NE(copy.data, frame.frame.image[0]);
    copy.setTo(cv::Scalar::all(255));
    // Filling the caller's copy with 255 leaves the next copy equal to the frame.
    EXPECT_EQ(maxDifference(get(0, 0, FrameCache::KIND_COPY), imageOf(frame.frame, 0)), 0.0);
}

TEST_F(FrameCacheTest, DenseStereoResultsLiveUntilTheNextFrame)
{
    // Kind 1 at channel 0 stays empty until storeImage fills it.
    EXPECT_TRUE(get(0, 0, 1).empty());
    const cv::Mat disparity(48, 64, CV_16SC1, cv::Scalar(37));
    ASSERT_EQ(cache.storeImage(0, 1, disparity), RESULT_OK);
    EXPECT_EQ(maxDifference(get(0, 0, 1), disparity), 0.0);
    // The result was stored for camera 0 only.
    EXPECT_TRUE(get(1, 0, 1).empty());
    ASSERT_EQ(cache.setFrame(frame.frame), RESULT_OK);
    // setFrame drops the stored result.
    EXPECT_TRUE(get(0, 0, 1).empty());
}

TEST_F(FrameCacheTest, EntriesNobodyBuildsStayEmpty)
{
    // These channel and kind pairs are in range, but nothing fills them, so the call succeeds and
    // the image is empty.
    for (const auto& [channel, kind] : {std::pair{1, 3}, std::pair{2, 0}, std::pair{0, 2}, std::pair{3, 1}}) {
        SCOPED_TRACE(::testing::Message() << channel << "/" << kind);
        EXPECT_TRUE(get(0, channel, kind).empty());
    }
    // A frame without buffers gives nothing to build from.
    ASSERT_EQ(cache.setFrame(data_abstraction::ZarunFrame{}), RESULT_OK);
    EXPECT_TRUE(get(0, 0, FrameCache::KIND_BLURRED).empty());
    EXPECT_TRUE(get(1, 2, FrameCache::KIND_COPY).empty());
    // Neither the empty entries nor the empty frame log anything.
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(FrameCacheTest, IndicesOutsideTheTableAreRefused)
{
    struct Case {
        int camera;
        int channel;
        int kind;
    };
    // Camera 2 or -1, channel 4 or -1, and kind 5 are each refused.
    for (const Case& c : {Case{2, 0, 3}, Case{-1, 0, 3}, Case{0, 4, 4}, Case{0, -1, 4}, Case{1, 0, 5}}) {
        SCOPED_TRACE(::testing::Message() << c.camera << "/" << c.channel << "/" << c.kind);
        FrameDescriptor out;
        // Pre-filled so the check shows that a refused call also clears the output.
        out.image = cv::Mat::ones(2, 2, CV_8UC1);
        EXPECT_EQ(cache.getImage(c.camera, c.channel, c.kind, out), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(out.image.empty());
    }
    EXPECT_EQ(cache.storeImage(0, 3, cv::Mat::ones(2, 2, CV_8UC1)), RESULT_BAD_PARAMETER);
    EXPECT_EQ(cache.storeImage(2, 0, cv::Mat::ones(2, 2, CV_8UC1)), RESULT_BAD_PARAMETER);
    // Refusals are logged with "out of range".
    EXPECT_TRUE(sink.contains("out of range"));
}

// The per-camera workers ask at the same time; every one gets the image of
// the frame.
TEST_F(FrameCacheTest, ConcurrentRequestsAllGetTheFramesImages)
{
    const cv::Mat expected[2] = {blurred(imageOf(frame.frame, 0)), blurred(imageOf(frame.frame, 1))};
    std::vector<std::thread> workers;
    // Each slot starts at -1, so a slot that no worker wrote fails the check; each thread writes
    // only its own slot.
    std::vector<double> differences(8, -1.0);
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&, i]() {
            FrameDescriptor out;
            // Even workers ask for camera 0 and odd ones for camera 1, four requests per camera
            // racing on the first build.
            cache.getImage(i % 2, 0, FrameCache::KIND_BLURRED, out);
            differences[i] = maxDifference(out.image, expected[i % 2]);
        });
    }
    for (std::thread& t : workers) {
        t.join();
    }
    for (double d : differences) {
        EXPECT_EQ(d, 0.0);
    }
}

} // namespace
} // namespace halvern_sdk::test

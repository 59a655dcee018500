/*
 * Checks that the BackgroundSubtraction element yields exactly the mask a directly driven MOG2
 * model gives, narrowed by the running mask. The first test fills the cache's remapped frame ring
 * with past frames and rebuilds a reference model from them whenever the element should, comparing
 * outputs frame by frame. The second covers a history the ring cannot replay and a reset before
 * init.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ParameterSet;

struct ModelSetting {
    int history;
    float varThresh;
    float learningRate;
    float subsampling;
};

// The filled 40 x 50 square moves 12 px right and 3 px down per frame; negative f gives past
// frames, e.g. f = -1 starts it at (8, 57).
cv::Mat sceneWithSquare(const cv::Mat& picture, int f)
{
    cv::Mat image = picture.clone();
    cv::rectangle(image, cv::Rect(20 + 12 * f, 60 + 3 * f, 40, 50), cv::Scalar(30, 60, 200), cv::FILLED);
    return image;
}

// The library's model driven directly, as the element should drive it.
struct DirectModel {
    ModelSetting s;
    cv::Ptr<cv::BackgroundSubtractorMOG2> model;
    // Shadow detection is off, so the mask holds only 0 and 255.
    void start(int history) { model = cv::createBackgroundSubtractorMOG2(history, s.varThresh, false); }
    cv::Mat feed(const cv::Mat& image)
    {
        cv::Mat small, mask;
        cv::resize(image, small, cv::Size(), s.subsampling, s.subsampling, cv::INTER_AREA);
        model->apply(small, mask, s.learningRate);
        return mask;
    }
    cv::Mat fullSize(const cv::Mat& small, cv::Size size) const
    {
        cv::Mat out;
        cv::resize(small, out, size, 0.0, 0.0, cv::INTER_NEAREST);
        return out;
    }
};

TEST(BackgroundSubtraction, DrivesTheLibrarysModelAndReplaysTheRingWhenTheZoneMoves)
{
    const auto samples = sampleFrames();
    ASSERT_FALSE(samples.empty());
    const cv::Mat picture = samples.back().second;
    for (const ModelSetting s : {ModelSetting{5, 16.0f, -1.0f, 0.5f}, ModelSetting{3, 25.0f, 0.1f, 0.25f}}) {
        SCOPED_TRACE("history " + std::to_string(s.history));
        CapturingSink sink;
        ParameterSet p;
        p.set("write_mask_result", false);
        p.set("history_length", s.history);
        p.set("var_thresh", s.varThresh);
        p.set("learning_rate", s.learningRate);
        p.set("subsampling_rate", s.subsampling);
        ElementRig rig("BackgroundSubtraction", p, kWorkRows, kWorkCols, data_abstraction::VC_MASTER, "111", 8);
        EXPECT_EQ(sink.count(), 0u) << "a history below the ring's is accepted without a word";

        // The ring's past frames as the rectification leaves them; entry 0 is
        // the current frame.
        auto& ring = rig.rc.cache->m_remappedFrameBuffer->buffer;
        // replay reads ring[history], so the ring must be longer than the history.
        ASSERT_GT(ring.size(), static_cast<size_t>(s.history));
        // Entry 0 stays the current frame; entry k shows the square as at frame -k, so a higher k
        // is older.
        for (size_t k = 1; k < ring.size(); ++k) {
            ring[k].allocate(kWorkRows, kWorkCols, static_cast<size_t>(kWorkRows) * kWorkCols * 3);
            putImage(ring[k], 0, sceneWithSquare(picture, -static_cast<int>(k)));
        }
        DirectModel direct{s, nullptr};
        const auto replay = [&] {
            // A replay starts a model with history 1000 and feeds ring entries oldest first,
            // ring[history] down to ring[1].
            direct.start(1000);
            for (int k = s.history; k >= 1; --k) direct.feed(imageOf(ring[static_cast<size_t>(k)], 0));
        };

        replay(); // the element's first frame sees a zone it has not seen
        for (int f = 0; f < 8; ++f) {
            if (f == 4) {
                // Moving the zone at frame 4 must make the element rebuild from the ring, so the
                // reference replays too.
                rig.rc.enterWindow();
                replay();
            }
            if (f == 6) {
                // After resetImpl the reference restarts with the configured history and no
                // replay.
                ASSERT_EQ(rig.element->resetImpl(rig.rc.cache->m_physicalRoiHandler->getRoi()), RESULT_OK);
                direct.start(s.history);
            }
            const cv::Mat image = sceneWithSquare(picture, f);
            cv::Mat running(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(255));
            // The expected mask is the model's mask ANDed with the running mask, so these zeroed
            // columns must stay zero.
            running.colRange(0, 8).setTo(0);
            const cv::Mat before = running.clone();
            const cv::Mat mask = rig.runOn(image, running);
            const cv::Mat expected = direct.fullSize(direct.feed(image), image.size()) & before;
            EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0) << "frame " << f;
        }
    }
}

TEST(BackgroundSubtraction, AHistoryTheRingDoesNotReplayIsReportedAndKept)
{
    CapturingSink sink;
    ParameterSet p = fixtures::maskElementSettings("BackgroundSubtraction");
    p.set("history_length", 3);
    ElementRig rig("BackgroundSubtraction", p, kWorkRows, kWorkCols, data_abstraction::VC_MASTER, "111", 3);
    // history 3 meets the rig's final argument 3, so the message is logged, yet the element still
    // runs.
    EXPECT_TRUE(sink.has("history_length cannot be greater or equal than cache remapped_frame_buffer_history", 2));
    cv::Mat running(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(255));
    EXPECT_EQ(rig.run(running), RESULT_OK);

    auto fresh = zarun::ForegroundContour::create("BackgroundSubtraction", data_abstraction::VC_MASTER, *rig.rc.cache);
    EXPECT_EQ(fresh->resetImpl(data_abstraction::PhysicalROI()), RESULT_OK) << "a reset before init does nothing";
}

} // namespace
} // namespace halvern_sdk::test

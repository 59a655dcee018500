// The generator's open-hand point model on views it was not trained on:
// open and pointing hands rendered through the default calibration into the
// tracking stage's zone window, the stripe at the true fingertip searched by
// PointHogSvmClassifier, every window position judged against what it
// holds (at least 35 % open hand: open; a pointing hand or under 10 % hand:
// not open). Precision and recall of the accepted windows of the depth twin,
// the model the open-hand action is configured with, must stay above 0.9 on
// every group of held-out scenes (the goal is 0.97); the grey model's are
// printed beside them (its windows tell an open hand from a pointing one
// less well, some 0.9 precision and 0.87 recall).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/scales/algos/HogTestSupport.h"
#include "tools/fixtures/zarun/OpenHandModelFixture.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/scales/algos/HogSvmClassifier.h"

namespace halvern_sdk::test {
namespace open_hand_model_test {

struct Counts {
    int truePositive = 0, falseNegative = 0, falsePositive = 0, trueNegative = 0;
    void add(bool open, bool accepted)
    {
        (open ? (accepted ? truePositive : falseNegative) : (accepted ? falsePositive : trueNegative)) += 1;
    }
    double precision() const
    {
        return truePositive + falsePositive == 0 ? 1.0 : truePositive / double(truePositive + falsePositive);
    }
    double recall() const
    {
        return truePositive + falseNegative == 0 ? 1.0 : truePositive / double(truePositive + falseNegative);
    }
};

TEST(OpenHandModel, HeldOutPrecisionAndRecallOfTheAcceptedStripeWindows)
{
    CapturingSink sink;
    const std::string calibration = installOpenHandModels();
    const fixtures::OpenHandModelOptions training;
    for (const char* model : {fixtures::kOpenHandHogModel, fixtures::kOpenHandDepthHogModel}) {
        SCOPED_TRACE(model);
        algos::PointHogSvmClassifier classifier;
        data_abstraction::ParameterSet params;
        params.set("model_file", std::string(model));
        params.set("stripe_height", training.geometry.stripeHeight);
        ASSERT_EQ(classifier.init(params, nullptr), RESULT_OK);

        fixtures::HandViewRenderer views;
        ASSERT_EQ(views.open(calibration), RESULT_OK);
        constexpr int kGroups = 3, kScenesPerGroup = 2, kPoses = 12;
        Counts all;
        int openViews = 0, openViewsSeen = 0, pointingViews = 0, pointingViewsAccepted = 0;
        for (int group = 0; group < kGroups; ++group) {
            Counts counts;
            for (int s = 0; s < kScenesPerGroup; ++s) {
                const uint64_t seed = 8'000'000 + 1000 * static_cast<uint64_t>(group) + static_cast<uint64_t>(s);
                ASSERT_NE(seed / 1000, training.seed);
                platform::SceneRenderer renderer(fixtures::openHandPoseScene(seed, kPoses, s % 2 == 1), views.rig());
                cv::RNG rng(seed);
                for (int k = 0; k < kPoses; ++k) {
                    platform::HandKeyframe key;
                    ASSERT_TRUE(renderer.scene().handAt(k, key));
                    const cv::Vec3d offset(rng.uniform(-40.0, 40.0), rng.uniform(-35.0, 35.0), rng.uniform(-30.0, 30.0));
                    if (views.placeZone(views.toEngine(key.tip), offset) != RESULT_OK) continue;
                    fixtures::HandView view;
                    if (views.render(renderer, k, true, view, static_cast<uint32_t>(k)) != RESULT_OK || !view.tipInWindow) {
                        continue;
                    }
                    const bool open = key.pointing < 0.5;
                    // The depth twin reads the frame cache's depth image, which
                    // dense stereo publishes in the engine.
                    ASSERT_EQ(views.cache().m_frameCache->storeImage(0, 1, view.depth), RESULT_OK);
                    data_abstraction::Candidate3D candidate;
                    candidate.u = view.tip.x;
                    candidate.v = view.tip.y;
                    std::vector<cv::Point> detections;
                    ASSERT_EQ(classifier.classify(views.zoneFrame(), candidate, detections, data_abstraction::VC_MASTER,
                                                  &views.cache()),
                              RESULT_OK);
                    std::set<std::pair<int, int>> accepted;
                    for (const cv::Point& p : detections) accepted.insert({p.x, p.y});
                    int acceptedHere = 0;
                    for (const fixtures::StripeWindow& w : fixtures::openHandStripe(view, open, training.geometry)) {
                        const bool yes = accepted.count({w.at.x, w.at.y}) != 0;
                        acceptedHere += yes;
                        if (w.label == 0) continue;
                        counts.add(w.label == fixtures::kOpenHandLabel, yes);
                        all.add(w.label == fixtures::kOpenHandLabel, yes);
                    }
                    (open ? openViews : pointingViews) += 1;
                    if (open) openViewsSeen += acceptedHere >= 4;
                    else pointingViewsAccepted += acceptedHere > 0;
                }
            }
            std::printf("%s held-out group %d: %d open windows, %d others, precision %.3f, recall %.3f\n", model, group,
                        counts.truePositive + counts.falseNegative, counts.falsePositive + counts.trueNegative,
                        counts.precision(), counts.recall());
            EXPECT_GE(counts.truePositive + counts.falseNegative, 40);
            if (std::string(model) == fixtures::kOpenHandDepthHogModel) {
                EXPECT_GE(counts.precision(), 0.9) << "group " << group;
                EXPECT_GE(counts.recall(), 0.9) << "group " << group;
            }
        }
        std::printf("%s all groups: precision %.3f, recall %.3f (goal 0.97); open views with 4 or more accepted "
                    "windows %d of %d, pointing views with any %d of %d\n",
                    model, all.precision(), all.recall(), openViewsSeen, openViews, pointingViewsAccepted,
                    pointingViews);
    }
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace open_hand_model_test
} // namespace halvern_sdk::test

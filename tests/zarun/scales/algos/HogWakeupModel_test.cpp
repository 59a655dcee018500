// The generator's wake-up hand model on views it was not trained on: hands
// raised in front of the camera, rendered through the default calibration
// at the listening resolution, cut as the HOG wake-up detector cuts its
// windows around the hand blob's top point (open hands, pointing hands) and
// around random points off the hand (background), judged by
// HogSvmClassifier::classify. Precision and recall of the open-hand label
// over all held-out scenes must stay above 0.9 (the goal is 0.97); the
// figures are printed per group of scenes (their spread) and per kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/scales/algos/HogTestSupport.h"
#include "tools/fixtures/zarun/HogModelFixture.h"
#include "zarun/scales/algos/HogSvmClassifier.h"

namespace halvern_sdk::test {
namespace hog_wakeup_model_test {

struct Counts {
    int truePositive = 0, falseNegative = 0, falsePositive = 0, trueNegative = 0;
    void add(bool open, bool saidOpen)
    {
        (open ? (saidOpen ? truePositive : falseNegative) : (saidOpen ? falsePositive : trueNegative)) += 1;
    }
    int total() const { return truePositive + falseNegative + falsePositive + trueNegative; }
    double precision() const
    {
        return truePositive + falsePositive == 0 ? 1.0 : truePositive / double(truePositive + falsePositive);
    }
    double recall() const
    {
        return truePositive + falseNegative == 0 ? 1.0 : truePositive / double(truePositive + falseNegative);
    }
};

TEST(HogWakeupModel, HeldOutPrecisionAndRecallOfTheOpenHandLabel)
{
    CapturingSink sink;
    const std::string calibration = installGeneratedHogModels();
    const fixtures::WakeupModelOptions training; // the seeds make_hog_models trains on

    algos::HogSvmClassifier classifier;
    data_abstraction::ParameterSet params;
    params.set("model_file", std::string(fixtures::kWakeupHogModel));
    ASSERT_EQ(classifier.init(params, nullptr), RESULT_OK);

    fixtures::HandViewRenderer views;
    ASSERT_EQ(views.open(calibration), RESULT_OK);
    ASSERT_EQ(views.listenWholeFrame(), RESULT_OK);
    constexpr int kGroups = 3, kScenesPerGroup = 2, kPoses = 16;
    Counts all;
    std::map<std::string, Counts> byKind;
    for (int group = 0; group < kGroups; ++group) {
        Counts counts;
        for (int s = 0; s < kScenesPerGroup; ++s) {
            // Far from the training seeds (training.seed * 1000 + scene).
            const uint64_t seed = 8'000'000 + 1000 * static_cast<uint64_t>(group) + static_cast<uint64_t>(s);
            ASSERT_NE(seed / 1000, training.seed);
            platform::SceneRenderer renderer(fixtures::wakeupPoseScene(seed, kPoses, s % 2 == 1), views.rig());
            for (int k = 0; k < kPoses; ++k) {
                platform::HandKeyframe key;
                ASSERT_TRUE(renderer.scene().handAt(k, key));
                fixtures::HandView view;
                ASSERT_EQ(views.render(renderer, k, true, view, static_cast<uint32_t>(k)), RESULT_OK);
                std::vector<fixtures::WakeupWindows> cut;
                ASSERT_EQ(fixtures::cutWakeupWindows(views, view, key.pointing < 0.5, 2,
                                                     seed * 100 + static_cast<uint64_t>(k), cut),
                          RESULT_OK);
                for (const fixtures::WakeupWindows& w : cut) {
                    const bool open = w.kind == fixtures::WakeupSiteKind::OpenHand;
                    for (const cv::Mat& window : w.windows) {
                        float label = 0.0f;
                        ASSERT_EQ(classifier.classify(window, label), RESULT_OK);
                        const bool saidOpen = label == static_cast<float>(fixtures::kHogOpenHandLabel);
                        counts.add(open, saidOpen);
                        all.add(open, saidOpen);
                        byKind[fixtures::wakeupSiteKindName(w.kind)].add(open, saidOpen);
                    }
                }
            }
        }
        std::printf("held-out group %d: %d open-hand windows, %d others, precision %.3f, recall %.3f\n", group,
                    counts.truePositive + counts.falseNegative, counts.falsePositive + counts.trueNegative,
                    counts.precision(), counts.recall());
        EXPECT_GE(counts.truePositive + counts.falseNegative, 100);
        EXPECT_GE(counts.falsePositive + counts.trueNegative, 100);
    }
    for (const auto& [kind, c] : byKind) {
        std::printf("  %-14s %5d windows, %5.1f %% called open hand\n", kind.c_str(), c.total(),
                    100.0 * (c.truePositive + c.falsePositive) / std::max(c.total(), 1));
    }
    std::printf("all groups: precision %.3f, recall %.3f (goal 0.97)\n", all.precision(), all.recall());
    EXPECT_GE(all.precision(), 0.9);
    EXPECT_GE(all.recall(), 0.9);
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace hog_wakeup_model_test
} // namespace halvern_sdk::test

// The generator's finger model on views it was not trained on: hands rendered
// through the default calibration into the tracking stage's zone window,
// judged by UprightHogSvmClassifier::classify at the true fingertip with its
// template angle (fingers) and at points 15..60 px off it on the knuckles,
// the palm and the background (not fingers). Precision and recall of the
// finger verdict must stay above 0.9 on every group of held-out scenes (the
// goal is 0.97); the figures are printed per group and per kind of point.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "data_abstraction/HeaderConstants.h"
#include "tests/data_abstraction/CandidateTestDoubles.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/scales/algos/HogTestSupport.h"
#include "tools/fixtures/zarun/HogModelFixture.h"
#include "tools/fixtures/zarun/TrackingTailSectionFixture.h"
#include "zarun/scales/algos/HogSvmClassifier.h"

namespace halvern_sdk::test {
namespace {

// One template per grid angle, as the finger database has them.
struct GridTemplates {
    std::vector<int32_t> angles;
    std::unique_ptr<FakeTemplateDatabase> database;
    GridTemplates()
    {
        for (int a = -fixtures::kTemplateAngleMax; a <= fixtures::kTemplateAngleMax; a += fixtures::kTemplateAngleStep) {
            angles.push_back(a);
        }
        database = std::make_unique<FakeTemplateDatabase>(std::vector<float>(angles.size(), 1.0f), angles);
    }
    data_abstraction::DatabaseEntryReference reference(int angle) const
    {
        return {static_cast<uint64_t>((angle + fixtures::kTemplateAngleMax) / fixtures::kTemplateAngleStep),
                database.get()};
    }
};

struct Counts {
    int truePositive = 0, falseNegative = 0, falsePositive = 0, trueNegative = 0;
    void add(bool finger, bool saidFinger)
    {
        (finger ? (saidFinger ? truePositive : falseNegative) : (saidFinger ? falsePositive : trueNegative)) += 1;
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

TEST(HogFingerModel, HeldOutPrecisionAndRecallOfTheFingerVerdict)
{
    CapturingSink sink;
    const std::string calibration = installGeneratedHogModels();
    const fixtures::HogModelOptions training; // the seeds make_hog_models trains on

    algos::UprightHogSvmClassifier classifier;
    data_abstraction::ParameterSet params;
    params.set("model_file", std::string(fixtures::kFingerHogModel));
    // At the threshold the tracking section configures.
    float threshold = 0.0f;
    fixtures::trueNegativeDetectorSection().params["hog_svm_thresh"] >> threshold;
    params.set("hog_svm_thresh", threshold);
    ASSERT_EQ(classifier.init(params, nullptr), RESULT_OK);

    fixtures::HandViewRenderer views;
    ASSERT_EQ(views.open(calibration), RESULT_OK);
    const GridTemplates templates;
    constexpr int kGroups = 3, kScenesPerGroup = 3, kPoses = 16;
    Counts all;
    std::map<std::string, Counts> byKind;
    for (int group = 0; group < kGroups; ++group) {
        Counts counts;
        for (int s = 0; s < kScenesPerGroup; ++s) {
            // Far from the training seeds (training.seed * 1000 + scene).
            const uint64_t seed = 7'000'000 + 1000 * static_cast<uint64_t>(group) + static_cast<uint64_t>(s);
            ASSERT_NE(seed / 1000, training.seed);
            platform::SceneRenderer renderer(fixtures::hogPoseScene(seed, kPoses, s % 2 == 1), views.rig());
            cv::RNG rng(seed);
            for (int k = 0; k < kPoses; ++k) {
                platform::HandKeyframe key;
                ASSERT_TRUE(renderer.scene().handAt(k, key));
                const cv::Vec3d offset(rng.uniform(-50.0, 50.0), rng.uniform(-45.0, 45.0), rng.uniform(-40.0, 40.0));
                if (views.placeZone(views.toEngine(key.tip), offset) != RESULT_OK) continue;
                fixtures::HandView view;
                if (views.render(renderer, k, true, view, static_cast<uint32_t>(k)) != RESULT_OK || !view.tipInWindow) continue;
                for (const fixtures::HogSite& site : fixtures::drawHogSites(view, seed * 100 + static_cast<uint64_t>(k), 1, 6)) {
                    data_abstraction::Candidate3D candidate;
                    candidate.u = site.at.x;
                    candidate.v = site.at.y;
                    candidate.templateRef[0] = templates.reference(site.angle);
                    float verdict = 0.0f;
                    ASSERT_EQ(classifier.classify(views.zoneFrame(), candidate, verdict, nullptr,
                                                  data_abstraction::VC_MASTER),
                              RESULT_OK);
                    const bool finger = site.kind == fixtures::HogSiteKind::Finger;
                    const bool saidFinger = verdict == algos::HOG_VERDICT_POSITIVE;
                    counts.add(finger, saidFinger);
                    all.add(finger, saidFinger);
                    byKind[fixtures::hogSiteKindName(site.kind)].add(finger, saidFinger);
                }
            }
        }
        std::printf("held-out group %d: %d fingers, %d others, precision %.3f, recall %.3f\n", group,
                    counts.truePositive + counts.falseNegative, counts.falsePositive + counts.trueNegative,
                    counts.precision(), counts.recall());
        EXPECT_GE(counts.truePositive + counts.falseNegative, 40);
        EXPECT_GE(counts.precision(), 0.9) << "group " << group;
        EXPECT_GE(counts.recall(), 0.9) << "group " << group;
    }
    for (const auto& [kind, c] : byKind) {
        const int n = c.truePositive + c.falseNegative + c.falsePositive + c.trueNegative;
        std::printf("  %-10s %4d windows, %5.1f %% called finger\n", kind.c_str(), n,
                    100.0 * (c.truePositive + c.falsePositive) / std::max(n, 1));
    }
    std::printf("all groups: precision %.3f, recall %.3f (goal 0.97)\n", all.precision(), all.recall());
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::test

#pragma once
// What the HOG-verified detector tests share: an image with two spots that a
// small model's upright classifier answers differently (a threshold between
// their decision values), candidates there with a template, the detector
// keys, and one frame run through a detector with its events collected.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/CandidateContainers.h"
#include "tests/data_abstraction/CandidateTestDoubles.h"
#include "tests/zarun/scales/algos/HogTestSupport.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/TailHandlerSupport.h"
#include "tests/zarun/tracking/TrackingTestSupport.h"
#include "zarun/scales/algos/HogSvmClassifier.h"
#include "zarun/tracking/TrueNegativeDetector.h"

namespace halvern_sdk::test {

struct HogSpots {
    TrackingHandlerCache handlerCache;
    std::shared_ptr<zarun::ZarunCache> cache = handlerCache.cache;
    FakeTemplateDatabase database{{1.0f, 1.0f}, {0, 30}};
    cv::Mat image = texturedImage({200, 160}, 11);
    std::string model = writeSyntheticHogModel("tn_model");
    cv::Point2f finger, other; // verdict 3.0 and 5.0 at the threshold below
    float threshold = 0.0f;

    HogSpots()
    {
        algos::UprightHogSvmClassifier probe;
        ParameterSet p;
        p.set("model_file", model);
        p.set("hog_svm_thresh", 0.0f);
        EXPECT_EQ(probe.init(p, nullptr), RESULT_OK);
        ImageFrame frame(image);
        float best = -1e30f, worst = 1e30f, verdict = 0.0f;
        for (float u = 30.0f; u < 170.0f; u += 10.0f) {
            for (float v = 20.0f; v < 120.0f; v += 10.0f) {
                EXPECT_EQ(probe.classify(frame.frame, candidate(u, v), verdict, nullptr, data_abstraction::VC_MASTER),
                          RESULT_OK);
                const float df = probe.lastDecisionValue();
                if (df > best) {
                    best = df;
                    finger = {u, v};
                }
                if (df < worst) {
                    worst = df;
                    other = {u, v};
                }
            }
        }
        EXPECT_LT(worst, best);
        threshold = (best + worst) / 2.0f;
    }

    // A selected prioritised candidate at (u, v) with template `entry`.
    data_abstraction::TrackerCandidate candidate(float u, float v, uint64_t entry = 0, bool selected = true) const
    {
        data_abstraction::TrackerCandidate c(0.0f, 0.0f, 450.0f, u, v, 40.0f, 1.0f, 0.0f);
        c.templateRef[0] = data_abstraction::DatabaseEntryReference(entry, &database);
        c.selected = selected;
        c.trackStatus = data_abstraction::ON_TRACKING;
        return c;
    }
    data_abstraction::TrackerCandidate at(bool fingerSpot, bool selected = true) const
    {
        const cv::Point2f p = fingerSpot ? finger : other;
        return candidate(p.x, p.y, 0, selected);
    }

    // The HOG keys (and the calibration the base reads).
    ParameterSet hogParams(int negativeCount = 3, int windowMs = 1000) const
    {
        ParameterSet p;
        p.set("calibration_data", data_abstraction::GEOMETRICAL_CALIB_DATA());
        p.set("hog_timewindow_ms", windowMs);
        p.set("hog_negative_count_to_shutdown", negativeCount);
        p.set("model_file", model);
        p.set("hog_svm_thresh", threshold);
        return p;
    }
};

// Runs one frame at `t` over `image` (none: a frame without pixels) and
// gives the reasons it raised, once all have arrived.
inline std::vector<int32_t> runFrame(zarun::TrueNegativeDetector& detector, uint64_t t, const cv::Mat& image,
                                     const data_abstraction::ListTrackerCandidates& prioritized,
                                     const data_abstraction::ListTrackerCandidates& tracked, RESULT expected = RESULT_OK,
                                     data_abstraction::ITrackerCandidates** out = nullptr,
                                     data_abstraction::ParameterSet* intermediates = nullptr)
{
    TerminationRecorder recorder;
    detector.m_eventCallback = recorder.callback();
    data_abstraction::ITrackerCandidates* none = nullptr;
    RESULT result = RESULT_OK;
    if (image.empty()) {
        result = detector.processImpl(tailFrame(t), prioritized, tracked, out ? out : &none, nullptr, intermediates);
    } else {
        ImageFrame frame(image, t);
        result = detector.processImpl(frame.frame, prioritized, tracked, out ? out : &none, nullptr, intermediates);
    }
    delete none;
    EXPECT_EQ(result, expected) << "frame at " << t;
    detector.m_eventCallback = nullptr;
    EXPECT_TRUE(recorder.drain());
    return recorder.reasons();
}

// A copy of `params` without `key`.
inline ParameterSet without(const ParameterSet& params, const std::string& key)
{
    ParameterSet out;
    for (const auto& [k, value] : params.entries()) {
        if (k != key) out.set(k, value.value());
    }
    return out;
}

inline bool raised(const std::vector<int32_t>& reasons, int32_t reason)
{
    return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

} // namespace halvern_sdk::test

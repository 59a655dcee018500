#pragma once
// The contract of the wake-up gesture detectors: for every live wake-up
// hypothesis, how sure the detector is that the hand in it shows the wake-up
// gesture. The blob tester counts a confidence of exactly 1.0 as positive.
// Each member keeps its per-hypothesis state in its own slot of the
// hypothesis (the optical-flow detector in the first, the HOG detector in the
// second), which owns and frees it.
//
// Threads: detectors run on the thread of the coarse listening pipeline and
// take no lock; their per-hypothesis state lives in the hypotheses, so one
// detector serves any number of them in turn.

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {
class ZarunCache;
}

namespace halvern_sdk::algos {

class GestureDetector {
public:
    using Factory = zarun::TypeFactory<GestureDetector, const zarun::ZarunCache&>;

    virtual ~GestureDetector() = default;
    // Reads the detector's keys; called once, right after creation.
    virtual RESULT init(data_abstraction::ParameterSet& params) = 0;
    // Once per frame, before any hypothesis of that frame is scored.
    virtual RESULT prepare(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask) = 0;
    // Scores one hypothesis into `confidence`.
    virtual RESULT computeDescriptorAndConfidence(const data_abstraction::ZarunFrame& frame,
                                                  zarun::WakeupHypothesis& hypothesis, const cv::Mat& mask,
                                                  float& confidence) = 0;

    static const Factory& factory();
};

// A new detector of an exact type string, built with the pipeline's cache
// (kept by reference: the cache outlives its detectors); empty, without a
// report, for any other string or a member not in this build.
std::shared_ptr<GestureDetector> createGestureDetector(std::string type, const zarun::ZarunCache& cache);

} // namespace halvern_sdk::algos

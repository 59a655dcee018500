/*
 * Loads gesture detectors from numbered sub-module entries and uses them each frame to flag
 * hypotheses. init reads the hold time, then every entry, then builds and initialises one detector
 * per entry. process prepares each detector once per frame, scores the hypotheses matched in this
 * frame, then prunes and sorts the list.
 */
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/MultipleDescriptorsBlobTester.h"

#include <string>

#include "data_abstraction/ParameterReader.h"
#include "data_abstraction/PipelineParams.h"

namespace halvern_sdk::zarun {

using data_abstraction::PIPELINE_MODULE_PARAMS;

RESULT MultipleDescriptorsBlobTester::init(data_abstraction::ParameterSet& params)
{
    int32_t holdMax = 0;
    data_abstraction::ParameterReader read(params);
    read("hold_max_time_ms", holdMax);
    if (!read.ok()) return read.result();
    m_holdMaxTimeMs = holdMax;

    std::vector<PIPELINE_MODULE_PARAMS> entries;
    // Reading stops at the first missing number: "_1" and "_3" without "_2" load only the first.
    for (int n = 1;; ++n) {
        const std::string key = "additional_module_" + std::to_string(n);
        if (!params.isDefined(key)) break;
        PIPELINE_MODULE_PARAMS entry;
        data_abstraction::ParameterReader readEntry(params);
        readEntry(key, entry);
        if (!readEntry.ok()) return readEntry.result();
        entries.push_back(std::move(entry));
    }

    // Cleared before building, so an init that fails part-way leaves the detectors built so far.
    m_detectors.clear();
    for (PIPELINE_MODULE_PARAMS& entry : entries) {
        if (entry.name != "gesture_detector") {
            ZARUN_REPORT_ERROR("only gesture detector is supported");
            return RESULT_BAD_PARAMETER;
        }
        std::shared_ptr<algos::GestureDetector> detector = algos::createGestureDetector(entry.type, getCache());
        // An unknown type would otherwise be called through a null pointer on
        // the first frame.
        if (!detector) {
            ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
            return RESULT_BAD_PARAMETER;
        }
        ZARUN_CHECK(detector->init(entry.params));
        m_detectors.push_back(std::move(detector));
    }
    return RESULT_OK;
}

RESULT MultipleDescriptorsBlobTester::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT MultipleDescriptorsBlobTester::process(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask,
                                              std::list<WakeupHypothesis>& hypotheses)
{
    // An empty list skips prepare as well.
    if (hypotheses.empty()) return RESULT_OK;
    for (const auto& detector : m_detectors) ZARUN_CHECK(detector->prepare(frame, mask));

    for (WakeupHypothesis& h : hypotheses) {
        // positive is never cleared here, so one exact 1.0 keeps a hypothesis positive for as long
        // as it stays in the list.
        if (h.missingTime != 0 || h.blob.outline.empty()) continue;
        for (const auto& detector : m_detectors) {
            float score = 0.0f;
            ZARUN_CHECK(detector->computeDescriptorAndConfidence(frame, h, mask, score));
            if (score == 1.0f) h.positive = true;
        }
    }

    // With 100 ms, a hypothesis missing 100 ms is removed and one missing 66 ms stays.
    hypotheses.remove_if([this](const WakeupHypothesis& h) {
        return static_cast<int32_t>(h.missingTime) >= m_holdMaxTimeMs;
    });
    hypotheses.sort([](const WakeupHypothesis& a, const WakeupHypothesis& b) { return a.position.z < b.position.z; });
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun

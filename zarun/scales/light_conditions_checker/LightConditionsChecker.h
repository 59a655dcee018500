#pragma once
// Judges from a grey-level histogram of the master image whether the scene
// is too dark, too bright or too contrasted for the wake-up, and reports a
// change of that judgement only after it has persisted.
//
// Threads: called on the coarse listening pipeline's thread (through the
// camera-controller runner); no locks of its own. At init it reads the
// master sensor's exposure and gain through the video-capture layer.

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "data_abstraction/FrameRecords.h"
#include "zarun/pipeline/BaseModule.h"

namespace halvern_sdk::zarun {

// The 4-byte payload of BAD_LIGHTING.
enum LIGHT_CONDITION_ID : int32_t {
    LIGHT_CONDITION_UNKNOWN = -1,
    LIGHT_CONDITION_GOOD = 0,
    LIGHT_CONDITION_TOO_BRIGHT = 1,
    LIGHT_CONDITION_TOO_DARK = 2,
    LIGHT_CONDITION_HIGH_CONTRAST = 3,
};
static_assert(sizeof(LIGHT_CONDITION_ID) == 4);

class LightConditionsChecker : public BaseModule {
public:
    // "GRAY_HIST_LIGHT_CHECK" builds a checker; any other string reports
    // "Specified Light Checker is not defined" and gives null. `camera` is
    // not used (the master camera is checked). The caller owns the result.
    static LightConditionsChecker* create(const std::string& type, PIPELINE_STATE state,
                                          data_abstraction::VC_CAMERA camera, const ZarunCache& cache);

    LightConditionsChecker(const std::string& name, PIPELINE_STATE state, const ZarunCache& cache);

    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter&) const override { return RESULT_OK; }

    // One frame: `light` gets this frame's judgement (-1 when no check ran),
    // `changed` whether the reported condition changed on this frame.
    // `mask` selects the pixels to count (any number of channels).
    RESULT process(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask, const float exposure,
                   const float gain, LIGHT_CONDITION_ID& light, bool& changed);

    // The grey histogram the judgement uses: `bins` uniform float bins over
    // [0, 256) of the BGR image's grey values under a one-channel mask.
    static void greyHistogram(const cv::Mat& image, const cv::Mat& mask, int bins, cv::Mat& hist);

    int32_t m_checkIntervalMs = 1000;
    float m_minTooDarkPixelRatio = -1.0f;
    float m_minTooBrightPixelRatio = -1.0f;
    int32_t m_histogramBins = 128;
    int32_t m_darkBins = 12;
    bool m_initialised = false;
    bool m_cameraAvailable = false;
    bool m_debug = false;
    float m_gainMaxAllowed = -1.0f;
    float m_exposureMaxAllowed = -1.0f;
    bool m_tooDarkPossible = false;
    bool m_tooBrightPossible = false;
    float m_exposure = -1.0f;
    float m_gain = -1.0f;
    data_abstraction::VC_CAMERA m_camera = data_abstraction::VC_MASTER;
    bool m_lightCheckOffline = false;
    int32_t m_resetExposureEveryMs = -1;
    uint64_t m_checkTimeMs = 0;
    uint64_t m_lastCheckTimeMs = 0;
    int32_t m_badTimeMs = 0;
    int32_t m_goodTimeMs = 0;
    LIGHT_CONDITION_ID m_reportedCondition = LIGHT_CONDITION_UNKNOWN;
    LIGHT_CONDITION_ID m_pendingCondition = LIGHT_CONDITION_UNKNOWN;
    int32_t m_minIntervalBadLight = -1;

private:
    void debounce(LIGHT_CONDITION_ID& light, bool& changed);
};

} // namespace halvern_sdk::zarun

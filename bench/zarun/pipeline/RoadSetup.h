#pragma once
// What the road's benchmarks share: the default scene's pointing segment
// (both MJPEG samples per frame and the tip's ground truth), its calibration
// and templates in the process's data folders (made once per process), and a tracking
// pipeline with the default configuration, or with pass-through doubles for
// every stage, started in the tracking zone of the segment's first tip.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/PipelineParams.h"
#include "zarun/pipeline/StandardDetectionPipeline.h"

namespace halvern_sdk::zarun {
class HalvRectification;
class DenseStereo;
} // namespace halvern_sdk::zarun

namespace halvern_sdk::bench {

struct RoadData {
    std::vector<std::array<std::vector<uint8_t>, 2>> samples;
    std::vector<int64_t> frames;
    std::vector<cv::Point3d> tips; // engine frame
    std::shared_ptr<zarun::HalvRectification> rectification;
    std::string error; // empty when everything was made

    RoadData();
    ~RoadData();
    RoadData(const RoadData&) = delete;
    RoadData& operator=(const RoadData&) = delete;
};

// Made on first use, once per process.
RoadData& roadData();

// The pairs a pipeline processes after its start before the timing begins:
// its first pairs make its buffers and caches and take many times a steady
// pair (tenths of a second in the whole-frame zone), which a benchmark of a
// few dozen iterations would otherwise report as its figure.
constexpr size_t kWarmUpPairs = 10;

// The pipeline with what the benchmarks time apart reachable.
class RoadPipeline : public zarun::StandardDetectionPipeline {
public:
    using StandardDetectionPipeline::StandardDetectionPipeline;
    RESULT rectify(data_abstraction::ZarunFrame& frame);
    zarun::DenseStereo& denseStereo() { return *m_denseStereo; }
    // The band dense stereo matched on the last frame.
    const data_abstraction::ZarunFrame& band() const { return m_bandedFrame; }
};

// The tracking pipeline's default section, or every stage a pass-through
// double (the test doubles' factories must be installed by the caller).
// predict: the constant-acceleration prediction, checked by optical flow,
// skips detection where it suffices.
data_abstraction::PIPELINE_PARAMS roadConfiguration(bool passThrough, bool predict = false);
// The section without the stages that need the dense disparity, with the
// calibration records.
data_abstraction::PIPELINE_PARAMS roadConfigurationWithoutDisparity();

// Initialises the pipeline and moves it to the tracking zone around the
// segment's first tip, as the switch to tracking does. False on failure.
bool startRoad(zarun::ManagedPipeline& pipeline, data_abstraction::PhysicalROI& zone);

} // namespace halvern_sdk::bench

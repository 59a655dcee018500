// The prefetcher/executer pipeline against the standard pipeline on the
// default scene's pointing segment (640 x 480, the generated calibration),
// both with the same stages: the tracking configuration without the stages
// the prefetcher/executer pipeline leaves out (dense stereo, prediction
// validation and context support are the empty ones, no action module) and
// with a mask that needs no disparity. The prefetcher's output for frame
// N + 1 must equal the standard output for frame N, candidate for
// candidate, also when the caller rewrites its frame after every call. The
// figures of both (share of frames with a finger, 3-D RMS error of the
// nearest candidate against the rendered tip) are printed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/PipelineTestSupport.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/PointingSegmentFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "zarun/pipeline/PrefetcherExecuterPipeline.h"
#include "zarun/pipeline/StandardDetectionPipeline.h"

namespace halvern_sdk::test {
namespace {

const auto* const kFolders = installPipelineDataFolders();

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::PIPELINE_PARAMS;
using data_abstraction::PhysicalROI;

// The stages both pipelines run alike, with the calibration records the
// pipeline factory adds.
PIPELINE_PARAMS sharedStagesConfiguration()
{
    PIPELINE_PARAMS params = fixtures::trackingSectionWithoutDisparity();
    params.params.set("pipeline_mode", zarun::PIPELINE_MODE_ONLINE);
    params.calibData = PipelineDataFolders::rectification->getCalibData();
    params.calibDataHalf = PipelineDataFolders::rectification->getCalibDataHalf();
    params.params.set("calibration_data", params.calibData);
    params.params.set("calibration_data_half_resolution", params.calibDataHalf);
    return params;
}

std::vector<Candidate3D> listed(const ICandidates3D* list)
{
    std::vector<Candidate3D> out;
    if (list == nullptr) return out;
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(list->createIterator());
    for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) out.push_back(*c);
    return out;
}

bool sameCandidates(const std::vector<Candidate3D>& a, const std::vector<Candidate3D>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z || a[i].u != b[i].u || a[i].v != b[i].v ||
            a[i].d != b[i].d)
            return false;
    }
    return true;
}

// Share of frames with a candidate and RMS of the nearest one's error.
struct Figures {
    int frames = 0;
    int withFinger = 0;
    double squared = 0.0;
    void add(const std::vector<Candidate3D>& list, const cv::Point3d& tip)
    {
        ++frames;
        if (list.empty()) return;
        ++withFinger;
        double best = INFINITY;
        for (const Candidate3D& c : list) best = std::min(best, cv::norm(cv::Point3d(c.x, c.y, c.z) - tip));
        squared += best * best;
    }
    double share() const { return frames ? static_cast<double>(withFinger) / frames : 0.0; }
    double rms() const { return withFinger ? std::sqrt(squared / withFinger) : 0.0; }
};

TEST(PrefetcherGroundTruth, GivesTheStandardOutputOneFrameLater)
{
    CapturingSink sink;
    const std::filesystem::path& calibData = PipelineDataFolders::calibData;
    ASSERT_EQ(fixtures::writeDefaultTemplates(PipelineDataFolders::zarunData, false), RESULT_OK);
    ASSERT_EQ(fixtures::writeBackProjectColorModel(calibData / fixtures::kBackProjectColorModelFileName), RESULT_OK);
    fixtures::PointingSegment segment;
    ASSERT_EQ(segment.open((calibData / data_abstraction::CALIBRATION_FILE_NAME).string()), RESULT_OK);

    const PIPELINE_PARAMS params = sharedStagesConfiguration();
    zarun::StandardDetectionPipeline standard(zarun::PIPELINE_MODE_ONLINE, params, zarun::TRACKING);
    zarun::PrefetcherExecuterPipeline prefetcher(zarun::PIPELINE_MODE_ONLINE, params, zarun::TRACKING);
    for (zarun::ManagedPipeline* pipeline : {static_cast<zarun::ManagedPipeline*>(&standard),
                                             static_cast<zarun::ManagedPipeline*>(&prefetcher)}) {
        ASSERT_EQ(pipeline->init(), RESULT_OK) << [&] {
            std::string all;
            for (const auto& r : sink.reports()) all += r.message + "\n";
            return all;
        }();
        ASSERT_EQ(pipeline->reset(PhysicalROI()), RESULT_OK);
    }

    std::unique_ptr<ICandidates3D> standardOwned;
    std::unique_ptr<ICandidates3D> prefetcherOwned;
    data_abstraction::ZarunFrame raw;
    std::array<std::vector<uint8_t>, 2> jpeg;
    std::vector<Candidate3D> previousStandard;
    std::vector<platform::GroundTruthRecord> truths;
    Figures standardFigures, prefetcherFigures;
    int compared = 0, differing = 0, failures = 0;
    const cv::Size size(fixtures::PointingSegment::kCols, fixtures::PointingSegment::kRows);
    for (int64_t f = segment.firstFrame(); f <= segment.lastFrame(); ++f) {
        ASSERT_EQ(segment.samples(f, jpeg), RESULT_OK);
        ASSERT_EQ(fixtures::PointingSegment::decode(jpeg, f, raw), RESULT_OK);
        ICandidates3D* out = standardOwned.get();
        if (standard.processImpl(raw, &out, nullptr) != RESULT_OK) ++failures;
        if (!standardOwned) standardOwned.reset(out);
        const std::vector<Candidate3D> standardNow = listed(standardOwned.get());

        out = prefetcherOwned.get();
        if (prefetcher.processImpl(raw, &out, nullptr) != RESULT_OK) ++failures;
        if (!prefetcherOwned) prefetcherOwned.reset(out);
        // The caller reuses its frame at once; the job in flight must not care.
        for (int c = 0; c < 2; ++c) std::fill_n(raw.image[c], raw.size[c], static_cast<uint8_t>(f * 37));

        const platform::GroundTruthRecord truth = segment.renderer().groundTruth(
            static_cast<double>(f) / fixtures::PointingSegment::kFps, size, platform::GroundTruthImages::None);
        if (f > segment.firstFrame()) {
            ++compared;
            const std::vector<Candidate3D> later = listed(prefetcherOwned.get());
            if (!sameCandidates(later, previousStandard)) ++differing;
            if (truths.back().inEngineFrame) {
                standardFigures.add(previousStandard, truths.back().engineTip);
                prefetcherFigures.add(later, truths.back().engineTip);
            }
        }
        previousStandard = standardNow;
        truths.push_back(truth);
    }
    raw.release();

    std::printf("frames compared %d, differing %d\n", compared, differing);
    std::printf("standard:            finger on %.1f %% of %d frames, 3-D RMS %.2f mm\n",
                100.0 * standardFigures.share(), standardFigures.frames, standardFigures.rms());
    std::printf("prefetcher/executer: finger on %.1f %% of %d frames, 3-D RMS %.2f mm (one frame later)\n",
                100.0 * prefetcherFigures.share(), prefetcherFigures.frames, prefetcherFigures.rms());
    EXPECT_EQ(failures, 0);
    EXPECT_GT(compared, 100);
    EXPECT_EQ(differing, 0);
    // The comparison means something only when the pipelines find fingers.
    EXPECT_GT(standardFigures.withFinger, 0);
}

// Nothing in this pipeline computes the dense disparity the depth element
// reads: its first frame fails with the element's own report.
TEST(PrefetcherGroundTruth, ADepthElementFailsTheFirstFrameWithItsOwnReport)
{
    CapturingSink sink;
    const std::filesystem::path& calibData = PipelineDataFolders::calibData;
    ASSERT_EQ(fixtures::writeDefaultTemplates(PipelineDataFolders::zarunData, false), RESULT_OK);
    ASSERT_EQ(fixtures::writeBackProjectColorModel(calibData / fixtures::kBackProjectColorModelFileName), RESULT_OK);
    fixtures::PointingSegment segment;
    ASSERT_EQ(segment.open((calibData / data_abstraction::CALIBRATION_FILE_NAME).string()), RESULT_OK);

    PIPELINE_PARAMS params = sharedStagesConfiguration();
    params.modules["segmentor"] = fixtures::trackingPipelineSection().modules["segmentor"];
    zarun::PrefetcherExecuterPipeline prefetcher(zarun::PIPELINE_MODE_ONLINE, params, zarun::TRACKING);
    ASSERT_EQ(prefetcher.init(), RESULT_OK);
    ASSERT_EQ(prefetcher.reset(PhysicalROI()), RESULT_OK);
    data_abstraction::ZarunFrame raw;
    std::array<std::vector<uint8_t>, 2> jpeg;
    ASSERT_EQ(segment.samples(segment.firstFrame(), jpeg), RESULT_OK);
    ASSERT_EQ(fixtures::PointingSegment::decode(jpeg, segment.firstFrame(), raw), RESULT_OK);
    sink.clear();
    ICandidates3D* out = nullptr;
    const RESULT result = prefetcher.processImpl(raw, &out, nullptr);
    std::unique_ptr<ICandidates3D> owned(out);
    raw.release();
    EXPECT_NE(result, RESULT_OK);
    bool elementReported = false;
    for (const Report& r : sink.reports()) {
        if (r.level == 2 && r.context.find("DepthBasedFGC") != std::string::npos) elementReported = true;
    }
    EXPECT_TRUE(elementReported);
}

} // namespace
} // namespace halvern_sdk::test

// The fingertip's depth on the simulated camera: the pointing run of the
// detector check (tips 300..600 mm away, finger turned either way), rectified
// into the tracking window around the true tip, both template-matching
// detectors ("block_size" 4), then the template-based sparse stereo with
// metric 3. The truth is the renderer's tip in the engine's rectified master
// frame. Each band's signed median error must stay within 2 % of depth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/candidate_detector/SimulatedCameraRun.h"
#include "tests/zarun/stereo/sparse_stereo/SparseStereoTestSupport.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "zarun/stereo/SparseStereo.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates2D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;

struct Band {
    std::vector<double> errors; // |z error|, mm
    std::vector<double> signedRelative; // z error / true depth
    double signedSum = 0.0; // mm
    int frames = 0;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t k = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[k];
}

TEST(SimulatedCameraDepth, TheFingertipsDepthMatchesTheRenderedOne)
{
    CapturingSink sink;
    const std::string folder = "sim_templates";
    ASSERT_TRUE(writeSimulatedCameraDatabase(folder));
    SimulatedPointingRun run;
    ASSERT_TRUE(run.loaded());

    // The renderer of the same scene through the same calibration, for the
    // tip in the engine's frame.
    TempDir calibDir;
    ASSERT_EQ(fixtures::writeStereoCalibration(calibDir.path()), RESULT_OK);
    platform::StereoCalibration calibration;
    std::string error;
    ASSERT_TRUE(platform::StereoCalibration::load(calibDir.str() + data_abstraction::CALIBRATION_FILE_NAME,
                                                  calibration, error))
        << error;
    platform::SceneRenderer truthRenderer(SimulatedPointingRun::scene(), calibration);

    std::array<SimulatedCameraDetector, 2> detectors;
    for (int c = 0; c < 2; ++c) ASSERT_TRUE(detectors[c].init(c, run.cache(), folder));

    // The default configuration's sparse stereo.
    ParameterSet params = fixtures::sparseStereoSection().params;
    params.set("calibration_data", run.cache().m_physicalRoiHandler->getCalibData());
    auto stereo = zarun::SparseStereo::create("TEMPLATE_BASED_SPARSE_STEREO", zarun::TRACKING, run.cache());
    ASSERT_EQ(stereo->init(params), RESULT_OK);
    ListCandidates3D output;

    constexpr int kFrames = SimulatedPointingRun::kFrames;
    std::map<int, Band> bands;
    std::vector<double> relative; // |z error| / true depth
    int found = 0;
    for (int i = 0; i < kFrames; ++i) {
        SimulatedWindowTruth truth;
        ASSERT_TRUE(run.prepare(i, truth));
        const platform::GroundTruthRecord record =
            truthRenderer.groundTruth(i * SimulatedPointingRun::kFramePeriod, cv::Size(640, 480));
        ASSERT_TRUE(record.inEngineFrame) << i;
        const double trueZ = record.engineTip.z;
        Band& band = bands[static_cast<int>(trueZ / 100.0) * 100];
        ++band.frames;

        ParameterSet intermediates;
        std::array<ICandidates2D*, 2> lists{};
        for (int c = 0; c < 2; ++c) ASSERT_TRUE(detectors[c].detect(run.window(), intermediates, lists[c])) << i;
        ICandidates3D* slot = &output;
        ASSERT_EQ(stereo->process(run.window(), *lists[0], *lists[1], &slot, &intermediates), RESULT_OK) << i;

        // The fingertip: the output candidate nearest the true tip's window
        // position, within the detector check's hit radius.
        double best = 1e9;
        const Candidate3D* tip = nullptr;
        std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(output.createIterator());
        for (const Candidate3D* c = it->first(); !it->isDone(); c = it->next()) {
            const double distance = std::hypot(c->u - truth.tip[0].x, c->v - truth.tip[0].y);
            if (distance < best) {
                best = distance;
                tip = c;
            }
        }
        if (tip == nullptr || best > truth.hitRadius(0)) continue;
        ++found;
        const double signedErr = static_cast<double>(tip->z) - trueZ;
        const double err = std::fabs(signedErr);
        band.errors.push_back(err);
        band.signedRelative.push_back(signedErr / trueZ);
        band.signedSum += signedErr;
        relative.push_back(err / trueZ);
    }

    const double rate = static_cast<double>(found) / kFrames;
    std::printf("fingertip found in %.1f%% of frames (%d/%d)\n", 100.0 * rate, found, kFrames);
    for (const auto& [start, band] : bands) {
        if (band.errors.empty()) {
            std::printf("  %d-%d mm: no fingertip in %d frames\n", start, start + 100, band.frames);
            continue;
        }
        double sum = 0;
        for (double e : band.errors) sum += e;
        const double n = static_cast<double>(band.errors.size());
        const double bias = percentile(band.signedRelative, 0.5);
        std::printf("  %d-%d mm: %zu/%d frames, |z error| mean %.1f mm, median %.1f mm, max %.1f mm; z bias mean "
                    "%+.1f mm, median %+.2f%% of depth\n",
                    start, start + 100, band.errors.size(), band.frames, sum / n, percentile(band.errors, 0.5),
                    *std::max_element(band.errors.begin(), band.errors.end()), band.signedSum / n, 100.0 * bias);
        // A biased disparity shifts every frame of a band the same way.
        EXPECT_LE(std::fabs(bias), 0.02) << start << "-" << start + 100 << " mm";
    }
    const double median = percentile(relative, 0.5), p95 = percentile(relative, 0.95);
    std::printf("|z error| / depth: median %.2f%%, 95th percentile %.2f%%\n", 100.0 * median, 100.0 * p95);
    // Floors that catch a broken stage; the goals are 90 %, 2.5 % and 5 %.
    EXPECT_GE(rate, 0.75);
    EXPECT_LE(median, 0.05);
    EXPECT_LE(p95, 0.10);
}

} // namespace
} // namespace halvern_sdk::test

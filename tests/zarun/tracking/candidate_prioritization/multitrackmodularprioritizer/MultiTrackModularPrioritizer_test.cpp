/*
 * Tests the multi-track prioritiser, which is built from three steps (track confidences,
 * association and selection), each set up from its own parameter section. `Sections` holds the
 * three sections and the prioritiser's own keys. A test edits it, then `params()` merges
 * everything into one set for `init`. `MultiTrackRig` adds `start`, which runs init and then reset
 * with the handler's ROI; steps are run only after that. It also adds `at`, which makes candidates
 * whose image position, disparity and 3D position agree. The cases cover init failures and their
 * messages, which section's key a step reads, how many tracks are output, a missing template
 * matcher, timestamps that go back, and depth correction from a dense disparity image.
 */
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/MultiTrackModularPrioritizer.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/PipelineParams.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/candidate_prioritization/PrioritizerTestSupport.h"
#include "tests/zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/MultiTrackTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ParameterSet;
using data_abstraction::PIPELINE_MODULE_PARAMS;
using data_abstraction::TrackerCandidate;
using zarun::MultiTrackModularPrioritizer;

// The three sections and the prioritiser's own keys; `edit` changes them
// before they are put together.
struct Sections {
    // `params()` stores each section under its name, so clearing a name leaves that section out of
    // the merged set altogether.
    PIPELINE_MODULE_PARAMS confidences{"additional_module_1", "OSTREL_BAYESIAN_POSTERIOR", ParameterSet()};
    PIPELINE_MODULE_PARAMS association{"additional_module_2", "MIN_DISTANCE_TRACK_POSTERIOR", ParameterSet()};
    PIPELINE_MODULE_PARAMS selection{"additional_module_3", "HYSTERESIS_TRACK_SELECTION", ParameterSet()};
    ParameterSet own;

    explicit Sections(const GEOMETRICAL_CALIB_DATA& calibration)
    {
        // Speeds of up to 3 px-sized steps a frame: sigma 30 mm/s at 30 fps.
        confidences.params = withChanges(geometricKeys(), {keyValue("sigma_XYZ_mm_s", std::vector<float>{30, 30, 30})});
        // Correction is off by default. The blob distances of 250 to 700 mm set the disparity
        // window that the dense-stereo test probes.
        confidences.params.set("correct_using_dense_stereo", false);
        confidences.params.set("bbox_shrink_ratio", 0.5f);
        confidences.params.set("min_blob_distance", 250);
        confidences.params.set("max_blob_distance", 700);
        // A track that has no candidate has its confidence multiplied by 0.8 and is dropped after
        // 3 missed frames.
        association.params.set("decay_rate", 0.8f);
        association.params.set("num_frames_to_die", 3u);
        // With one frame to win, a track is reported on the very frame it starts, which the output
        // tests rely on.
        selection.params.set("num_frames_to_win", 1u);
        selection.params.set("output_during_extrapolation", true);
        // Both of the prioritiser's own keys are required; init rejects the set if either is
        // missing.
        own.set("calibration_data", calibration);
        own.set("max_additional_output_tracks", 10u);
    }
    ParameterSet params() const
    {
        // The own keys go in first and each non-empty section is then added under its name.
        ParameterSet p = own;
        for (const auto* m : {&confidences, &association, &selection}) {
            if (!m->name.empty()) p.set(m->name, *m);
        }
        return p;
    }
};

struct MultiTrackRig : PrioritizerRig {
    Sections sections;
    // The calibration comes from the base rig's handler cache, which is already built when
    // `sections` is constructed.
    MultiTrackRig() : PrioritizerRig("MULTI_TRACK_MODULAR_PRIORITIZER"), sections(handlerCache.calib.full) {}
    // Throws `std::bad_cast` if the module built for the type name is not a
    // `MultiTrackModularPrioritizer`.
    MultiTrackModularPrioritizer& mt() { return dynamic_cast<MultiTrackModularPrioritizer&>(*module); }
    RESULT start()
    {
        // If init fails, its result is returned and reset is never called.
        const RESULT r = init(sections.params());
        if (r != RESULT_OK) return r;
        return module->reset(handlerCache.handler().getRoi());
    }
    Candidate3D at(float u, float v, float z = 400.0f) const
    {
        // The default depth is 400 mm. The disparity is derived from that depth, and the candidate
        // is then reprojected so that its x, y, z follow u, v, d.
        Candidate3D c = poseCandidate(poses, u, v, 0.0f, 0.0f, 0.0f, z);
        c.d = handlerCache.handler().depth2Disparity(z);
        handlerCache.handler().reproject2DInROIto3D(c);
        return c;
    }
};

TEST(MultiTrackModularPrioritizer, InitBuildsTheThreeStepsFromTheirSections)
{
    CapturingSink sink;
    struct Case {
        const char* name;
        void (*edit)(Sections&);
        RESULT result;
        std::string message;
    };
    // The message expected when a section is absent.
    const std::string needs =
        "MultiTrackModularPrioritizer needs the following submodules: TrackCandidateConfidences, TrackAssociation, "
        "TrackSelection";
    const std::vector<Case> cases{
        {"all there", [](Sections&) {}, RESULT_OK, ""},
        {"no selection section", [](Sections& s) { s.selection.name.clear(); }, RESULT_BAD_PARAMETER, needs},
        {"an unknown association", [](Sections& s) { s.association.type = "HUNGARIAN"; }, RESULT_BAD_PARAMETER,
         "ERROR: NULL Pointer\n"},
        {"no calibration", [](Sections& s) { s.own = ParameterSet(); s.own.set("max_additional_output_tracks", 1u); },
         RESULT_BAD_PARAMETER, "Parameter calibration_data not found!"},
        {"no output bound", [](Sections& s) {
             // The calibration value is copied out before `own` is replaced, so that only the
             // output bound goes missing.
             const auto c = s.own["calibration_data"];
             s.own = ParameterSet();
             s.own.set("calibration_data", c);
         },
         RESULT_BAD_PARAMETER, "Parameter max_additional_output_tracks not found!"},
        {"a failing step", [](Sections& s) { s.selection.params = ParameterSet(); }, RESULT_BAD_PARAMETER,
         "Parameter num_frames_to_win not found!"},
        {"no shrink ratio", [](Sections& s) {
             // Copies every key except `bbox_shrink_ratio` into a fresh set, so that exactly one
             // key is missing.
             ParameterSet p;
             for (const auto& [key, value] : s.confidences.params.entries()) {
                 if (key != "bbox_shrink_ratio") p.set(key, value);
             }
             s.confidences.params = p;
         },
         RESULT_BAD_PARAMETER, "Parameter bbox_shrink_ratio not found!"},
    };
    for (const Case& c : cases) {
        // Clearing the sink for each case keeps a message from an earlier case from satisfying
        // `has`.
        sink.clear();
        // Each case gets a fresh rig, so edits never carry over.
        MultiTrackRig rig;
        c.edit(rig.sections);
        EXPECT_EQ(rig.init(rig.sections.params()), c.result) << c.name;
        // A case with an empty message checks only the result.
        if (!c.message.empty()) {
            EXPECT_TRUE(sink.has(c.message)) << c.name;
        }
    }
}

TEST(MultiTrackModularPrioritizer, KeysGivenOnceReachTheStepsThatReadThem)
{
    CapturingSink sink;
    struct Case {
        const char* name;
        // The ring size works out as `num_frames_to_die` + 1. With module 2 alone the value is 2,
        // giving 3. With module 1 also giving 4, module 1's value is read, giving 5.
        std::optional<uint32_t> first, second; // "num_frames_to_die" in modules 1 and 2
        size_t ring;
    };
    for (const Case& c : std::vector<Case>{{"module 2 only", std::nullopt, 2u, 3u}, {"module 1 wins", 4u, 2u, 5u}}) {
        MultiTrackRig rig;
        Sections& s = rig.sections;
        // This confidences member reads `num_frames_to_die`, which makes the key's origin visible
        // through `ringSize()`.
        s.confidences.type = "OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER";
        ParameterSet patch = toParameterSet(patchKeys());
        ParameterSet first;
        for (const auto& [key, value] : patch.entries()) {
            if (key != "num_frames_to_die") first.set(key, value);
        }
        if (c.first) first.set("num_frames_to_die", *c.first);
        // The correction's keys come from module 2, the output bound from
        // the prioritiser's own set through module 3.
        for (const char* key : {"correct_using_dense_stereo", "bbox_shrink_ratio", "min_blob_distance",
                                "max_blob_distance"}) {
            // This must run before the line that replaces the confidences set, while the
            // correction keys are still in it.
            s.association.params.set(key, s.confidences.params[key]);
        }
        s.confidences.params = first;
        // The association always gets its own `num_frames_to_die`.
        s.association.params.set("num_frames_to_die", *c.second);
        s.own.set("max_additional_output_tracks", 7u);
        ASSERT_EQ(rig.init(s.params()), RESULT_OK) << c.name;
        // Throws if the confidences member is not the patch comparer chosen above.
        auto& member = dynamic_cast<zarun::OstrelBayesianPosteriorPatchComparer&>(*rig.mt().confidences());
        EXPECT_EQ(member.ringSize(), c.ring) << c.name;
        EXPECT_EQ(rig.mt().maxAdditionalOutputTracks(), 7u);
    }
}

TEST(MultiTrackModularPrioritizer, OutputsTheReportedTrackThenFurtherUnreportedOnes)
{
    CapturingSink sink;
    // Only three tracks exist, so at most two are unreported. The output size is min(more, 2) + 1:
    // 1 for 0, 2 for 1 and 3 for 10.
    for (const uint32_t more : {0u, 1u, 10u}) {
        MultiTrackRig rig;
        rig.sections.own.set("max_additional_output_tracks", more);
        ASSERT_EQ(rig.start(), RESULT_OK);
        // Three candidates on three rows: the top one rates best.
        const std::vector<Candidate3D> frame{rig.at(200.0f, 90.0f), rig.at(120.0f, 60.0f), rig.at(60.0f, 120.0f)};
        ASSERT_EQ(rig.step(frame), RESULT_OK);
        ASSERT_EQ(rig.mt().tracks().size(), 3u);
        ASSERT_EQ(rig.out.size(), std::min(more, 2u) + 1) << more;
        EXPECT_TRUE(rig.out[0].selected);
        // The reported track is the candidate on row 60.
        EXPECT_EQ(rig.out[0].v, 60.0f);
        for (uint32_t i = 0; i < rig.out.size(); ++i) {
            // On the first frame every output track has the status `NOT_TRACKING`.
            EXPECT_EQ(rig.out[i].trackStatus, data_abstraction::NOT_TRACKING);
            if (i > 0) {
                EXPECT_FALSE(rig.out[i].selected);
            }
        }
        // The next frame the tracks continue.
        ASSERT_EQ(rig.step(frame), RESULT_OK);
        EXPECT_EQ(rig.mt().tracks().size(), 3u);
        EXPECT_EQ(rig.out[0].v, 60.0f);
    }
}

TEST(MultiTrackModularPrioritizer, NoReportedTrackNoOutput)
{
    CapturingSink sink;
    MultiTrackRig rig;
    // With two frames to win, no track is reported on the first frame.
    rig.sections.selection.params.set("num_frames_to_win", 2u);
    ASSERT_EQ(rig.start(), RESULT_OK);
    ASSERT_EQ(rig.step({rig.at(200.0f, 90.0f), rig.at(120.0f, 60.0f)}), RESULT_OK);
    EXPECT_EQ(rig.mt().tracks().size(), 2u);
    // The bound of 10 further tracks does not matter while no track is reported.
    EXPECT_EQ(rig.out.size(), 0u) << "not even the further tracks";
    ASSERT_EQ(rig.step({rig.at(200.0f, 90.0f), rig.at(120.0f, 60.0f)}), RESULT_OK);
    // On the second frame one track wins; the output is that track plus the one further track.
    EXPECT_EQ(rig.out.size(), 2u);
}

TEST(MultiTrackModularPrioritizer, WithoutTheMatcherTheFrameFailsAndTheTracksStay)
{
    CapturingSink sink;
    MultiTrackRig rig;
    ASSERT_EQ(rig.start(), RESULT_OK);
    // The matcher that `start` published is kept so it can be restored later.
    const data_abstraction::ParameterSet matcher = rig.published;
    rig.published = ParameterSet();
    // A missing matcher fails the frame before any track is created or any output is written.
    EXPECT_EQ(rig.step({rig.at(200.0f, 90.0f)}), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Parameter template_matcher_pointer not found!"));
    EXPECT_EQ(rig.mt().tracks().size(), 0u);
    EXPECT_EQ(rig.out.size(), 0u);

    // The key is present but holds a null pointer, which fails with the null-pointer message
    // instead.
    rig.published.set("master_template_matcher", static_cast<const zarun::linemod::TemplateMatcher*>(nullptr));
    EXPECT_EQ(rig.step({rig.at(200.0f, 90.0f)}), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("ERROR: NULL Pointer\n"));

    rig.published = matcher;
    ASSERT_EQ(rig.step({rig.at(200.0f, 90.0f)}), RESULT_OK);
    EXPECT_EQ(rig.mt().tracks().size(), 1u);
    // Reset empties the track list.
    ASSERT_EQ(rig.module->reset(rig.handlerCache.handler().getRoi()), RESULT_OK);
    EXPECT_EQ(rig.mt().tracks().size(), 0u);
    // The step below fails, so the matcher is looked up again after a reset rather than kept from
    // before it.
    rig.published = ParameterSet();
    EXPECT_EQ(rig.step({rig.at(200.0f, 90.0f)}), RESULT_FAILURE) << "looked up again after a reset";
}

TEST(MultiTrackModularPrioritizer, AStampNotAfterThePreviousOneCountsAsOneFramePeriod)
{
    CapturingSink sink;
    MultiTrackRig rig;
    ASSERT_EQ(rig.start(), RESULT_OK);
    ASSERT_EQ(rig.step({rig.at(200.0f, 90.0f)}), RESULT_OK);
    ASSERT_EQ(rig.step({rig.at(201.0f, 90.0f)}), RESULT_OK);
    // Two frames apart gives dt = 0.033 s, the rig's frame period.
    EXPECT_NEAR(rig.mt().common().dt, 0.033f, 1e-6f);
    for (const uint64_t back : {33u, 1000u}) { // a repeated frame, a restarted counter
        // Going back 33 gives the previous frame's stamp again; going back 1000 gives an earlier
        // one. In both cases dt falls back to the feedback's frame period, converted by /1000 into
        // seconds.
        rig.time -= back;
        ASSERT_EQ(rig.step({rig.at(202.0f, 90.0f)}), RESULT_OK) << back;
        EXPECT_NEAR(rig.mt().common().dt, rig.feedback().getFramePeriod() / 1000.0f, 1e-6f) << back;
        EXPECT_EQ(rig.mt().tracks().size(), 1u) << back << ": the track goes on, no second one starts";
        // The clock is restored so the next case starts from the same stamp.
        rig.time += back;
    }
}

TEST(MultiTrackModularPrioritizer, DepthCorrectionFromTheDenseDisparity)
{
    CapturingSink sink;
    struct Case {
        const char* name;
        float disparity;      // every pixel of the stored image; NAN: none stored
        float previous;       // the frame before: stored disparity (NAN: none)
        bool reset = true;
        enum { Measured, Previous, Unchanged } expect;
    };
    // In the window's disparities: 700 mm to 250 mm.
    MultiTrackRig probe;
    // A larger depth gives a smaller disparity, so `low` belongs to 700 mm and `high` to 250 mm.
    const float low = probe.handlerCache.handler().depth2Disparity(700.0f);
    const float high = probe.handlerCache.handler().depth2Disparity(250.0f);
    const float inside = 0.5f * (low + high);
    // The stored image holds sixteenths: the values just inside the ends.
    const float nearEnd = std::floor(high * 16.0f) / 16.0f, farEnd = std::ceil(low * 16.0f) / 16.0f;
    const std::vector<Case> cases{
        {"a valid mean in range", inside, NAN, true, Case::Measured},
        {"just inside the near end", nearEnd, NAN, true, Case::Measured},
        {"just inside the far end", farEnd, NAN, true, Case::Measured},
        {"out of range: the last one", high + 5.0f, inside, true, Case::Previous},
        {"all invalid: the last one", -1000.0f, inside, true, Case::Previous},
        {"no image: the last one", NAN, inside, true, Case::Previous},
        {"nothing usable at all", -1000.0f, NAN, true, Case::Unchanged},
        {"before the first reset no range", inside, NAN, false, Case::Unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiTrackRig rig;
        // Correction is switched on, and init is called directly so that the reset can be skipped.
        rig.sections.confidences.params.set("correct_using_dense_stereo", true);
        ASSERT_EQ(rig.init(rig.sections.params()), RESULT_OK);
        if (c.reset) {
            ASSERT_EQ(rig.module->reset(rig.handlerCache.handler().getRoi()), RESULT_OK);
        }
        // `frame` caches a new frame and, unless the value is NaN, stores a constant disparity
        // image in slot (0, 1). It then processes one candidate at column `u`, row 90, and
        // advances the clock by one period.
        auto frame = [&](float value, float u) {
            const data_abstraction::ZarunFrame f = rig.frame();
            rig.handlerCache.cache->m_frameCache->setFrame(f);
            if (!std::isnan(value)) {
                // Sixteenths of a pixel, -1000 where invalid.
                const cv::Mat image(480, 640, CV_16SC1,
                                    cv::Scalar(value == -1000.0f ? -1000.0 : std::round(value * 16.0f)));
                EXPECT_EQ(rig.handlerCache.cache->m_frameCache->storeImage(0, 1, image), RESULT_OK);
            }
            data_abstraction::ListCandidates3D input;
            input.add(rig.at(u, 90.0f));
            const RESULT r = rig.module->process(f, input, &rig.slot, &rig.published);
            rig.time += rig.period;
            return r;
        };
        // The first frame sets the previous disparity, or none when its value is NaN. With one
        // frame to win, it outputs one track.
        ASSERT_EQ(frame(c.previous, 200.0f), RESULT_OK);
        ASSERT_EQ(rig.out.size(), 1u);
        // The candidate's own disparity, which is expected when nothing usable is stored.
        const Candidate3D raw = rig.at(201.0f, 90.0f);
        ASSERT_EQ(frame(c.disparity, 201.0f), RESULT_OK);
        ASSERT_EQ(rig.out.size(), 1u);
        const TrackerCandidate& out = rig.out[0];
        // Both values are quantised the way they were stored. A NaN result is never picked,
        // because those cases expect the other value.
        const float measured = std::round(c.disparity * 16.0f) / 16.0f;
        const float previous = std::round(c.previous * 16.0f) / 16.0f;
        const float expected = c.expect == Case::Measured ? measured : c.expect == Case::Previous ? previous : raw.d;
        EXPECT_NEAR(out.d, expected, 1e-4f);
        EXPECT_EQ(rig.mt().lastDisparity(), out.d);
        // Reprojecting the output from its disparity gives back its z, so the 3D position was
        // recomputed after the correction.
        Candidate3D again = out;
        rig.handlerCache.handler().reproject2DInROIto3D(again);
        EXPECT_NEAR(out.z, again.z, 1e-3f) << "the position follows the disparity";
    }
}

} // namespace
} // namespace halvern_sdk::test

/*
 * Tests for the stacked builder, which loads a chain of FGC elements from numbered
 * additional_module_N entries and turns the resulting mask into 2-D candidates. BuilderRig creates
 * it through the Segmentor factory as STACKED_FGC and initialises it with a one-element "Empty"
 * chain by default. Its run stamps the frame before each process call, and process writes a
 * pointer into the caller's slot. Feedback is placed in the cache with its own stamp through
 * setFeedback. The tests check its age limit, the image-bounds check, and optical-flow
 * extrapolation, using a stub descriptor builder placed in the cache.
 */
#include <gtest/gtest.h>

#include <memory>

#include "data_abstraction/MaskCandidates2D.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"
#include "zarun/object_detection/segmentor/FGCBuilder.h"
#include "zarun/shared_modules/DescriptorBuilder.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ICandidates2D;
using data_abstraction::MaskCandidates2D;
using data_abstraction::ParameterSet;
using zarun::FGCBuilder;

struct BuilderRig {
    RectifiedCache rc;
    std::unique_ptr<zarun::Segmentor> builder;
    OwnedFrame owned{makeRawFrame(kWorkRows, kWorkCols, 1000)};
    ParameterSet intermediates;

    explicit BuilderRig(data_abstraction::VC_CAMERA camera = data_abstraction::VC_MASTER,
                        ParameterSet params = chainParams({{"Empty", emptyElement()}}))
    {
        builder = zarun::Segmentor::create("STACKED_FGC", zarun::TRACKING, camera, *rc.cache);
        EXPECT_TRUE(builder);
        EXPECT_EQ(builder->init(params), RESULT_OK);
    }
    // Unchecked downcast that relies on the factory building an FGCBuilder for STACKED_FGC.
    FGCBuilder& fgc() { return static_cast<FGCBuilder&>(*builder); }
    RESULT run(ICandidates2D*& out, bool useFeedback = true, uint64_t stamp = 1000)
    {
        // Both timestamp fields get the same stamp, and feedback age is measured against it.
        owned.frame.timeStamp = {stamp, stamp};
        return builder->process(owned.frame, &out, &intermediates, useFeedback);
    }
};

TEST(FGCBuilder, MissingKeysAndEntriesFailInit)
{
    RectifiedCache rc;
    struct Case {
        std::vector<std::string> omit;
        std::string message;
    };
    // Each case leaves out one of the four keys, and the loop below sets the other three.
    for (const Case& c : {Case{{"use_optical_flow_extrapolation"}, "Parameter use_optical_flow_extrapolation not found!"},
                          Case{{"fb_extrapolation_error_thresh"}, "Parameter fb_extrapolation_error_thresh not found!"},
                          Case{{"color_space"}, "Parameter color_space not found!"},
                          Case{{"additional_module_1"}, "FGCBuilder parameters not found"}}) {
        CapturingSink sink;
        const ParameterSet full = chainParams({{"Empty", emptyElement()}});
        ParameterSet params;
        for (const char* key : {"use_optical_flow_extrapolation", "fb_extrapolation_error_thresh", "color_space",
                                "additional_module_1"}) {
            // Only the first entry of omit is ever used, compared through std::string's
            // operator==.
            if (key == c.omit[0]) continue;
            if (std::string(key) == "color_space") params.set(key, std::string("111"));
            if (std::string(key) == "use_optical_flow_extrapolation") params.set(key, false);
            if (std::string(key) == "fb_extrapolation_error_thresh") params.set(key, 0.0f);
            if (std::string(key) == "additional_module_1") params.set(key, moduleEntry("e", "Empty", emptyElement()));
        }
        // Built directly rather than through the factory, so init is the only thing under test.
        FGCBuilder builder("STACKED_FGC", zarun::TRACKING, data_abstraction::VC_MASTER, *rc.cache);
        EXPECT_EQ(builder.init(params), RESULT_BAD_PARAMETER) << c.message;
        EXPECT_TRUE(sink.has(c.message, 2)) << c.message;
    }

    CapturingSink sink;
    FGCBuilder unknown("STACKED_FGC", zarun::TRACKING, data_abstraction::VC_MASTER, *rc.cache);
    // A second chain entry naming Blur makes init fail with the element-not-defined message.
    ParameterSet laterElement = chainParams({{"Empty", emptyElement()}, {"Blur", emptyElement()}});
    EXPECT_NE(unknown.init(laterElement), RESULT_OK);
    EXPECT_TRUE(sink.has("Specified FGC Element is not defined", 2));

    // Numbering ends at the first gap.
    ParameterSet gap = chainParams({{"Empty", emptyElement()}});
    // Entry 3 without an entry 2 is ignored: loading stops after entry 1, and init still succeeds.
    gap.set("additional_module_3", moduleEntry("e", "Empty", emptyElement()));
    FGCBuilder gapped("STACKED_FGC", zarun::TRACKING, data_abstraction::VC_MASTER, *rc.cache);
    ASSERT_EQ(gapped.init(gap), RESULT_OK);
    EXPECT_EQ(gapped.elements().size(), 1u);
    // The loaded element takes its colour space from the chain parameters.
    EXPECT_EQ(gapped.elements()[0]->getColorSpace(), "111");
}

TEST(FGCBuilder, EmptyChainHandsOutItsOwnMaskEveryFrame)
{
    CapturingSink sink;
    BuilderRig rig;
    ICandidates2D* out = nullptr;
    ASSERT_EQ(rig.run(out), RESULT_OK);
    auto* mask = dynamic_cast<MaskCandidates2D*>(out);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->getWidth(), static_cast<uint32_t>(kWorkCols));
    EXPECT_EQ(mask->getHeight(), static_cast<uint32_t>(kWorkRows));
    // The mask candidates hold one entry per pixel of the work size.
    EXPECT_EQ(mask->size(), static_cast<uint32_t>(kWorkCols * kWorkRows));

    // The slot borrows: a second frame refills the same object.
    mask->clear();
    ICandidates2D* again = nullptr;
    ASSERT_EQ(rig.run(again), RESULT_OK);
    EXPECT_EQ(again, out);
    EXPECT_EQ(mask->size(), static_cast<uint32_t>(kWorkCols * kWorkRows));

    // A frame without an image fails and leaves the slot alone.
    ICandidates2D* untouched = reinterpret_cast<ICandidates2D*>(0x1);
    data_abstraction::ZarunFrame none;
    EXPECT_EQ(rig.builder->process(none, &untouched, &rig.intermediates, false), RESULT_FAILURE);
    EXPECT_EQ(untouched, reinterpret_cast<ICandidates2D*>(0x1));
}

TEST(FGCBuilder, FeedbackIsUsedUpToThreeFramePeriods)
{
    CapturingSink sink;
    BuilderRig rig;
    // 25 frames per second: 40 ms periods.
    setFeedback(*rig.rc.cache, {trackerAt(100.0f, 80.0f, 10.0f)}, 1000);
    struct Case {
        uint64_t stamp;
        bool useFeedback;
        uint32_t expected;
    };
    // Feedback stamped 1000 is still used at 1120, since 120 ms is exactly three periods, and
    // dropped at 1121; with useFeedback false none is used even at 1040.
    for (const Case c : {Case{1000, true, 1}, Case{1120, true, 1}, Case{1121, true, 0}, Case{1040, false, 0}}) {
        ICandidates2D* out = nullptr;
        ASSERT_EQ(rig.run(out, c.useFeedback, c.stamp), RESULT_OK);
        EXPECT_EQ(rig.fgc().feedback().size(), c.expected) << c.stamp;
    }
}

TEST(FGCBuilder, FeedbackOutsideTheImageEmptiesTheFramesFeedback)
{
    CapturingSink sink;
    struct Case {
        data_abstraction::VC_CAMERA camera;
        float u, v, d;
        bool kept;
    };
    // Master bounds are inclusive at 0 and at the width and height, so u = kWorkCols and v =
    // kWorkRows pass while -0.5 and rows + 0.5 fail. On the slave u - d is checked: 10 - 10.5 =
    // -0.5 fails, and 10 - 10 = 0 passes.
    for (const Case c : {Case{data_abstraction::VC_MASTER, -0.5f, 10.0f, 0.0f, false},
                         Case{data_abstraction::VC_MASTER, static_cast<float>(kWorkCols), 10.0f, 0.0f, true},
                         Case{data_abstraction::VC_MASTER, 10.0f, static_cast<float>(kWorkRows), 0.0f, true},
                         Case{data_abstraction::VC_MASTER, 10.0f, static_cast<float>(kWorkRows) + 0.5f, 0.0f, false},
                         Case{data_abstraction::VC_SLAVE, 10.0f, 10.0f, 10.5f, false},
                         Case{data_abstraction::VC_SLAVE, 10.0f, 10.0f, 10.0f, true}}) {
        BuilderRig rig(c.camera);
        setFeedback(*rig.rc.cache, {trackerAt(50.0f, 50.0f, 5.0f), trackerAt(c.u, c.v, c.d)}, 1000);
        ICandidates2D* out = nullptr;
        ASSERT_EQ(rig.run(out), RESULT_OK);
        // A single candidate out of bounds empties the whole list, including the valid one at (50,
        // 50).
        EXPECT_EQ(rig.fgc().feedback().size(), c.kept ? 2u : 0u) << c.camera << " " << c.u << "," << c.v;
    }
}

// Stores a fixed optical-flow descriptor.
class FixedFlowBuilder : public zarun::appearance_descriptor::ConcreteDescriptorBuilder {
public:
    FixedFlowBuilder(std::array<float, 2> flow, float error) : m_flow(flow), m_error(error) {}
    int getType() const override { return 1; }
    RESULT init(const ParameterSet&, const data_abstraction::PhysicalROI&) override { return RESULT_OK; }
    RESULT process(const zarun::FrameCache&, const data_abstraction::ZarunFrame&,
                   const data_abstraction::VC_CAMERA) override
    {
        return RESULT_OK;
    }
    RESULT computeDescriptor(const zarun::FrameCache&, data_abstraction::Candidate3D& c,
                             const data_abstraction::VC_CAMERA camera) override
    {
        data_abstraction::OpticalFlowDescriptor d;
        d.flow = m_flow;
        d.error = m_error;
        // Only 3-D candidates get the descriptor, stored under the given camera; the 2-D overload
        // below refuses.
        return c.descriptors[camera].set(d);
    }
    RESULT computeDescriptor(const zarun::FrameCache&, data_abstraction::Candidate2D&,
                             const data_abstraction::VC_CAMERA) override
    {
        return RESULT_NOT_IMPLEMENTED;
    }

private:
    std::array<float, 2> m_flow;
    float m_error;
};

TEST(FGCBuilder, OpticalFlowMovesFeedbackWithinTheErrorThreshold)
{
    CapturingSink sink;
    struct Case {
        std::array<float, 2> flow;
        float error;
        bool moved;
    };
    // An error of exactly 2.5 is within the threshold and 2.50001 is not; a zero flow with zero
    // error leaves the candidate in place, even though its error is under the threshold.
    for (const Case c : {Case{{120.0f, 90.0f}, 2.5f, true}, Case{{120.0f, 90.0f}, 2.50001f, false},
                         Case{{0.0f, 0.0f}, 0.0f, false}}) {
        // The extra arguments turn extrapolation on with an error threshold of 2.5.
        BuilderRig rig(data_abstraction::VC_MASTER, chainParams({{"Empty", emptyElement()}}, true, 2.5f));
        // Any descriptor type other than 1 gets a null builder.
        rig.rc.cache->m_descriptorBuilder = std::make_shared<zarun::DescriptorBuilder>([c](int type) {
            return type == 1 ? std::make_shared<FixedFlowBuilder>(c.flow, c.error) : zarun::ConcreteDescriptorBuilderPtr();
        });
        data_abstraction::TrackerCandidate start = trackerAt(100.0f, 80.0f, 20.0f);
        // Reprojection gives the start a 3-D position, so the x comparisons below are meaningful.
        rig.rc.cache->m_physicalRoiHandler->reproject2Dto3D(start);
        setFeedback(*rig.rc.cache, {start}, 1000);
        ICandidates2D* out = nullptr;
        ASSERT_EQ(rig.run(out), RESULT_OK);
        ASSERT_EQ(rig.fgc().feedback().size(), 1u);
        const data_abstraction::TrackerCandidate& got = rig.fgc().feedback()[0];
        if (c.moved) {
            // The candidate lands on the flow values themselves, (120, 90), not on its start plus
            // the flow.
            EXPECT_EQ(got.u, 120.0f);
            EXPECT_EQ(got.v, 90.0f);
            data_abstraction::Candidate3D check(got);
            // The 3-D position is updated as well, so projecting it back gives the new pixel
            // within 0.01.
            rig.rc.cache->m_physicalRoiHandler->project3Dto2D(check);
            EXPECT_NEAR(check.u, 120.0f, 1e-2);
            EXPECT_NEAR(check.v, 90.0f, 1e-2);
            EXPECT_NE(got.x, start.x);
        } else {
            EXPECT_EQ(got.u, 100.0f);
            EXPECT_EQ(got.x, start.x);
        }
    }
}

} // namespace
} // namespace halvern_sdk::test

/*
 * Checks that RoiMover::create turns a type string into a mover bound to a shared ZarunCache, and
 * that the empty mover it returns leaves everything as it was. The string must match exactly,
 * whichever listening state is passed; an unknown string yields null and sends no report. The
 * empty mover is then run through init, process, reset and visualize, and neither the cache's zone
 * nor its moved flag may change.
 */
#include "zarun/moving/RoiMover.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "zarun/moving/roi_mover/EmptyRoiMover.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::test {
namespace {

using zarun::RoiMover;

// Builds a cache from default-made parts, with a colour model named UNDEFINED. The tests only need
// a cache whose address the mover keeps and whose zone handler can be read.
zarun::ZarunCache emptyCache()
{
    using namespace zarun;
    return ZarunCache(std::make_shared<PhysicalROIHandler>(), std::make_shared<FeedbackCand>(),
                      std::make_shared<FrameCache>(), std::make_shared<IColorModel>("UNDEFINED"),
                      std::make_shared<DescriptorBuilder>(), std::make_shared<RawFrameBuffer>(),
                      std::make_shared<RemappedBandedFrameBuffer>(), std::make_shared<RemappedFrameBuffer>());
}

TEST(RoiMover, FactoryComparesTypeStringsExactly)
{
    CapturingSink sink;
    const zarun::ZarunCache cache = emptyCache();
    const struct {
        std::string type;
        const char* name;  // null: no mover
    } cases[] = {
        {"EMPTY_ROI_MOVER", "EmptyRoiMover"},
        // Not part of this build.
        {"HYSTERESIS_ROI_MOVER", nullptr},
        {"", nullptr},
        {"empty_roi_mover", nullptr},
        {"EMPTY_ROI_MOVER ", nullptr},
        {"EMPTY", nullptr},
    };
    for (const auto& c : cases) {
        // Each type is tried in both listening states, because the result must not depend on the
        // state passed in.
        for (zarun::PIPELINE_STATE state : {zarun::LISTENING_COARSE, zarun::LISTENING_FINE}) {
            std::unique_ptr<RoiMover> mover = RoiMover::create(c.type, state, cache);
            if (c.name == nullptr) {
                EXPECT_EQ(mover, nullptr) << c.type;
                continue;
            }
            ASSERT_NE(mover, nullptr) << c.type;
            EXPECT_EQ(mover->getName(), c.name);
            // Movers work in the tracking state whatever they were made with.
            EXPECT_EQ(mover->getState(), zarun::TRACKING);
            // The mover keeps the cache by reference: the very same address comes back.
            EXPECT_EQ(&mover->getCache(), &cache);
        }
    }
    // An unknown type gives null without any report, so the sink stays empty.
    EXPECT_EQ(sink.count(), 0u);
}

TEST(RoiMover, EmptyMoverLeavesTheZoneAndNeverReportsAMove)
{
    CapturingSink sink;
    const zarun::ZarunCache cache = emptyCache();
    std::unique_ptr<RoiMover> mover = RoiMover::create("EMPTY_ROI_MOVER", zarun::LISTENING_COARSE, cache);
    ASSERT_NE(mover, nullptr);
    data_abstraction::ParameterSet params;
    EXPECT_EQ(mover->init(params), RESULT_OK);
    // init with an empty parameter set leaves the event callback unset and the moved flag false.
    EXPECT_FALSE(mover->m_eventCallback);
    EXPECT_FALSE(mover->m_roiMoved);

    data_abstraction::ListTrackerCandidates candidates;
    data_abstraction::TrackerCandidate finger;
    finger.x = 10.0f;
    finger.y = 20.0f;
    finger.z = 400.0f;
    candidates.add(finger);
    data_abstraction::ZarunFrame frame;
    const data_abstraction::PhysicalROI before = cache.m_physicalRoiHandler->getRoi();
    EXPECT_EQ(mover->process(frame, candidates, nullptr), RESULT_OK);
    EXPECT_EQ(mover->reset(data_abstraction::PhysicalROI()), RESULT_OK);
    EXPECT_EQ(mover->visualize(frame, params), RESULT_OK);
    EXPECT_FALSE(mover->m_roiMoved);
    // The zone read before process must still be the handler's zone after process, reset and
    // visualize.
    EXPECT_TRUE(cache.m_physicalRoiHandler->getRoi() == before);

    std::vector<zarun::BaseModule*> modules;
    // The empty mover lists only itself as its modules.
    EXPECT_EQ(mover->getModules(modules), RESULT_OK);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0], mover.get());
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::test

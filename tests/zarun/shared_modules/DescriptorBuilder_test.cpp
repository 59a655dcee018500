/*
 * DescriptorBuilder keeps a concrete builder per camera and descriptor type, made by its factory
 * on the first computation for that slot. A new builder is initialised with the module's
 * parameters and zone, then digests the frame passed to that computation. After that, process
 * gives each builder the cache's newest rectified frame once per time stamp, retrying after a
 * failure. reset drops every builder, and updateROI moves the zone of builders. A shared log and
 * the stamps inside descriptors let each test count inits, digests and computations.
 */
#include "zarun/shared_modules/DescriptorBuilder.h"

#include <memory>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/shared_modules/DescriptorBuilderTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::DESCRIPTOR_OPTICAL_FLOW;
using data_abstraction::DESCRIPTOR_TBRIEF;
using data_abstraction::PhysicalROI;
using data_abstraction::TBriefDescriptor;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
using data_abstraction::ZarunFrame;
using zarun::DescriptorBuilder;

// A frame with only its two time stamps set; the recording builder reads timeStamp[0] and nothing
// else.
ZarunFrame stamped(uint64_t stamp)
{
    ZarunFrame frame;
    frame.timeStamp = {stamp, stamp};
    return frame;
}

uint8_t tbriefStamp(const data_abstraction::DescriptorList& list)
{
    // Gives the low byte of the stamp held by the list's TBRIEF descriptor, or 0 when there is
    // none.
    const auto d = std::dynamic_pointer_cast<TBriefDescriptor>(list.get(DESCRIPTOR_TBRIEF));
    return d ? d->bits[0] : 0;
}

struct DescriptorBuilderTest : ::testing::Test {
    CapturingSink sink;
    std::shared_ptr<BuilderLog> log = std::make_shared<BuilderLog>();
    std::shared_ptr<DescriptorBuilder> builder = std::make_shared<DescriptorBuilder>(recordingFactory(log));
    std::shared_ptr<ZarunCache> cache = makeCache(builder);
    zarun::FrameCache frames;

    // SetUp installs a new ring whose front entry newestFrame stamps as the pipeline's newest
    // frame.
    void SetUp() override { cache->m_remappedFrameBuffer = std::make_shared<zarun::RemappedFrameBuffer>(2); }

    // The pipeline's newest rectified frame.
    void newestFrame(uint64_t stamp) { cache->m_remappedFrameBuffer->buffer.front().timeStamp = {stamp, stamp}; }
};

TEST(DescriptorBuilderFactory, OnlyKnownTypesHaveBuilders)
{
    for (int type : {-1, 2, 7}) {
        // The module's own factory must give no builder for these types.
        EXPECT_FALSE(zarun::createConcreteDescriptorBuilder(type)) << type;
    }
}

TEST_F(DescriptorBuilderTest, FirstComputationCreatesABuilderThatDigestsTheFrame)
{
    data_abstraction::ParameterSet params;
    params.set("of_pyramid_depth", 2u);
    ASSERT_EQ(builder->init(params), RESULT_OK);
    PhysicalROI zone;
    zone.box3D = box(-1, 1, -2, 2, 300, 400);
    // init and reset set the parameters and zone that a new builder's init must receive.
    ASSERT_EQ(builder->reset(zone), RESULT_OK);

    Candidate2D candidate;
    // Only the slave TBRIEF slot gets a builder, and it digests frame 40 once; 40 fits in the byte
    // tbriefStamp reads.
    ASSERT_EQ(builder->computeDescriptor2D(frames, stamped(40), DESCRIPTOR_TBRIEF, candidate, VC_SLAVE, false),
              RESULT_OK);
    ASSERT_TRUE(builder->getBuilder(VC_SLAVE, DESCRIPTOR_TBRIEF));
    EXPECT_FALSE(builder->getBuilder(VC_MASTER, DESCRIPTOR_TBRIEF));
    EXPECT_EQ(log->inits, 1);
    EXPECT_TRUE(log->lastParams.isDefined("of_pyramid_depth"));
    EXPECT_TRUE(log->lastZone == zone);
    EXPECT_EQ(log->digested, std::vector<uint64_t>{40});
    EXPECT_EQ(tbriefStamp(candidate.descriptors), 40);

    // Held already: nothing happens without force.
    ASSERT_EQ(builder->computeDescriptor2D(frames, stamped(41), DESCRIPTOR_TBRIEF, candidate, VC_SLAVE, false),
              RESULT_OK);
    // The candidate already holds a TBRIEF descriptor, so without force the compute count stays at
    // 1.
    EXPECT_EQ(log->computes, 1);
    ASSERT_EQ(builder->computeDescriptor2D(frames, stamped(41), DESCRIPTOR_TBRIEF, candidate, VC_SLAVE, true),
              RESULT_OK);
    EXPECT_EQ(log->computes, 2);
    // The existing builder does not digest the passed frame again.
    EXPECT_EQ(log->digested, std::vector<uint64_t>{40});
}

TEST_F(DescriptorBuilderTest, ThreeDimensionalCandidatesUseTheListOfTheCamera)
{
    Candidate3D candidate;
    ASSERT_EQ(builder->computeDescriptor3D(frames, stamped(7), DESCRIPTOR_OPTICAL_FLOW, candidate, VC_SLAVE, false),
              RESULT_OK);
    EXPECT_TRUE(candidate.descriptors[VC_SLAVE].get(DESCRIPTOR_OPTICAL_FLOW));
    EXPECT_FALSE(candidate.descriptors[VC_MASTER].get(DESCRIPTOR_OPTICAL_FLOW));
    // Asking again for the same camera computes nothing, but the master's list is still empty, so
    // that request computes.
    ASSERT_EQ(builder->computeDescriptor3D(frames, stamped(7), DESCRIPTOR_OPTICAL_FLOW, candidate, VC_SLAVE, false),
              RESULT_OK);
    EXPECT_EQ(log->computes, 1);
    ASSERT_EQ(builder->computeDescriptor3D(frames, stamped(7), DESCRIPTOR_OPTICAL_FLOW, candidate, VC_MASTER, false),
              RESULT_OK);
    EXPECT_EQ(log->computes, 2);
    EXPECT_TRUE(candidate.descriptors[VC_MASTER].get(DESCRIPTOR_OPTICAL_FLOW));
}

// A new builder whose init or process fails: the failure goes to the caller,
// the builder stays and is not initialised again.
TEST_F(DescriptorBuilderTest, FailuresOfANewBuilderAreReturnedOnce)
{
    struct Case {
        RESULT init;
        RESULT process;
        int digestsAfterFirst;
    };
    // The first case fails in init, so nothing is digested; the second fails in process after one
    // digest.
    for (const Case& c : {Case{RESULT_BAD_PARAMETER, RESULT_OK, 0}, Case{RESULT_OK, RESULT_FAILURE, 1}}) {
        SCOPED_TRACE(c.init);
        auto caseLog = std::make_shared<BuilderLog>();
        caseLog->initResult = c.init;
        caseLog->processResult = c.process;
        DescriptorBuilder module(recordingFactory(caseLog));
        // The init failure wins; otherwise the process failure is returned.
        const RESULT expected = c.init != RESULT_OK ? c.init : c.process;

        Candidate2D first;
        EXPECT_EQ(module.computeDescriptor2D(frames, stamped(1), DESCRIPTOR_TBRIEF, first, VC_MASTER, false), expected);
        EXPECT_FALSE(first.descriptors.get(DESCRIPTOR_TBRIEF));
        EXPECT_EQ(static_cast<int>(caseLog->digested.size()), c.digestsAfterFirst);

        Candidate2D second;
        // The failed builder is kept: the next call returns RESULT_OK and computes without a
        // second init.
        EXPECT_EQ(module.computeDescriptor2D(frames, stamped(2), DESCRIPTOR_TBRIEF, second, VC_MASTER, false),
                  RESULT_OK);
        EXPECT_EQ(caseLog->inits, 1);
        EXPECT_TRUE(second.descriptors.get(DESCRIPTOR_TBRIEF));

        Candidate3D third;
        // Optical flow has no builder yet, so this call makes a new builder, which fails the same
        // way and stores nothing.
        EXPECT_EQ(module.computeDescriptor3D(frames, stamped(3), DESCRIPTOR_OPTICAL_FLOW, third, VC_MASTER, false),
                  expected);
        EXPECT_FALSE(third.descriptors[VC_MASTER].get(DESCRIPTOR_OPTICAL_FLOW));
    }
}

TEST_F(DescriptorBuilderTest, SlotsWithoutABuilderAreRefused)
{
    Candidate2D candidate;
    // Types outside 0 and 1 and an unknown camera are refused with RESULT_BAD_PARAMETER.
    EXPECT_EQ(builder->computeDescriptor2D(frames, stamped(1), 2, candidate, VC_MASTER, false), RESULT_BAD_PARAMETER);
    EXPECT_EQ(builder->computeDescriptor2D(frames, stamped(1), -1, candidate, VC_MASTER, false), RESULT_BAD_PARAMETER);
    Candidate3D c3;
    EXPECT_EQ(builder->computeDescriptor3D(frames, stamped(1), 0, c3, data_abstraction::VC_UNKNOWN, false),
              RESULT_BAD_PARAMETER);

    // A factory that yields no builder for valid types gives RESULT_NOT_IMPLEMENTED and a "No
    // descriptor builder" report.
    DescriptorBuilder none([](int) { return zarun::ConcreteDescriptorBuilderPtr(); });
    EXPECT_EQ(none.computeDescriptor2D(frames, stamped(1), 0, candidate, VC_MASTER, false), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(none.computeDescriptor3D(frames, stamped(1), 1, c3, VC_SLAVE, false), RESULT_NOT_IMPLEMENTED);
    EXPECT_TRUE(sink.contains("No descriptor builder"));
}

TEST_F(DescriptorBuilderTest, ProcessDigestsEachNewestFrameOnce)
{
    // No builder yet: nothing to run.
    newestFrame(0);
    // With no builder made yet, process returns RESULT_OK and digests nothing.
    ASSERT_EQ(builder->process(*cache), RESULT_OK);
    EXPECT_TRUE(log->digested.empty());

    Candidate2D a;
    Candidate3D b;
    ASSERT_EQ(builder->computeDescriptor2D(frames, stamped(0), DESCRIPTOR_TBRIEF, a, VC_MASTER, false), RESULT_OK);
    ASSERT_EQ(builder->computeDescriptor3D(frames, stamped(0), DESCRIPTOR_OPTICAL_FLOW, b, VC_SLAVE, false),
              RESULT_OK);
    // Creating the two builders logs their first digests; clearing leaves only the digests process
    // makes.
    log->digested.clear();

    newestFrame(33);
    ASSERT_EQ(builder->process(*cache), RESULT_OK);
    ASSERT_EQ(builder->process(*cache), RESULT_OK);
    // Two builders each digest stamp 33 once, and the second process call adds nothing because the
    // stamp is unchanged.
    EXPECT_EQ(log->digested, (std::vector<uint64_t>{33, 33}));  // two builders, once each

    newestFrame(66);
    ASSERT_EQ(builder->process(*cache), RESULT_OK);
    // A new stamp, 66, is digested by both builders again: 2 + 2 = 4.
    EXPECT_EQ(log->digested.size(), 4u);
}

// The simulated camera's first frame carries time stamp 0: it must be
// digested, not taken for the frame digested before the first.
TEST_F(DescriptorBuilderTest, FirstFrameWithTimeStampZeroIsDigested)
{
    Candidate2D a;
    ASSERT_EQ(builder->computeDescriptor2D(frames, stamped(5), DESCRIPTOR_TBRIEF, a, VC_MASTER, false), RESULT_OK);
    log->digested.clear();
    newestFrame(0);
    ASSERT_EQ(builder->process(*cache), RESULT_OK);
    // The builder last digested stamp 5, so a newest frame with stamp 0 counts as new and is
    // digested once.
    EXPECT_EQ(log->digested, std::vector<uint64_t>{0});
    ASSERT_EQ(builder->process(*cache), RESULT_OK);
    EXPECT_EQ(log->digested.size(), 1u);
}

TEST_F(DescriptorBuilderTest, AFailingDigestIsRetriedWithTheSameFrame)
{
    Candidate2D a;
    ASSERT_EQ(builder->computeDescriptor2D(frames, stamped(1), DESCRIPTOR_TBRIEF, a, VC_MASTER, false), RESULT_OK);
    log->digested.clear();
    log->processResult = RESULT_NO_IMAGE;
    newestFrame(100);
    // The failure is returned, and the frame is not marked as digested.
    EXPECT_EQ(builder->process(*cache), RESULT_NO_IMAGE);
    log->processResult = RESULT_OK;
    EXPECT_EQ(builder->process(*cache), RESULT_OK);
    // The next call digests frame 100 again; once that succeeds, a third call adds nothing.
    EXPECT_EQ(log->digested, (std::vector<uint64_t>{100, 100}));
    EXPECT_EQ(builder->process(*cache), RESULT_OK);
    EXPECT_EQ(log->digested.size(), 2u);
}

TEST_F(DescriptorBuilderTest, ProcessTakesTheHandlersZone)
{
    data_abstraction::ParameterSet keep;
    keep.set("a", 1);
    ASSERT_EQ(builder->init(keep), RESULT_OK);
    // An empty parameter set does not clear keys set before.
    ASSERT_EQ(builder->init(data_abstraction::ParameterSet()), RESULT_OK);
    EXPECT_TRUE(builder->getParams().isDefined("a"));

    PhysicalROI zone;
    zone.box3D = box(-1, 1, -2, 2, 300, 400);
    ASSERT_EQ(builder->reset(zone), RESULT_OK);
    newestFrame(10);
    ASSERT_EQ(builder->process(*cache), RESULT_OK);
    // The handler of a new cache holds the default zone.
    EXPECT_TRUE(builder->getRoi() == cache->m_physicalRoiHandler->getRoi());
}

TEST_F(DescriptorBuilderTest, ResetDropsEveryBuilder)
{
    for (int camera = 0; camera < 2; ++camera) {
        for (int type = 0; type < 2; ++type) {
            Candidate2D c;
            ASSERT_EQ(builder->computeDescriptor2D(frames, stamped(1), type, c,
                                                   static_cast<data_abstraction::VC_CAMERA>(camera), false),
                      RESULT_OK);
        }
    }
    newestFrame(50);
    ASSERT_EQ(builder->process(*cache), RESULT_OK);
    // Two cameras times two types make four builders; each digests stamp 1 when created and stamp
    // 50 when process runs.
    EXPECT_EQ(log->digested.size(), 8u);  // four on creation, four by process

    PhysicalROI zone;
    zone.box3D = box(-5, 5, -5, 5, 310, 410);
    ASSERT_EQ(builder->reset(zone), RESULT_OK);
    for (int camera = 0; camera < 2; ++camera) {
        for (int type = 0; type < 2; ++type) {
            EXPECT_FALSE(builder->getBuilder(camera, type));
        }
    }
    newestFrame(83);
    ASSERT_EQ(builder->process(*cache), RESULT_OK);
    // After reset no builder exists, so stamp 83 is digested by none.
    EXPECT_EQ(log->digested.size(), 8u);

    Candidate2D c;
    ASSERT_EQ(builder->computeDescriptor2D(frames, stamped(90), DESCRIPTOR_TBRIEF, c, VC_MASTER, false), RESULT_OK);
    // The new master TBRIEF builder is the fifth init: four before reset plus this one.
    EXPECT_EQ(log->inits, 5);
}

TEST_F(DescriptorBuilderTest, ZoneMovesRetargetOnlyZoneDependentBuilders)
{
    Candidate2D a;
    Candidate2D b;
    ASSERT_EQ(builder->computeDescriptor2D(frames, stamped(1), DESCRIPTOR_TBRIEF, a, VC_MASTER, false), RESULT_OK);
    ASSERT_EQ(builder->computeDescriptor2D(frames, stamped(1), DESCRIPTOR_OPTICAL_FLOW, b, VC_SLAVE, false),
              RESULT_OK);
    log->digested.clear();
    newestFrame(120);
    // With a TBRIEF and an optical-flow builder, one zone update is expected, and that builder
    // digests the newest frame, 120.
    ASSERT_EQ(builder->updateROI(*cache->m_remappedFrameBuffer, frames, *cache->m_physicalRoiHandler), RESULT_OK);
    EXPECT_EQ(log->zoneUpdates, 1);
    EXPECT_EQ(log->digested, std::vector<uint64_t>{120});
}

} // namespace
} // namespace halvern_sdk::test

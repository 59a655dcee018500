/*
 * Tests the ContextSupport factory and its empty member. Creation accepts only the exact
 * upper-case type strings, and each member reports a name that differs from its type string. The
 * empty member's process overwrites the cache's feedback context candidate with unset coordinates.
 * Its reset and visualize succeed, and getModules reports only the module itself.
 */
#include "zarun/tracking/ContextSupport.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"

namespace halvern_sdk::test {
namespace {

using zarun::ContextSupport;

TEST(ContextSupport, FactoryBuildsEachMemberByItsExactTypeString)
{
    CapturingSink sink;
    auto cache = makeCache();
    auto empty = ContextSupport::create("EMPTY_CONTEXT_SUPPORT", zarun::TRACKING, *cache);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->getName(), "EmptyContextSupport");
    auto keypoints = ContextSupport::create("KEYPOINT_BASED_CONTEXT_SUPPORT", zarun::TRACKING, *cache);
    ASSERT_NE(keypoints, nullptr);
    EXPECT_EQ(keypoints->getName(), "KeypointBasedContextSupport");
    // Lower-case forms of valid types and the empty string all produce null.
    for (const char* other : {"keypoint_based_context_support", "empty_context_support", ""}) {
        EXPECT_EQ(ContextSupport::create(other, zarun::TRACKING, *cache), nullptr) << other;
    }
}

TEST(ContextSupport, EmptyMemberPublishesAnUnsetContextCandidate)
{
    CapturingSink sink;
    auto cache = makeCache();
    auto module = ContextSupport::create("EMPTY_CONTEXT_SUPPORT", zarun::TRACKING, *cache);
    data_abstraction::ParameterSet params;
    ASSERT_EQ(module->init(params), RESULT_OK);
    // A fully set candidate is planted first, so the checks below show that process replaced it.
    cache->m_feedbackCand->setContextCandidate(data_abstraction::Candidate3D(1, 2, 3, 4, 5, 6, 0.5f, 0.0f));
    OwnedFrame frame(makeRawFrame(48, 64, 10));
    ASSERT_EQ(module->process(frame.frame), RESULT_OK);
    data_abstraction::Candidate3D context;
    cache->m_feedbackCand->getContextCandidate(context);
    EXPECT_EQ(context.x, data_abstraction::UNSET_COORDINATE);
    EXPECT_EQ(context.z, data_abstraction::UNSET_COORDINATE);
    EXPECT_EQ(module->reset(data_abstraction::PhysicalROI()), RESULT_OK);
    data_abstraction::ParameterSet ir;
    EXPECT_EQ(module->visualize(frame.frame, ir), RESULT_OK);
    std::vector<zarun::BaseModule*> modules;
    EXPECT_EQ(module->getModules(modules), RESULT_OK);
    // The list holds the module itself and nothing else.
    EXPECT_EQ(modules, std::vector<zarun::BaseModule*>{module.get()});
}

} // namespace
} // namespace halvern_sdk::test

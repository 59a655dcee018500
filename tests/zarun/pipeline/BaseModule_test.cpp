/*
 * Tests the behaviour BaseModule gives a subclass for free, using MinimalModule, which overrides
 * only the export and reset hooks and records each reset it receives. The tests check three
 * things. The constructor's name, state and cache come back unchanged. init accepts any parameter
 * set, and visualize answers not-implemented without filling its output or raising a report.
 * getModules appends the module to the caller's list, and reset passes its region to resetImpl and
 * returns resetImpl's result as is.
 */
#include <gtest/gtest.h>

#include <vector>

#include "data_abstraction/ParameterSet.h"
#include "tests/support/TestSink.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/shared_modules/ZarunCache.h"

using namespace halvern_sdk;
using data_abstraction::PhysicalROI;
using zarun::BaseModule;

namespace {

// One cache per process, built with all eight collaborators null; the defaults test compares the
// module's cache address with this one, so every call must return the same object.
zarun::ZarunCache& emptyCache()
{
    static zarun::ZarunCache cache(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
    return cache;
}

// Overrides only what the contract leaves abstract.
class MinimalModule : public BaseModule {
public:
    // resetResult is what resetImpl will return, so one test can loop over result codes and check
    // that reset passes each through.
    explicit MinimalModule(RESULT resetResult = RESULT_OK)
        : BaseModule("MinimalModule", zarun::TRACKING, emptyCache()), m_resetResult(resetResult)
    {
    }
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter&) const override
    {
        return RESULT_OK;
    }
    RESULT resetImpl(const PhysicalROI& roi) override
    {
        // The counter and the copy let the reset test check that one reset call reaches resetImpl
        // once, with the region it was given.
        ++resets;
        lastRoi = roi;
        return m_resetResult;
    }

    int resets = 0;
    PhysicalROI lastRoi;

private:
    RESULT m_resetResult;
};

TEST(BaseModule, DefaultsOfAModuleThatOverridesOnlyTheAbstractOperations)
{
    test::CapturingSink sink;
    MinimalModule module;
    EXPECT_EQ(module.getName(), "MinimalModule");
    EXPECT_EQ(module.getState(), zarun::TRACKING);
    EXPECT_EQ(&module.getCache(), &emptyCache());

    data_abstraction::ParameterSet empty;
    data_abstraction::ParameterSet some;
    some.set("anything", 3.5);
    EXPECT_EQ(module.init(empty), RESULT_OK);
    EXPECT_EQ(module.init(some), RESULT_OK);

    data_abstraction::ZarunFrame frame;
    data_abstraction::ParameterSet intermediate;
    EXPECT_EQ(module.visualize(frame, intermediate), RESULT_NOT_IMPLEMENTED);
    EXPECT_TRUE(intermediate.empty());
    EXPECT_EQ(sink.count(), 0u);
}

TEST(BaseModule, GetModulesAppendsTheModuleEachTime)
{
    MinimalModule module;
    MinimalModule other;
    // The list starts with another module so the test shows getModules appends rather than
    // replaces; two calls give two entries for the same module.
    std::vector<BaseModule*> modules{&other};
    ASSERT_EQ(module.getModules(modules), RESULT_OK);
    ASSERT_EQ(module.getModules(modules), RESULT_OK);
    EXPECT_EQ(modules, (std::vector<BaseModule*>{&other, &module, &module}));
}

TEST(BaseModule, ResetHandsTheVolumeToResetImplAndReturnsItsResultUnchanged)
{
    for (const RESULT expected : {RESULT_OK, RESULT_NOTHING_ASSOCIATED, RESULT_FRAME_SKIPPED,
                                  RESULT_BAD_PARAMETER, RESULT_NOT_IMPLEMENTED}) {
        MinimalModule module(expected);
        PhysicalROI roi;
        // Ranges are set away from their defaults so the equality check can tell the region that
        // was passed from a default-built one.
        roi.box3D.zRange = {250.0f, 450.0f};
        roi.box2D[1].colRange = {12, 300};
        EXPECT_EQ(module.reset(roi), expected);
        EXPECT_EQ(module.resets, 1);
        EXPECT_TRUE(module.lastRoi == roi);
    }
}

} // namespace

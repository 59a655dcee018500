/*
 * Checks the PredictionValidation factory and its empty member. The factory maps two exact type
 * strings to named validators on a shared cache and returns null for anything else. The empty
 * validator needs prediction_frequency, never marks a frame valid, and counts frames modulo that
 * frequency.
 */
#include "zarun/prediction/PredictionValidation.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"

namespace halvern_sdk::test {
namespace {

using zarun::PredictionValidation;

TEST(PredictionValidation, FactoryComparesTypeStringsExactly)
{
    CapturingSink sink;
    auto cache = makeCache();
    auto empty = PredictionValidation::create("EMPTY_PREDICTION_VALIDATION", zarun::TRACKING, *cache);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->getName(), "EmptyPredictor");
    EXPECT_EQ(empty->getState(), zarun::TRACKING);
    auto predicting = PredictionValidation::create("CONST_ACCELERATION_PREDICTION_OF_VALIDATION", zarun::TRACKING, *cache);
    ASSERT_NE(predicting, nullptr);
    EXPECT_EQ(predicting->getName(), "ConstAccelerationPredictionOFValidation");
    // A trailing space or an empty string gives null, so the strings are not trimmed.
    for (const char* other : {"CONST_ACCELERATION_PREDICTION_OF_VALIDATION ", "EMPTY_PREDICTION_VALIDATION ", ""}) {
        EXPECT_EQ(PredictionValidation::create(other, zarun::TRACKING, *cache), nullptr) << other;
    }
    // Refused type strings log nothing.
    EXPECT_EQ(sink.count(), 0u);
}

TEST(PredictionValidation, EmptyMemberRequiresItsFrequencyAndNeverPredicts)
{
    CapturingSink sink;
    auto cache = makeCache();
    auto validator = PredictionValidation::create("EMPTY_PREDICTION_VALIDATION", zarun::TRACKING, *cache);
    data_abstraction::ParameterSet none;
    // Without prediction_frequency, init fails and reports the missing key at level 2.
    EXPECT_EQ(validator->init(none), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter prediction_frequency not found!", 2));

    data_abstraction::ParameterSet params;
    params.set("prediction_frequency", 3);
    ASSERT_EQ(validator->init(params), RESULT_OK);
    OwnedFrame frame(makeRawFrame(48, 64, 10));
    data_abstraction::ICandidates3D* out = nullptr;
    std::vector<int> counters;
    for (int i = 0; i < 6; ++i) {
        bool valid = true;
        ASSERT_EQ(validator->process(frame.frame, valid, &out, nullptr), RESULT_OK);
        // valid starts true, and process clears it on every frame.
        EXPECT_FALSE(valid);
        counters.push_back(validator->getFrameCounter());
    }
    // With a frequency of 3, the counter after frame n is n mod 3: 1, 2, 0 and then again.
    EXPECT_EQ(counters, (std::vector<int>{1, 2, 0, 1, 2, 0}));
    // The list is the module's own, the same every frame and empty.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out, validator->getOutput());
    EXPECT_EQ(out->size(), 0u);
    EXPECT_EQ(validator->reset(data_abstraction::PhysicalROI()), RESULT_OK);
    data_abstraction::ParameterSet ir;
    // Visualising with an empty parameter set still succeeds.
    EXPECT_EQ(validator->visualize(frame.frame, ir), RESULT_OK);
}

} // namespace
} // namespace halvern_sdk::test

// What every mask element shares: the factory builds its class, its keys are
// read in their order with the family's report, values that would fail at
// every frame are refused at init, and a frame without both camera buffers
// changes nothing. Also the chains of both cameras side by side.

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "platform/threading/ParallelInvoke.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "zarun/object_detection/segmentor/AdaptiveThreshPrevFGC.h"
#include "zarun/object_detection/segmentor/BackgroundSubtraction.h"
#include "zarun/object_detection/segmentor/ColorFGC.h"
#include "zarun/object_detection/segmentor/FGCBuilder.h"
#include "zarun/object_detection/segmentor/FastFGC.h"
#include "zarun/object_detection/segmentor/FeedbackFGC.h"
#include "zarun/object_detection/segmentor/GradientFGC.h"
#include "zarun/object_detection/segmentor/SpatialDiffFGC.h"
#include "zarun/object_detection/segmentor/TemporalFGC.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ParameterSet;
using namespace zarun;

// One row of the table: the factory's type string, the class the factory must return for it, and
// the keys whose loss or mistyping must make init fail.
struct ElementType {
    std::string type;
    const std::type_info& cls;
    std::vector<std::string> keys; // in the order the element reads them
};

// The twelve element types, built once as a function-local static so that every test walks the
// same list. ChainOfTwelve also takes this order as its chain order, so additional_module_1 is
// Magnitude and additional_module_12 is BackgroundSubtraction.
const std::vector<ElementType>& elementTypes()
{
    static const std::vector<ElementType> types{
        {"Magnitude", typeid(MagnitudeFGC), {"magnitude_kernel", "binary_thresh"}},
        {"AdaptiveThreshold", typeid(AdaptiveThreshFGC), {"adaptive_kernel", "magnitude_kernel", "binary_thresh"}},
        {"FASTFGC", typeid(FastFGC), {"binary_thresh"}},
        {"SpatialDifference", typeid(SpatialDiffFGC), {"min_diff", "magnitude_kernel"}},
        {"AdaptiveThresholdPrevious", typeid(AdaptiveThreshPrevFGC), {"adaptive_kernel", "binary_thresh"}},
        {"TemporalMultiFramesConditional",
         typeid(TemporalMultiFramesConditionalFGC),
         {"max_past_frames", "min_ratio", "min_diff", "max_foreground_ratio", "max_past_time_ms"}},
        {"NoOverExposed", typeid(NoOverExposedFGC), {"overexposed_thresh", "num_dilations"}},
        {"SkinColor", typeid(SkinColorFGC), {"dilation_kernel_size", "color_model_type", "color_model_filename"}},
        {"FeedbackMask",
         typeid(PrevCandsMaskFGC),
         {"prev_cand_mask_contour_thickness", "feedback_type", "max_feedback_num"}},
        {"TemporalMultiKeepLatest",
         typeid(TemporalMultiKeepLatestFGC),
         {"max_past_frames", "min_ratio", "min_diff", "max_foreground_ratio", "max_past_time_ms"}},
        {"PredictedCandidatePositionMask", typeid(ValidRegionMask), {"mask_thickness"}},
        {"BackgroundSubtraction",
         typeid(BackgroundSubtraction),
         {"history_length", "var_thresh", "learning_rate", "subsampling_rate"}},
    };
    return types;
}

// The fixture settings of `type`, without `omit` when it names a key, plus "color_space" as "111",
// the selection every test in this file passes beside the fixture's keys.
ParameterSet settings(const std::string& type, const std::string& omit = "")
{
    ParameterSet p = fixtures::maskElementSettings(type, omit);
    p.set("color_space", std::string("111"));
    return p;
}

// The element is initialised once with the full set, then again on the same instance for each key:
// without that key, and then with that key holding a value of the other kind. Both must return
// RESULT_BAD_PARAMETER.
TEST(MaskElements, EachTypeBuildsItsClassAndReadsItsKeysInOrder)
{
    RectifiedCache rc;
    for (const ElementType& t : elementTypes()) {
        SCOPED_TRACE(t.type);
        CapturingSink sink;
        auto element = ForegroundContour::create(t.type, data_abstraction::VC_MASTER, *rc.cache);
        ASSERT_TRUE(element);
        EXPECT_EQ(typeid(*element), t.cls);
        ParameterSet full = settings(t.type);
        EXPECT_EQ(element->init(full), RESULT_OK);
        for (const std::string& key : t.keys) {
            SCOPED_TRACE(key);
            ParameterSet partial = settings(t.type, key);
            // Clearing before each init means a count of 1 comes from this key's missing value
            // alone, not from the keys before it.
            sink.clear();
            EXPECT_EQ(element->init(partial), RESULT_BAD_PARAMETER);
            EXPECT_TRUE(sink.has("Parameter " + key + " not found!", 2));
            EXPECT_EQ(sink.count(), 1u);

            ParameterSet mistyped = settings(t.type);
            // Swaps the kind of the value: a string key gets the int 3 and any other key gets the
            // string "3". For example, "color_model_filename" becomes 3 and "binary_thresh"
            // becomes "3".
            if (mistyped[key].holds<std::string>()) {
                mistyped.set(key, 3);
            } else {
                mistyped.set(key, std::string("3"));
            }
            EXPECT_EQ(element->init(mistyped), RESULT_BAD_PARAMETER);
        }
    }
}

// Each case sets one key of otherwise valid fixture settings. Accepted values must init with
// RESULT_OK and no report; refused ones must give RESULT_BAD_PARAMETER and at least one report.
// For example, a Magnitude kernel of 1 passes while 4, 0 and -3 fail, and a SkinColor dilation of
// 99 passes while 100 fails.
TEST(MaskElements, ValuesThatWouldFailEveryFrameAreRefusedAtInit)
{
    RectifiedCache rc;
    struct Case {
        std::string type;
        std::string key;
        std::function<void(ParameterSet&, const std::string&)> put;
        bool accepted;
    };
    // Builders of setters that store v with its exact C++ type, so that int, float and unsigned
    // cases reach the ParameterSet as those kinds.
    const auto i = [](int v) { return [v](ParameterSet& p, const std::string& k) { p.set(k, v); }; };
    const auto f = [](float v) { return [v](ParameterSet& p, const std::string& k) { p.set(k, v); }; };
    const auto u = [](unsigned v) { return [v](ParameterSet& p, const std::string& k) { p.set(k, v); }; };
    const std::vector<Case> cases{
        {"Magnitude", "magnitude_kernel", i(1), true},
        {"Magnitude", "magnitude_kernel", i(4), false},
        {"Magnitude", "magnitude_kernel", i(0), false},
        {"Magnitude", "magnitude_kernel", i(-3), false},
        {"AdaptiveThreshold", "adaptive_kernel", i(3), true},
        {"AdaptiveThreshold", "adaptive_kernel", i(1), false},
        {"AdaptiveThreshold", "adaptive_kernel", i(8), false},
        {"AdaptiveThreshold", "magnitude_kernel", i(1), true},
        {"AdaptiveThreshold", "magnitude_kernel", i(0), true},
        {"AdaptiveThreshold", "magnitude_kernel", i(4), false},
        {"AdaptiveThresholdPrevious", "adaptive_kernel", i(2), false},
        {"AdaptiveThresholdPrevious", "adaptive_kernel", i(1), false},
        {"SpatialDifference", "magnitude_kernel", i(0), false},
        {"SpatialDifference", "magnitude_kernel", i(1), true},
        {"TemporalMultiFramesConditional", "max_past_frames", i(-1), false},
        {"TemporalMultiFramesConditional", "max_past_frames", i(0), true},
        {"TemporalMultiKeepLatest", "max_past_frames", i(-1), false},
        {"BackgroundSubtraction", "subsampling_rate", f(0.0f), false},
        {"BackgroundSubtraction", "subsampling_rate", f(-0.5f), false},
        {"BackgroundSubtraction", "subsampling_rate", f(0.25f), true},
        {"SkinColor", "dilation_kernel_size", u(99), true},
        {"SkinColor", "dilation_kernel_size", u(100), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.key);
        // A fresh sink and element for each case, so that the report count belongs to this case
        // alone.
        CapturingSink sink;
        auto element = ForegroundContour::create(c.type, data_abstraction::VC_MASTER, *rc.cache);
        ParameterSet p = settings(c.type);
        c.put(p, c.key);
        EXPECT_EQ(element->init(p), c.accepted ? RESULT_OK : RESULT_BAD_PARAMETER);
        // Ties logging to the verdict: an accepted value must log nothing, and a refused one must
        // log something.
        EXPECT_EQ(sink.count() > 0, !c.accepted);
    }
}

// For each element and each camera index, one buffer of a copy of the rig's frame is dropped.
// process must then return RESULT_FAILURE and leave the running mask, the three planes and the
// intermediates exactly as they were.
TEST(MaskElements, AFrameWithoutACameraBufferChangesNothing)
{
    for (const ElementType& t : elementTypes()) {
        for (int missing : {0, 1}) {
            SCOPED_TRACE(t.type + " without camera " + std::to_string(missing));
            CapturingSink sink;
            ElementRig rig(t.type);
            // The copy keeps rig.owned.frame whole, so the planes come from the full frame and
            // only the copy lacks a buffer.
            data_abstraction::ZarunFrame frame = rig.owned.frame;
            frame.image[missing] = nullptr;
            std::vector<cv::Mat> planes = planesOf(rig.owned.frame, 0);
            const std::vector<cv::Mat> before{planes[0].clone(), planes[1].clone(), planes[2].clone()};
            // A mask that is neither empty nor full (a filled 100 x 80 rectangle at (40, 30)), so
            // that clearing it or filling it would both show up.
            cv::Mat mask(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(0));
            cv::rectangle(mask, cv::Rect(40, 30, 100, 80), cv::Scalar(255), cv::FILLED);
            const cv::Mat expected = mask.clone();
            EXPECT_EQ(rig.element->process(frame, planes, mask, rig.feedback, rig.intermediates), RESULT_FAILURE);
            // An infinity norm of zero means that not a single pixel differs.
            EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(cv::norm(planes[k], before[k], cv::NORM_INF), 0.0);
            EXPECT_TRUE(rig.intermediates.empty());
        }
    }
}

// A chain of all twelve for one camera, fed the same frames.
struct ChainOfTwelve {
    // Held by reference: both chains of one pair are given the same cache.
    RectifiedCache& rc;
    std::unique_ptr<Segmentor> builder;
    ParameterSet intermediates;

    // Builds a STACKED_FGC segmentor for `camera` whose chain holds every element type, in table
    // order, with the fixture settings. chainParams numbers the entries additional_module_1 to
    // additional_module_12.
    ChainOfTwelve(RectifiedCache& cache, data_abstraction::VC_CAMERA camera) : rc(cache)
    {
        std::vector<std::pair<std::string, ParameterSet>> elements;
        for (const ElementType& t : elementTypes()) {
            ParameterSet p = fixtures::maskElementSettings(t.type);
            // Chained after the others, a narrow element would leave nothing
            // to compare: keep every element's own effect visible.
            if (t.type == "FASTFGC") p.set("binary_thresh", 255);
            elements.emplace_back(t.type, p);
        }
        builder = Segmentor::create("STACKED_FGC", TRACKING, camera, *rc.cache);
        ParameterSet chain = chainParams(elements);
        EXPECT_EQ(builder->init(chain), RESULT_OK);
    }
    // The element masks of the frame, in chain order.
    std::vector<cv::Mat> run(const data_abstraction::ZarunFrame& frame)
    {
        data_abstraction::ICandidates2D* out = nullptr;
        // The candidates put in `out` are not examined; only each element's mask is.
        EXPECT_EQ(builder->process(frame, &out, &intermediates, true), RESULT_OK);
        std::vector<cv::Mat> masks;
        // The cast to FGCBuilder reaches elements() on the object STACKED_FGC created. clone gives
        // each returned mask its own pixels, so a later run cannot change masks already returned.
        for (const auto& element : static_cast<FGCBuilder&>(*builder).elements()) {
            masks.push_back(element->getNamedMask().second.clone());
        }
        return masks;
    }
};

// Two caches load the same colour model, and each gets a master chain and a slave chain. Four
// frames, at stamps 1000, 1040, 1080 and 1120, run one camera after the other on the first cache
// and both at once on the second. Every element mask must match exactly, and nothing may be
// logged.
TEST(MaskElements, BothCamerasChainsSideBySideEqualASerialRun)
{
    CapturingSink sink;
    TempDir models;
    // The model file is written once to a temporary directory, then loaded into both caches before
    // any chain is built.
    ASSERT_EQ(fixtures::writeBackProjectColorModel(models.path() / "cm.xml"), RESULT_OK);
    RectifiedCache serialCache;
    RectifiedCache parallelCache;
    for (RectifiedCache* rc : {&serialCache, &parallelCache}) {
        ASSERT_EQ(rc->cache->m_colorModel->loadColorModel((models.path() / "cm.xml").string()), RESULT_OK);
    }
    // Both cameras' chains of a pair share one cache, so the parallel run exercises whatever state
    // the two chains reach through it.
    ChainOfTwelve serial[2]{{serialCache, data_abstraction::VC_MASTER}, {serialCache, data_abstraction::VC_SLAVE}};
    ChainOfTwelve side[2]{{parallelCache, data_abstraction::VC_MASTER}, {parallelCache, data_abstraction::VC_SLAVE}};
    for (int f = 0; f < 4; ++f) {
        OwnedFrame owned(makeRawFrame(kWorkRows, kWorkCols, 1000 + 40 * f, f));
        std::vector<cv::Mat> expected[2]{serial[0].run(owned.frame), serial[1].run(owned.frame)};
        std::vector<cv::Mat> got[2];
        // Each lambda runs one camera's chain and writes only its own slot of got, so the two
        // threads never write the same vector.
        platform::parallelInvoke([&] { got[0] = side[0].run(owned.frame); }, [&] { got[1] = side[1].run(owned.frame); });
        for (int camera = 0; camera < 2; ++camera) {
            // ASSERT stops the test before the loop below would index past the end of the shorter
            // vector.
            ASSERT_EQ(got[camera].size(), expected[camera].size());
            for (size_t e = 0; e < got[camera].size(); ++e) {
                EXPECT_EQ(cv::norm(got[camera][e], expected[camera][e], cv::NORM_INF), 0.0)
                    << "frame " << f << " camera " << camera << " element " << e;
            }
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::test

/*
 * Tests the SparseStereo base class and its factory, which wrap a stereo kind. init reads and
 * checks the shared parameters and derives a disparity band from the configured depth range.
 * process filters the 2D candidates, prepares the 3D output slot and hands both to the kind's
 * processImpl. ProbeStereo is a kind that only records what the wrapper passes it, so the
 * wrapper's filtering and slot handling can be checked on their own. FamilyTest builds a rectified
 * cache and the full ordered key list for each test, and each test removes, appends or changes
 * keys before calling init.
 */
#include "zarun/stereo/SparseStereo.h"

#include <fstream>

#include <gtest/gtest.h>

#include "data_abstraction/InterRltWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/stereo/sparse_stereo/SparseStereoTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates2D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::ZarunFrame;
using zarun::SparseStereo;

// A kind that records what the wrapper hands it.
class ProbeStereo : public SparseStereo {
public:
    // Named Probe; its init and process go through the base-class wrapper, which then calls the
    // overrides below.
    explicit ProbeStereo(const zarun::ZarunCache& cache) : SparseStereo("Probe", zarun::TRACKING, cache) {}
    // Template class of every candidate the wrapper passed on, master list first, then slave.
    std::vector<data_abstraction::TEMPLATE_CLASS> seen;
    // The output list the wrapper gave the kind, compared with the caller's slot afterwards.
    ICandidates3D* handed = nullptr;

protected:
    RESULT initImpl(ParameterSet&) override { return RESULT_OK; }
    RESULT processImpl(const ZarunFrame&, ICandidates2D& master, ICandidates2D& slave, ICandidates3D** output,
                       ParameterSet*) override
    {
        for (ICandidates2D* list : {&master, &slave}) {
            // createIterator hands back an iterator the caller owns; unique_ptr deletes it after
            // each list.
            std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(list->createIterator());
            for (Candidate2D* c = it->first(); !it->isDone(); c = it->next()) seen.push_back(c->templateClass);
        }
        handed = *output;
        return RESULT_OK;
    }
};

struct FamilyTest : ::testing::Test {
    CapturingSink sink;
    RectifiedCache rc;
    // Read from the cache's handler and passed to sparseStereoKeys, so the keys carry the
    // calibration the cache itself uses.
    data_abstraction::GEOMETRICAL_CALIB_DATA calib = rc.cache->m_physicalRoiHandler->getCalibData();
    // Ordered as the kind reads them; the tests below index into it by position.
    std::vector<KeyValue> keys = sparseStereoKeys(calib);
};

TEST_F(FamilyTest, TheFactoryMatchesItsTableExactly)
{
    const auto& entries = SparseStereo::factory().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].type, "CORRELATION_BASED_SPARSE_STEREO");
    EXPECT_EQ(entries[1].type, "TEMPLATE_BASED_SPARSE_STEREO");
    const std::pair<const char*, const char*> names[2] = {
        {"CORRELATION_BASED_SPARSE_STEREO", "CorrelationBasedSparseStereo"},
        {"TEMPLATE_BASED_SPARSE_STEREO", "TemplateBasedSparseStereo"}};
    for (const auto& [type, name] : names) {
        auto stereo = SparseStereo::create(type, zarun::TRACKING, *rc.cache);
        // A kind not part of this build gives null.
        if (SparseStereo::factory().entries()[static_cast<size_t>(SparseStereo::factory().indexOf(type))].make) {
            ASSERT_NE(stereo, nullptr) << type;
            EXPECT_EQ(stereo->getName(), name);
        } else {
            EXPECT_EQ(stereo, nullptr) << type;
        }
    }
    // The template-based kind must be available here whatever the loop above allowed.
    EXPECT_NE(SparseStereo::create("TEMPLATE_BASED_SPARSE_STEREO", zarun::TRACKING, *rc.cache), nullptr);
    // Type lookup is exact: lower case, a trailing space and the empty string all give null.
    for (const char* type : {"template_based_sparse_stereo", "TEMPLATE_BASED_SPARSE_STEREO ", ""}) {
        EXPECT_EQ(SparseStereo::create(type, zarun::TRACKING, *rc.cache), nullptr) << type;
    }
}

TEST_F(FamilyTest, AMissingKeyIsNamedInTheOrderOfTheKeys)
{
    // The family's keys are read in order: with every key from k on missing,
    // key k is the one reported.
    for (size_t k = 0; k < 17; ++k) {
        sink.clear();
        // Only the first k keys are given, so keys[k] is the first one absent.
        ParameterSet params = toParameterSet({keys.begin(), keys.begin() + static_cast<long>(k)});
        auto stereo = SparseStereo::create("TEMPLATE_BASED_SPARSE_STEREO", zarun::TRACKING, *rc.cache);
        EXPECT_EQ(stereo->init(params), RESULT_BAD_PARAMETER) << keys[k].key;
        EXPECT_TRUE(sink.has("Parameter " + keys[k].key + " not found!")) << keys[k].key;
    }
    // The kind tests the presence of all its keys before reading any: a
    // mistyped early key is not read while a later one is missing.
    for (size_t k = 17; k < keys.size(); ++k) {
        sink.clear();
        // For k from 17 on, every key but key k is kept, and templates_to_use is appended as the
        // int 5, a wrong type; the append is skipped when k is 17.
        std::vector<KeyValue> without = keys;
        without.erase(without.begin() + static_cast<long>(k));
        if (k != 17) without.push_back(keyValue("templates_to_use", 5));
        ParameterSet params = toParameterSet(without);
        auto stereo = SparseStereo::create("TEMPLATE_BASED_SPARSE_STEREO", zarun::TRACKING, *rc.cache);
        EXPECT_EQ(stereo->init(params), RESULT_BAD_PARAMETER) << keys[k].key;
        EXPECT_TRUE(sink.has("Parameter " + keys[k].key + " not found!")) << keys[k].key;
        // Had init read the mistyped key before checking presence, it would have reported a type
        // error instead of the missing key.
        EXPECT_FALSE(sink.contains("wrong type")) << keys[k].key;
    }
    ParameterSet all = toParameterSet(keys);
    auto stereo = SparseStereo::create("TEMPLATE_BASED_SPARSE_STEREO", zarun::TRACKING, *rc.cache);
    EXPECT_EQ(stereo->init(all), RESULT_OK);
}

TEST_F(FamilyTest, ValuesOutOfRangeAreRefused)
{
    data_abstraction::GEOMETRICAL_CALIB_DATA noProjection = calib;
    // An empty master projection matrix in the calibration data makes init fail without any
    // report.
    noProjection.P_master = cv::Mat();
    struct Case {
        const char* name;
        KeyValue change;
        RESULT result;
        const char* message; // null: no report at all
    };
    const std::vector<Case> cases{
        {"weight 1.0", keyValue("gradient_image_contribute", 1.0f), RESULT_OK, nullptr},
        {"weight 0.0", keyValue("gradient_image_contribute", 0.0f), RESULT_OK, nullptr},
        {"weight 1.01", keyValue("gradient_image_contribute", 1.01f), RESULT_FAILURE,
         "gradient_image_contribute should be between 0 and 1"},
        {"weight -0.01", keyValue("gradient_image_contribute", -0.01f), RESULT_FAILURE,
         "gradient_image_contribute should be between 0 and 1"},
        {"negative metric", keyValue("metric", -1), RESULT_FAILURE, nullptr},
        {"metric 6", keyValue("metric", 6), RESULT_FAILURE, nullptr},
        {"metric 5", keyValue("metric", 5), RESULT_OK, nullptr},
        {"no P_master", keyValue("calibration_data", noProjection), RESULT_FAILURE, nullptr},
        {"templates other", keyValue("templates_to_use", std::string("some")), RESULT_BAD_PARAMETER,
         "Input parameter out of scope"},
        {"templates all", keyValue("templates_to_use", std::string("all")), RESULT_OK, nullptr},
        {"contribute 1.01", keyValue("template_matching_contribute", 1.01f), RESULT_BAD_PARAMETER,
         "Input parameter out of scope"},
        {"contribute -0.5", keyValue("template_matching_contribute", -0.5f), RESULT_BAD_PARAMETER,
         "Input parameter out of scope"},
    };
    // Each case appends one changed key after the full set. Both 0 and 1 pass for
    // gradient_image_contribute while 1.01 and -0.01 fail; metric takes 5 but refuses -1 and 6;
    // templates_to_use takes only all. A bad metric and a missing projection fail silently, while
    // the other refusals log a level-2 report.
    for (const Case& c : cases) {
        sink.clear();
        std::vector<KeyValue> changed = keys;
        changed.push_back(c.change);
        ParameterSet params = toParameterSet(changed);
        auto stereo = SparseStereo::create("TEMPLATE_BASED_SPARSE_STEREO", zarun::TRACKING, *rc.cache);
        EXPECT_EQ(stereo->init(params), c.result) << c.name;
        if (c.message) {
            EXPECT_TRUE(sink.has(c.message, 2)) << c.name;
        } else {
            // A null message covers success and silent refusal alike: nothing may be logged.
            EXPECT_EQ(sink.count(), 0u) << c.name;
        }
    }
}

TEST_F(FamilyTest, TheDisparityBoundsWidenTheDepthBandByOneStep)
{
    std::vector<KeyValue> changed = keys;
    changed.push_back(keyValue("disparity_resolution", 2.0f));
    ParameterSet params = toParameterSet(changed);
    auto stereo = SparseStereo::create("TEMPLATE_BASED_SPARSE_STEREO", zarun::TRACKING, *rc.cache);
    ASSERT_EQ(stereo->init(params), RESULT_OK);
    const auto& h = *rc.cache->m_physicalRoiHandler;
    // The far distance, 700 pushed one depth step farther, sets the low disparity; the near
    // distance, 250 pulled one step nearer, sets the high one. The band therefore reaches one step
    // beyond each configured distance, with the step size taken at resolution 2.0.
    EXPECT_FLOAT_EQ(stereo->getDispLow(), h.depth2Disparity(700.0f + h.depthResolution(700.0f, 2.0f)));
    EXPECT_FLOAT_EQ(stereo->getDispHigh(), h.depth2Disparity(250.0f - h.depthResolution(250.0f, 2.0f)));
    EXPECT_LT(stereo->getDispLow(), stereo->getDispHigh());
    // The distances themselves stay as configured.
    EXPECT_EQ(stereo->getMinBlobDistance(), 250.0f);
    EXPECT_EQ(stereo->getMaxBlobDistance(), 700.0f);
}

TEST_F(FamilyTest, TheWrapperHandsOnlyFingersToTheKindAndOwnsANullSlotsList)
{
    ProbeStereo probe(*rc.cache);
    ParameterSet params = toParameterSet(keys);
    ASSERT_EQ(probe.init(params), RESULT_OK);
    ListCandidates2D master, slave;
    Candidate2D finger, inverted, unset;
    finger.templateClass = data_abstraction::TEMPLATE_CLASS_FINGER;
    inverted.templateClass = data_abstraction::TEMPLATE_CLASS_FINGER_INVERTED;
    unset.templateClass = data_abstraction::TEMPLATE_CLASS_NOT_SET;
    // The master list holds one finger between an inverted and an unset candidate; the slave list
    // holds no finger.
    for (const Candidate2D& c : {inverted, finger, unset}) master.add(c);
    for (const Candidate2D& c : {unset, inverted}) slave.add(c);

    ICandidates3D* slot = nullptr;
    // With a null slot, the wrapper creates its own list, passes it to the kind and leaves it in
    // the slot.
    ASSERT_EQ(probe.process(ZarunFrame{}, master, slave, &slot, nullptr), RESULT_OK);
    // Only the finger reaches the kind; inverted and unset candidates are dropped from both lists.
    EXPECT_EQ(probe.seen, std::vector<data_abstraction::TEMPLATE_CLASS>{data_abstraction::TEMPLATE_CLASS_FINGER});
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(probe.handed, slot);
    EXPECT_EQ(probe.getLastOutput(), slot);

    // A given list is cleared and becomes the last output.
    ListCandidates3D given;
    given.add(data_abstraction::Candidate3D(1, 2, 3, 4, 5, 6, 7, 8));
    ICandidates3D* givenSlot = &given;
    probe.seen.clear();
    // The slave list is passed as both sides; it has no finger, so the kind is handed nothing.
    ASSERT_EQ(probe.process(ZarunFrame{}, slave, slave, &givenSlot, nullptr), RESULT_OK);
    EXPECT_TRUE(probe.seen.empty());
    EXPECT_EQ(givenSlot, &given);
    // The candidate added before the call is gone: the wrapper emptied the list before the kind
    // ran, and the probe adds nothing.
    EXPECT_EQ(given.size(), 0u);
    EXPECT_EQ(probe.getLastOutput(), &given);
}

TEST_F(FamilyTest, AnExportBeforeAnyFrameWritesTheEmptyList)
{
    TempDir dir;
    data_abstraction::InterRltWriter writer;
    ASSERT_EQ(writer.init(dir.str(), "InterRlt.csv"), RESULT_OK);
    auto stereo = SparseStereo::create("TEMPLATE_BASED_SPARSE_STEREO", zarun::TRACKING, *rc.cache);
    EXPECT_EQ(stereo->exportIntermediateResults(writer), RESULT_OK); // nothing before init
    ParameterSet params = toParameterSet(keys);
    ASSERT_EQ(stereo->init(params), RESULT_OK);
    // After init, the empty output list is written as the prefix alone.
    EXPECT_EQ(stereo->exportIntermediateResults(writer), RESULT_OK);
    writer.close();
    std::ifstream in(writer.getPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // A single line, because the export before init wrote nothing.
    EXPECT_EQ(lines, std::vector<std::string>{"SST,"});
}

TEST_F(FamilyTest, AZoneWithoutDepthRangeLeavesTheBandAsItIs)
{
    ProbeStereo probe(*rc.cache);
    ParameterSet params = toParameterSet(keys);
    ASSERT_EQ(probe.init(params), RESULT_OK);
    const float low = probe.getDispLow(), high = probe.getDispHigh();
    // An empty zone has no depth range, so reset keeps the band that init derived.
    EXPECT_EQ(probe.reset(data_abstraction::PhysicalROI{}), RESULT_OK);
    EXPECT_EQ(probe.getDispLow(), low);
    EXPECT_EQ(probe.getDispHigh(), high);
    data_abstraction::PhysicalROI zone;
    zone.box3D.zRange = {300.0f, 500.0f};
    // A zone with depths 300 to 500 replaces the band: each end moves one depth step outward at
    // resolution 1.0 before it is converted to disparity.
    EXPECT_EQ(probe.reset(zone), RESULT_OK);
    const auto& h = *rc.cache->m_physicalRoiHandler;
    EXPECT_FLOAT_EQ(probe.getDispHigh(), h.depth2Disparity(300.0f - h.depthResolution(300.0f, 1.0f)));
    EXPECT_FLOAT_EQ(probe.getDispLow(), h.depth2Disparity(500.0f + h.depthResolution(500.0f, 1.0f)));
}

} // namespace
} // namespace halvern_sdk::test

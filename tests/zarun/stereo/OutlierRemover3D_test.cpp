/*
 * Tests the 3D outlier removers built by OutlierRemover3D's factory: the lookup by type name, the
 * pass-through EmptyRemover, the depth gate of KeepClosestMatchesOnlyRemover and the
 * intermediate-result export. Each remover is created against a cache from makeCache and
 * initialised with a ParameterSet. It is then fed candidate lists through process, which points a
 * caller-supplied slot at the result list. The helpers build candidates that differ only in depth
 * and read depths back in iteration order, so tests check both which candidates survive and in
 * what order. The slot's ownership is checked too: the remover swaps a foreign list for its own
 * and reuses that list across calls and re-inits.
 */
#include "zarun/stereo/OutlierRemover3D.h"

#include <fstream>

#include <gtest/gtest.h>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/InterRltWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "zarun/stereo/outlier_remover_3d/KeepClosestMatchesOnlyRemover.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::ZarunFrame;
using zarun::OutlierRemover3D;

// Returns the z of every candidate in iteration order. A null iterator gives an empty vector;
// otherwise the iterator from createIterator is deleted here after use.
std::vector<float> zs(const ICandidates3D& list)
{
    std::vector<float> out;
    if (auto* it = list.createIterator()) {
        for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) out.push_back(c->z);
        delete it;
    }
    return out;
}

ListCandidates3D atDepths(const std::vector<float>& depths)
{
    ListCandidates3D list;
    // Every candidate has x 1, y 2 and the same remaining fields, so depth alone tells them apart.
    for (float z : depths) list.add(Candidate3D(1.0f, 2.0f, z, 0, 0, 0, 0.5f, 0));
    return list;
}

TEST(OutlierRemover3D, TheFactoryMatchesItsTableExactlyAndInOrder)
{
    auto cache = makeCache();
    const std::vector<std::pair<std::string, std::string>> table{
        {"EMPTY_3D_REMOVER", "EmptyRemover"}, {"MEAN_SHIFT_3D", "MeanShift3D"}, {"KEEP_CLOSEST", "KeepClosestMatchesOnlyRemover"}};
    // The entry count is checked first, so a missing or extra type fails outright instead of
    // slipping past the loop.
    ASSERT_EQ(OutlierRemover3D::factory().entries().size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(OutlierRemover3D::factory().entries()[i].type, table[i].first);
        auto remover = OutlierRemover3D::create(table[i].first, zarun::TRACKING, *cache);
        ASSERT_NE(remover, nullptr);
        EXPECT_EQ(remover->getName(), table[i].second);
    }
    // Type lookup is exact: lower case, a trailing space, a prefix and the empty string all give
    // null.
    for (const char* type : {"keep_closest", "KEEP_CLOSEST ", "EMPTY", ""}) {
        EXPECT_EQ(OutlierRemover3D::create(type, zarun::TRACKING, *cache), nullptr) << type;
    }
}

TEST(OutlierRemover3D, EmptyRemoverKeepsTheInputInOrder)
{
    CapturingSink sink;
    auto cache = makeCache();
    auto remover = OutlierRemover3D::create("EMPTY_3D_REMOVER", zarun::TRACKING, *cache);
    ParameterSet params;
    ASSERT_EQ(remover->init(params), RESULT_OK);
    const ListCandidates3D input = atDepths({500, 300, 400});
    ListCandidates3D callers = atDepths({1});
    // The slot starts out pointing at a list the test owns.
    ICandidates3D* slot = &callers;
    ASSERT_EQ(remover->process(ZarunFrame{}, input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(zs(*slot), (std::vector<float>{500, 300, 400}));
    // The remover does not fill a foreign list; it points the slot at a list of its own instead.
    EXPECT_NE(slot, &callers);
    EXPECT_EQ(remover->getLastOutput(), slot);
    ICandidates3D* const own = slot;
    // Its own list in the slot: refilled, same list.
    ASSERT_EQ(remover->process(ZarunFrame{}, atDepths({7}), &slot, nullptr), RESULT_OK);
    EXPECT_EQ(slot, own);
    EXPECT_EQ(zs(*slot), (std::vector<float>{7}));
    // A second init and more frames: every list stays with its one owner.
    ASSERT_EQ(remover->init(params), RESULT_OK);
    ICandidates3D* fresh = nullptr;
    ASSERT_EQ(remover->process(ZarunFrame{}, atDepths({}), &fresh, nullptr), RESULT_OK);
    EXPECT_EQ(fresh, own);
    EXPECT_TRUE(zs(*fresh).empty());
}

TEST(OutlierRemover3D, KeepClosestGatesOnTheSmallestDepth)
{
    CapturingSink sink;
    auto cache = makeCache();
    // The smallest depth is 400, shared by two candidates. A candidate is kept when its depth is
    // at most maxDistance above that minimum, and the input order is kept.
    const ListCandidates3D input = atDepths({420, 400, 405, 400, 460});
    const struct {
        bool configured;
        int maxDistance;
        std::vector<float> kept;
    } cases[] = {
        {true, 0, {400, 400}},
        {true, 5, {400, 405, 400}},
        {true, 2147483647, {420, 400, 405, 400, 460}},
        {false, 0, {420, 400, 405, 400, 460}}, // the constructor's value
    };
    // With 5, the 405 survives because 405 - 400 = 5 equals the limit, while 420 and 460 go; with
    // 0, only the two at exactly 400 remain.
    for (const auto& c : cases) {
        // A fresh remover per case, so no configured distance leaks into the next case.
        zarun::KeepClosestMatchesOnlyRemover remover(zarun::TRACKING, *cache);
        if (c.configured) {
            ParameterSet params;
            params.set("max_z_dist_to_closest_cand", c.maxDistance);
            ASSERT_EQ(remover.init(params), RESULT_OK);
        }
        ICandidates3D* slot = nullptr;
        ASSERT_EQ(remover.process(ZarunFrame{}, input, &slot, nullptr), RESULT_OK);
        EXPECT_EQ(zs(*slot), c.kept) << c.maxDistance;
        // An empty input has no smallest depth and must still give an empty list with RESULT_OK.
        ASSERT_EQ(remover.process(ZarunFrame{}, atDepths({}), &slot, nullptr), RESULT_OK);
        EXPECT_TRUE(zs(*slot).empty());
    }
    zarun::KeepClosestMatchesOnlyRemover remover(zarun::TRACKING, *cache);
    ParameterSet none;
    // init treats the parameter as required: leaving it out fails with a level-2 report, even
    // though an uninitialised remover has a working constructor value.
    EXPECT_EQ(remover.init(none), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter max_z_dist_to_closest_cand not found!", 2));
}

TEST(OutlierRemover3D, TheExportWritesClassZeroPairsUnderOR3)
{
    CapturingSink sink;
    auto cache = makeCache();
    // The export needs a physical ROI handler on the cache, set to the whole frame.
    auto handler = std::make_shared<zarun::PhysicalROIHandler>();
    ASSERT_EQ(handler->init(handlerParams(makeTestCalibrations())), RESULT_OK);
    ASSERT_EQ(handler->update(data_abstraction::PhysicalROI{}, zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
    cache->m_physicalRoiHandler = handler;
    TempDir dir;
    data_abstraction::InterRltWriter writer;
    ASSERT_EQ(writer.init(dir.str(), "InterRlt.csv"), RESULT_OK);

    auto remover = OutlierRemover3D::create("EMPTY_3D_REMOVER", zarun::TRACKING, *cache);
    EXPECT_EQ(remover->exportIntermediateResults(writer), RESULT_OK); // nothing before init
    ParameterSet params;
    ASSERT_EQ(remover->init(params), RESULT_OK);
    EXPECT_EQ(remover->exportIntermediateResults(writer), RESULT_OK); // the empty list of init

    ListCandidates3D input;
    // Only a candidate with finger in both template classes is exported; mixed differs in its
    // second class and is left out of the file.
    Candidate3D both(0, 0, 400, 0, 0, 0, 1, 0);
    both.templateClass = {data_abstraction::TEMPLATE_CLASS_FINGER, data_abstraction::TEMPLATE_CLASS_FINGER};
    Candidate3D mixed = both;
    mixed.templateClass[1] = data_abstraction::TEMPLATE_CLASS_FINGER_INVERTED;
    input.add(both);
    input.add(mixed);
    ICandidates3D* slot = nullptr;
    ASSERT_EQ(remover->process(ZarunFrame{}, input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(remover->exportIntermediateResults(writer), RESULT_OK);
    writer.close();
    std::ifstream in(writer.getPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Two lines: the empty list written after init and the processed list; the export before init
    // wrote nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "OR3,");
    EXPECT_EQ(lines[1].rfind("OR3,", 0), 0u);
    EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), ','), 6); // one candidate, five values
    // Once the writer is closed, the export reports failure.
    EXPECT_EQ(remover->exportIntermediateResults(writer), RESULT_FAILURE);
}

} // namespace
} // namespace halvern_sdk::test

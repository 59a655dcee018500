/*
 * Checks that Empty2DRejector passes candidates through unchanged into a list it owns rather than
 * the caller's. process points the output slot at that internal list and refills it on each call;
 * a later init starts a fresh list while pointers to the earlier one stay usable. Exporting
 * intermediate results succeeds with nothing to write, tagged export fails, and getOutput stays
 * null.
 */
#include "zarun/object_detection/outlier_remover_2d/Empty2DRejector.h"

#include <gtest/gtest.h>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/InterRltWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ListCandidates2D;
using data_abstraction::ZarunFrame;

// Builds n finger candidates spaced 10 pixels apart in x on row 5, in a list whose width is the
// 320 given second.
ListCandidates2D listOf(int n)
{
    ListCandidates2D list(240, 320);
    for (int i = 0; i < n; ++i) {
        Candidate2D c;
        c.x = static_cast<float>(10 * i);
        c.y = 5.0f;
        c.templateClass = data_abstraction::TEMPLATE_CLASS_FINGER;
        list.add(c);
    }
    return list;
}

TEST(Empty2DRejector, HandsOutItsOwnCopyAndExportsNothing)
{
    CapturingSink sink;
    auto cache = makeCache();
    zarun::Empty2DRejector rejector(zarun::TRACKING, data_abstraction::VC_MASTER, *cache);
    data_abstraction::ParameterSet params;
    ASSERT_EQ(rejector.init(params), RESULT_OK);

    ListCandidates2D callers = listOf(1);
    // The slot starts at a caller-owned list holding one candidate, to show that process swaps the
    // pointer instead of writing through it.
    ICandidates2D* slot = &callers;
    const ListCandidates2D input = listOf(3);
    ASSERT_EQ(rejector.process(ZarunFrame{}, input, &slot, nullptr), RESULT_OK);
    EXPECT_NE(slot, &callers); // the rejector's own list
    EXPECT_EQ(slot->size(), 3u);
    EXPECT_EQ(slot->getWidth(), 320u);
    EXPECT_EQ(callers.size(), 1u); // the caller's list is untouched and still the caller's
    ICandidates2D* const own = slot;

    ICandidates2D* other = nullptr;
    const ListCandidates2D empty = listOf(0);
    // A null slot is accepted too; it gets the same internal list, now emptied to match the empty
    // input.
    ASSERT_EQ(rejector.process(ZarunFrame{}, empty, &other, nullptr), RESULT_OK);
    EXPECT_EQ(other, own);
    EXPECT_EQ(own->size(), 0u);

    // A writer opened on a temporary directory gives the export calls a real target.
    TempDir dir;
    data_abstraction::InterRltWriter writer;
    ASSERT_EQ(writer.init(dir.str(), "InterRlt.csv"), RESULT_OK);
    EXPECT_EQ(rejector.exportIntermediateResults(writer), RESULT_OK);
    EXPECT_EQ(rejector.exportTaggedResults(writer, "OR2_M"), RESULT_FAILURE);
    EXPECT_EQ(rejector.getOutput(), nullptr);

    // A second init starts a new list; the one a slot still shows stays
    // valid until the rejector goes (AddressSanitizer checks both).
    ASSERT_EQ(rejector.init(params), RESULT_OK);
    ASSERT_EQ(rejector.process(ZarunFrame{}, input, &other, nullptr), RESULT_OK);
    EXPECT_NE(other, own);
    EXPECT_EQ(own->size(), 0u);
    EXPECT_EQ(other->size(), 3u);
}

} // namespace
} // namespace halvern_sdk::test

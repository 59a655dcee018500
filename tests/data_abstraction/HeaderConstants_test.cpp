#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/HeaderConstants.h"

using namespace halvern_sdk::data_abstraction;

// The tables indexed by an enum have one entry per value, the last one
// standing for "none".
static_assert(std::tuple_size_v<decltype(CAMERA_NAMES)> == VC_UNKNOWN + 1);
static_assert(std::tuple_size_v<decltype(VC_CAMERA_NAMES)> == VC_UNKNOWN + 1);
static_assert(std::tuple_size_v<decltype(TEMPLATE_CLASS_NAMES)> == TEMPLATE_CLASS_NOT_SET + 1);

// Names are looked up back to their index (modality and class names read
// from files), which needs them distinct within a table.
TEST(HeaderConstants, IndexedNamesAreDistinct)
{
    const auto distinct = [](const auto& table) {
        return std::set<std::string>(table.begin(), table.end()).size() == table.size();
    };
    EXPECT_TRUE(distinct(CAMERA_NAMES));
    EXPECT_TRUE(distinct(VC_CAMERA_NAMES));
    EXPECT_TRUE(distinct(TEMPLATE_CLASS_NAMES));
    EXPECT_TRUE(distinct(MODALITY_NAMES));
    EXPECT_TRUE(distinct(SHARED_MODULE_NAMES));
}

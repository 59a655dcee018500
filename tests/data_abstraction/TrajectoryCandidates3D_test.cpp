/*
 * Checks TrajectoryCandidates3D::init on ParameterSets that are complete, miss one key, hold lists
 * of the wrong length, or hold a value of the wrong type. A missing key or a wrong type is found
 * before any field is assigned, and init returns RESULT_BAD_PARAMETER with one sink message. A
 * settings or count list of one or three entries fails with RESULT_FAILURE only after the fields
 * were read; the settings length is checked before the count length.
 */
#include "data_abstraction/TrajectoryCandidates3D.h"

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"

namespace halvern_sdk::data_abstraction {
namespace {

using test::CapturingSink;

// The set init accepts: two settings, height 480 and width 640 stored as unsigned, and two
// candidate counts.
ParameterSet completeSet()
{
    ParameterSet p;
    p.set("trajectory_setting", std::vector<std::string>{"top", "side"});
    p.set("trajectory_display_height", 480u);
    p.set("trajectory_display_width", 640u);
    p.set("trajectory_num_candidate", std::vector<int>{5, 10});
    return p;
}

TEST(TrajectoryCandidates3DTest, ReadsACompleteSet)
{
    CapturingSink sink;
    ParameterSet p = completeSet();
    TrajectoryCandidates3D t;
    EXPECT_EQ(t.init(p), RESULT_OK);
    EXPECT_EQ(t.settings, (std::vector<std::string>{"top", "side"}));
    EXPECT_EQ(t.displayHeight, 480u);
    EXPECT_EQ(t.displayWidth, 640u);
    EXPECT_EQ(t.numCandidates[0], 5);
    EXPECT_EQ(t.numCandidates[1], 10);
    // init fills only the configuration fields; candidates and display stay empty.
    EXPECT_TRUE(t.candidates.empty());
    EXPECT_TRUE(t.display.empty());
    EXPECT_EQ(sink.count(), 0u);
}

TEST(TrajectoryCandidates3DTest, MissingKeysAreFoundBeforeAnythingIsRead)
{
    // Each pass leaves out exactly one key. init must name that key in its only sink message and
    // leave every field at its default, even when the missing key comes after ones that are
    // present.
    for (const char* key : {"trajectory_setting", "trajectory_display_height",
                            "trajectory_display_width", "trajectory_num_candidate"}) {
        SCOPED_TRACE(key);
        CapturingSink sink;
        ParameterSet p;
        const std::string missing = key;
        if (missing != "trajectory_setting")
            p.set("trajectory_setting", std::vector<std::string>{"a", "b"});
        if (missing != "trajectory_display_height") p.set("trajectory_display_height", 480u);
        if (missing != "trajectory_display_width") p.set("trajectory_display_width", 640u);
        if (missing != "trajectory_num_candidate")
            p.set("trajectory_num_candidate", std::vector<int>{5, 10});

        TrajectoryCandidates3D t;
        EXPECT_EQ(t.init(p), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2));
        EXPECT_EQ(sink.count(), 1u);
        EXPECT_TRUE(t.settings.empty());
        EXPECT_EQ(t.displayHeight, 0u);
        EXPECT_EQ(t.displayWidth, 0u);
        EXPECT_EQ(t.numCandidates[0], 0);
    }
}

TEST(TrajectoryCandidates3DTest, WrongCounts)
{
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        std::vector<int> counts;
        const char* message;
    };
    // "three settings and one count" expects only the settings message, which shows the settings
    // length is checked first.
    const Case cases[] = {
        {"three settings", {"a", "b", "c"}, {1, 2}, "invalid m_trajectorySetting parameter"},
        {"three settings and one count", {"a", "b", "c"}, {1},
         "invalid m_trajectorySetting parameter"},
        {"one count", {"a", "b"}, {1}, "invalid trajectory_display_factor parameter"},
        {"three counts", {"a", "b"}, {1, 2, 3}, "invalid trajectory_display_factor parameter"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CapturingSink sink;
        ParameterSet p = completeSet();
        p.set("trajectory_setting", k.settings);
        p.set("trajectory_num_candidate", k.counts);
        TrajectoryCandidates3D t;
        EXPECT_EQ(t.init(p), RESULT_FAILURE);
        EXPECT_TRUE(sink.has(k.message, 2));
        EXPECT_EQ(t.displayWidth, 640u); // read before the failure
    }
}

TEST(TrajectoryCandidates3DTest, AMistypedKeyIsRefusedAndChangesNoField)
{
    struct Case {
        const char* key;
        void (*mistype)(ParameterSet&);
    };
    // Each case swaps one key for a value of another type: a signed int where unsigned is read, a
    // single int where a vector of ints is read, and one string where a vector of strings is read.
    const Case cases[] = {
        {"trajectory_display_height", [](ParameterSet& p) { p.set("trajectory_display_height", 480); }},
        {"trajectory_num_candidate", [](ParameterSet& p) { p.set("trajectory_num_candidate", 7); }},
        {"trajectory_setting", [](ParameterSet& p) { p.set("trajectory_setting", std::string("top")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        CapturingSink sink;
        ParameterSet p = completeSet();
        c.mistype(p);
        TrajectoryCandidates3D t;
        // displayHeight is preset to 9 so that any write would show. It must stay 9 even when the
        // mistyped key is trajectory_num_candidate, which shows every type is checked before any
        // field is assigned.
        t.displayHeight = 9;
        EXPECT_EQ(t.init(p), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has(std::string("Parameter ") + c.key + " has the wrong type!", 2));
        EXPECT_EQ(sink.count(), 1u);
        EXPECT_EQ(t.displayHeight, 9u);
        EXPECT_EQ(t.displayWidth, 0u);
        EXPECT_TRUE(t.settings.empty());
        EXPECT_EQ(t.numCandidates[0], 0);
    }
}

} // namespace
} // namespace halvern_sdk::data_abstraction

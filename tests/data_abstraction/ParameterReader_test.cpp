/*
 * Tests ParameterReader, a chainable reader that pulls typed values from a ParameterSet into
 * variables and records one RESULT. When a key is missing or mistyped, or a require condition
 * fails, it logs one level-2 report and every later read in the chain does nothing, so those
 * targets keep their old values. optional leaves its target alone when the key is absent. A third
 * argument replaces the failure message, and either accepts only the stored types it names.
 */
#include "data_abstraction/ParameterReader.h"

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"

namespace halvern_sdk::data_abstraction {
namespace {

using test::CapturingSink;

TEST(ParameterReaderTest, StopsAtTheFirstMissingOrMistypedKeyAndKeepsLaterTargets)
{
    struct Case {
        const char* name;
        ParameterSet params;
        RESULT result;
        std::string reported;
    };
    ParameterSet complete;
    complete.set("a", 3);
    complete.set("b", 2.5f);
    ParameterSet missing;
    missing.set("b", 2.5f);
    ParameterSet mistyped;
    mistyped.set("a", 3.0);  // DOUBLE where INT is read
    mistyped.set("b", 2.5f);
    const Case cases[] = {
        {"complete", complete, RESULT_OK, ""},
        {"missing", missing, RESULT_BAD_PARAMETER, "Parameter a not found!"},
        {"mistyped", mistyped, RESULT_BAD_PARAMETER, "Parameter a has the wrong type!"},
    };
    for (const Case& c : cases) {
        CapturingSink sink;
        int a = -1;
        float b = -1.0f;
        ParameterReader read(c.params);
        // When reading a fails, the chain stops, so b keeps -1 even though its key is present and
        // correctly typed.
        read("a", a)("b", b);
        EXPECT_EQ(read.result(), c.result) << c.name;
        if (c.result == RESULT_OK) {
            EXPECT_EQ(a, 3);
            EXPECT_EQ(b, 2.5f);
            EXPECT_EQ(sink.count(), 0u);
        } else {
            EXPECT_EQ(a, -1) << c.name;
            EXPECT_EQ(b, -1.0f) << c.name << ": reads after a failure must not run";
            // Exactly one report is expected, with the key named in the default message at level
            // 2.
            EXPECT_TRUE(sink.has(c.reported, 2)) << c.name;
            EXPECT_EQ(sink.count(), 1u) << c.name;
        }
    }
}

TEST(ParameterReaderTest, OwnTextOptionalKeysAndRangeChecks)
{
    CapturingSink sink;
    ParameterSet params;
    params.set("n", 0);
    int n = 5, absent = 7;
    ParameterReader read(params);
    // optional skips the absent key and keeps 7. n then reads 0, so require(false) fails with its
    // own message.
    read.optional("absent", absent)("n", n).require(n > 0, "n must be positive");
    EXPECT_EQ(absent, 7);
    EXPECT_EQ(read.result(), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("n must be positive", 2));

    ParameterReader own(params);
    std::string text;
    // The third argument replaces the default not-found message in the report.
    own("FGCBuilder", text, "FGCBuilder parameters not found");
    EXPECT_TRUE(sink.has("FGCBuilder parameters not found", 2));
}

TEST(ParameterReaderTest, EitherAcceptsEachNamedTypeOnly)
{
    CapturingSink sink;
    ParameterSet params;
    params.set("u", 7u);
    params.set("i", -3);
    params.set("t", std::string("7"));
    long long u = 0, i = 0, t = 5;
    ParameterReader read(params);
    // either reads a stored unsigned int or int and widens it into the long long target. A string
    // matches neither listed type, so the read fails with the wrong-type message and t stays 5.
    read.either<unsigned int, int>("u", u).either<unsigned int, int>("i", i);
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(u, 7);
    EXPECT_EQ(i, -3);
    read.either<unsigned int, int>("t", t);
    EXPECT_EQ(read.result(), RESULT_BAD_PARAMETER);
    EXPECT_EQ(t, 5);
    EXPECT_TRUE(sink.has("Parameter t has the wrong type!", 2));
}

} // namespace
} // namespace halvern_sdk::data_abstraction

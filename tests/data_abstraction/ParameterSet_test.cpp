/*
 * Tests ParameterSet, a string-keyed store of typed Parameter values read out with operator>>. A
 * read succeeds only into the exact stored type; otherwise a level-2 report is logged and the
 * target keeps its value. operator[] on an absent key logs a report and throws std::out_of_range
 * without inserting. merge adds only missing keys, and copies are independent while pointer values
 * still refer to the same objects. Concurrent set, read, walk and merge calls must keep every
 * value whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data_abstraction/ParameterSet.h"
#include "tests/support/TestSink.h"

using namespace halvern_sdk::data_abstraction;
using halvern_sdk::test::CapturingSink;

namespace {

// Every mismatched read logs this message.
const char* const kTypeMismatch = "couldn't read parameter, check types!";

// Reads `key` into a variable that starts at `initial`; returns what it holds
// afterwards.
template <typename T>
T readInto(const ParameterSet& set, const std::string& key, T initial)
{
    // The target starts at initial, so a failed read shows up as initial coming back unchanged.
    T value = initial;
    set[key] >> value;
    return value;
}

} // namespace

TEST(ParameterSet, ReadsBackExactlyTheStoredType)
{
    CapturingSink sink;
    ParameterSet set;
    set.set("int", 7);
    set.set("uint", 8u);
    set.set("float", 1.5f);
    set.set("double", 2.5);
    set.set("text", std::string("abc"));
    set.set("list", std::vector<int>{1, 2, 3});

    EXPECT_EQ(readInto(set, "int", 0), 7);
    EXPECT_EQ(readInto(set, "uint", 0u), 8u);
    EXPECT_EQ(readInto(set, "float", 0.f), 1.5f);
    EXPECT_EQ(readInto(set, "double", 0.0), 2.5);
    EXPECT_EQ(readInto(set, "text", std::string("old")), "abc");
    // A vector is replaced as a whole, not appended to.
    EXPECT_EQ(readInto(set, "list", std::vector<int>{9, 9, 9, 9}), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ParameterSet, TypeMismatchReportsAndKeepsTheVariable)
{
    CapturingSink sink;
    ParameterSet set;
    set.set("x", 5);

    // No conversions: int is neither unsigned, long nor float.
    EXPECT_EQ(readInto(set, "x", 11u), 11u);
    EXPECT_EQ(readInto(set, "x", 12L), 12L);
    EXPECT_EQ(readInto(set, "x", 13.f), 13.f);
    EXPECT_EQ(readInto(set, "x", std::string("keep")), "keep");
    // Four mismatched reads give four reports, each at level 2 with the same text.
    EXPECT_EQ(sink.count(), 4u);
    for (const auto& report : sink.reports()) {
        EXPECT_EQ(report.message, kTypeMismatch);
        EXPECT_EQ(report.level, 2);
    }

    // A value of no type is a mismatch as well.
    sink.clear();
    int value = 3;
    // A default-constructed Parameter holds no type, so a read into any type fails.
    Parameter() >> value;
    EXPECT_EQ(value, 3);
    EXPECT_TRUE(sink.has(kTypeMismatch, 2));
}

TEST(ParameterSet, SetReplacesValueOfAnotherType)
{
    CapturingSink sink;
    ParameterSet set;
    set.set("k", 1);
    set.set("k", std::string("now text"));
    // Calling set again with a new type replaces the old value, so reading it as int now fails and
    // reading it as string succeeds.
    EXPECT_EQ(readInto(set, "k", 42), 42);
    EXPECT_TRUE(sink.has(kTypeMismatch, 2));
    EXPECT_EQ(readInto(set, "k", std::string()), "now text");
}

TEST(ParameterSet, TextLiteralIsStoredAsString)
{
    CapturingSink sink;
    ParameterSet set;
    // The const char* literal is stored as std::string, so it reads back into a string with no
    // report.
    set.set("name", "literal");
    EXPECT_EQ(readInto(set, "name", std::string()), "literal");
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ParameterSet, AbsentKeyReportsThrowsAndNeverInserts)
{
    CapturingSink sink;
    ParameterSet set;
    set.set("Present", 1);

    // Exactly one report is expected, naming operator[] as the context and the key in the message.
    // isDefined then shows that no entry was added.
    EXPECT_THROW(set["missing"], std::out_of_range);
    ASSERT_EQ(sink.count(), 1u);
    const auto report = sink.reports().front();
    EXPECT_EQ(report.context, "ParameterSet::operator[]");
    EXPECT_EQ(report.message, "The parameter missing is not defined.");
    EXPECT_EQ(report.level, 2);
    EXPECT_FALSE(set.isDefined("missing"));

    // Keys compare byte by byte.
    EXPECT_TRUE(set.isDefined("Present"));
    EXPECT_FALSE(set.isDefined("present"));
    EXPECT_THROW(set["present"], std::out_of_range);
}

TEST(ParameterSet, AbsentKeyWithoutSinkStillThrows)
{
    // The global sink is saved and restored so later tests keep it. With no sink at all the lookup
    // still throws.
    const LogSink saved = getLogSink();
    setLogSink(nullptr);
    ParameterSet set;
    EXPECT_THROW(set["missing"], std::out_of_range);
    setLogSink(saved);
}

TEST(ParameterSet, MergeAddsOnlyMissingKeys)
{
    CapturingSink sink;
    ParameterSet target;
    target.set("x", 1);
    ParameterSet parent;
    parent.set("x", 2);
    parent.set("y", 3);

    // The existing x keeps 1 and only y comes from parent.
    EXPECT_EQ(target.merge(parent), RESULT_OK);
    EXPECT_EQ(readInto(target, "x", 0), 1);
    EXPECT_EQ(readInto(target, "y", 0), 3);

    // Nothing left to add still succeeds and changes nothing.
    EXPECT_EQ(target.merge(parent), RESULT_OK);
    EXPECT_EQ(target.size(), 2u);
    // Merging a set into itself completes and leaves both keys and the size unchanged.
    EXPECT_EQ(target.merge(target), RESULT_OK);
    EXPECT_EQ(target.size(), 2u);
}

TEST(ParameterSet, CopiesAreIndependentButSharePointees)
{
    CapturingSink sink;
    int pointee = 17;
    ParameterSet source;
    source.set("n", 1);
    source.set("ptr", &pointee);
    source.set("shared", std::make_shared<int>(5));

    // Changes to the copy leave source untouched, yet the raw pointer and the shared_ptr read from
    // both sets refer to the same objects.
    ParameterSet copy(source);
    copy.set("n", 2);
    copy.set("extra", 3);
    EXPECT_EQ(readInto(source, "n", 0), 1);
    EXPECT_FALSE(source.isDefined("extra"));
    EXPECT_EQ(readInto(copy, "ptr", static_cast<int*>(nullptr)), &pointee);
    EXPECT_EQ(readInto(copy, "shared", std::shared_ptr<int>()),
              readInto(source, "shared", std::shared_ptr<int>()));

    ParameterSet assigned;
    assigned.set("old", 1);
    // Assignment replaces all entries, so the key "old" is gone.
    assigned = source;
    EXPECT_FALSE(assigned.isDefined("old"));
    assigned.set("n", 9);
    EXPECT_EQ(readInto(source, "n", 0), 1);

    // Self-assignment keeps everything.
    ParameterSet& alias = assigned;
    // Assigning through an alias is self-assignment and must keep every entry.
    assigned = alias;
    EXPECT_EQ(readInto(assigned, "n", 0), 9);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ParameterSet, ConcurrentSetsKeepEveryValue)
{
    CapturingSink sink;
    ParameterSet set;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    // Four threads each store 200 distinct keys. Every 37th key per thread is checked afterwards
    // and the size must be 800, so no insertion is lost.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&set, t] {
            for (int i = 0; i < kPerThread; ++i)
                set.set("k" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; i += 37)
            EXPECT_EQ(readInto(set, "k" + std::to_string(t) + "_" + std::to_string(i), -1), i);
    EXPECT_EQ(set.size(), static_cast<size_t>(kThreads * kPerThread));
}

// A pipeline's per-camera workers store into one set while others read it,
// walk it and merge it; a value read out must stay whole while its key is
// replaced. Run under the thread sanitizer this shows any unlocked access.
TEST(ParameterSet, ReadsWalksAndMergesWhileOthersStore)
{
    CapturingSink sink;
    constexpr int kRounds = 300;
    ParameterSet set;
    set.set("text", std::string(64, 'a'));
    ParameterSet extra;
    for (int i = 0; i < kRounds; ++i) extra.set("m" + std::to_string(i), i);

    std::atomic<bool> go{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    // The writer replaces "text" with 64-character strings and adds k0 to k299 in order.
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            set.set("text", std::string(64, static_cast<char>('a' + i % 26)));
            set.set("k" + std::to_string(i), i);
        }
    });
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            // The Parameter is held by value, so its string stays whole while the writer replaces
            // the key. A length other than 64 means a torn read.
            const Parameter held = set["text"];
            std::string text;
            held >> text;
            if (text.size() != 64u) ++badReads;
            const std::string key = "k" + std::to_string(i / 2);
            // The key is checked only if it is defined, because the writer may lag behind. Once
            // present, it must hold its own index.
            if (set.isDefined(key) && readInto(set, key, -1) != i / 2) ++badReads;
            for (const auto& [key, value] : set.entries())
                if (key.empty() || !(value.holds<int>() || value.holds<std::string>())) ++badReads;
        }
    });
    // This thread merges the live set into fresh copies while folding extra into the set every
    // tenth round, so merging both reads and writes under contention.
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            ParameterSet copy;
            copy.merge(set);
            if (!copy.isDefined("text")) ++badReads;
            if (i % 10 == 0) set.merge(extra);
        }
    });
    // All threads spin until this store, so their loops start together and overlap as much as
    // possible.
    go = true;
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(badReads.load(), 0);
    // After the joins every k and m key must hold its own index, so no store or merge was lost.
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(readInto(set, "k" + std::to_string(i), -1), i);
        EXPECT_EQ(readInto(set, "m" + std::to_string(i), -1), i);
    }
    EXPECT_EQ(sink.count(), 0u);
}

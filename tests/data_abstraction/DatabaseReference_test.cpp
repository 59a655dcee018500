/*
 * Tests the database that stands in wherever no real one is set. Every lookup on it, for any index
 * or either overload, returns sentinel entry values and a reference at index 0 back to itself. It
 * refuses new entries, and default candidate references point at it. Concurrent first use yields
 * one instance. Copying references and entries carries all their values.
 */
#include "data_abstraction/DatabaseReference.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "data_abstraction/Candidates.h"
#include "tests/data_abstraction/CandidateTestDoubles.h"

namespace halvern_sdk::data_abstraction {
namespace {

using INVALID_DB_ENTRY_REF::InvalidDatabase;

// Checks the four sentinel values that a default-constructed entry also holds (see the assignment
// test below).
void expectInvalidEntry(const DatabaseEntry& e)
{
    EXPECT_EQ(e.width, 2147483647);
    EXPECT_EQ(e.height, 2147483647);
    EXPECT_EQ(e.scale, std::numeric_limits<float>::max());
    EXPECT_EQ(e.rotation, 2147483647);
}

TEST(InvalidDatabaseTest, EveryLookupGivesTheInvalidEntryAndReference)
{
    InvalidDatabase& db = InvalidDatabase::instance();
    EXPECT_EQ(db.size(), 0u);
    EXPECT_EQ(&db.self(), &db);
    // Every index, including 0 and the largest uint64, is out of range for a size-0 database, so
    // each must give the sentinel rather than fail.
    for (uint64_t index : {uint64_t{0}, uint64_t{5}, std::numeric_limits<uint64_t>::max()}) {
        SCOPED_TRACE(index);
        expectInvalidEntry(db.getEntry(index));
        EXPECT_EQ(db.getReference(index).index, 0u);
        EXPECT_EQ(db.getReference(index).database, &db);
    }
    // The two-argument overload also gives the sentinel, even with a negative first argument.
    expectInvalidEntry(db.getEntry(int32_t{-3}, 0.5f));
    EXPECT_EQ(db.getReference(int32_t{-3}, 0.5f).database, &db);
}

TEST(InvalidDatabaseTest, AddingIsRefused)
{
    InvalidDatabase& db = InvalidDatabase::instance();
    // A real in-memory YAML node is built so that refusal comes from the database itself, not from
    // an unreadable node; size stays 0 afterwards.
    cv::FileStorage fs("%YAML:1.0\nwidth: 3\nscale: 120\n",
                       cv::FileStorage::READ | cv::FileStorage::MEMORY);
    ASSERT_TRUE(fs.isOpened());
    EXPECT_EQ(db.addEntry(fs.root()), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(db.size(), 0u);
}

TEST(InvalidDatabaseTest, DefaultCandidateReferenceLeadsToTheInvalidEntry)
{
    const Candidate3D c;
    ASSERT_NE(c.templateRef[0].database, nullptr);
    EXPECT_EQ(c.templateRef[0].index, 0u);
    EXPECT_EQ(c.templateRef[0].database->size(), 0u);
    EXPECT_EQ(c.templateRef[0].database->getEntry(uint64_t{0}).scale,
              std::numeric_limits<float>::max());
    EXPECT_EQ(c.templateRef[0].database->getEntry(uint64_t{5}).scale,
              std::numeric_limits<float>::max());

    const auto& pair = getInvalidDbEntryRefs();
    // Comparing addresses proves the function returns the same object on every call, not a fresh
    // pair.
    EXPECT_EQ(&getInvalidDbEntryRefs(), &pair);
    EXPECT_EQ(pair.first.database, &InvalidDatabase::instance());
    EXPECT_EQ(pair.second.database, &InvalidDatabase::instance());
    EXPECT_EQ(pair.second.index, 0u);
}

TEST(InvalidDatabaseTest, FirstUseFromManyThreadsBuildsOneInstance)
{
    // Eight threads read the database pointer at the same time; each must see the one singleton
    // address.
    std::vector<const Database*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = getInvalidDbEntryRefs().first.database; });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const Database* db : seen) {
        EXPECT_EQ(db, &InvalidDatabase::instance());
    }
}

TEST(DatabaseEntryReferenceTest, CopyAndAssignmentTakeIndexAndDatabase)
{
    test::FakeTemplateDatabase db({1.0f, 2.0f, 3.0f});
    const DatabaseEntryReference source(2, &db);
    DatabaseEntryReference copy(source);
    EXPECT_EQ(copy.getIndex(), 2u);
    EXPECT_EQ(copy.getDatabase(), &db);

    DatabaseEntryReference assigned;
    EXPECT_EQ(assigned.getDatabase(), &InvalidDatabase::instance());
    assigned = source;
    EXPECT_EQ(assigned.getIndex(), 2u);
    EXPECT_EQ(assigned.getDatabase(), &db);
    assigned = DatabaseEntryReference(1, &InvalidDatabase::instance());
    EXPECT_EQ(assigned.getIndex(), 1u);
    // Reassigning the copy must leave the reference it was copied from untouched.
    EXPECT_EQ(source.getIndex(), 2u); // no sharing between references
}

TEST(DatabaseEntryTest, AssignmentCopiesTheFourValues)
{
    DatabaseEntry source;
    source.width = 10;
    source.height = 20;
    source.scale = 1.25f;
    source.rotation = 90;
    DatabaseEntry target;
    // The target starts with the sentinels, so after assignment every one of the four fields must
    // be overwritten.
    expectInvalidEntry(target);
    target = source;
    EXPECT_EQ(target.getWidth(), 10);
    EXPECT_EQ(target.getHeight(), 20);
    EXPECT_EQ(target.getScale(), 1.25f);
    EXPECT_EQ(target.getRotation(), 90);
}

} // namespace
} // namespace halvern_sdk::data_abstraction

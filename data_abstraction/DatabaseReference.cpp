/*
 * Implements the database reference types and the process-wide invalid database that default
 * references point to. A default-built DatabaseEntryReference fetches InvalidDatabase::instance().
 * That constructor builds its own reference with `this`, and getInvalidDbEntryRefs copies that
 * reference twice into a static pair.
 */
#include "data_abstraction/DatabaseReference.h"

namespace halvern_sdk::data_abstraction {

// Copies the four geometry fields through the getters.
DatabaseEntry& DatabaseEntry::operator=(const DatabaseEntry& other)
{
    width = other.getWidth();
    height = other.getHeight();
    scale = other.getScale();
    rotation = other.getRotation();
    return *this;
}

DatabaseEntry::~DatabaseEntry() = default;

// A default reference points at index 0 of the invalid database rather than at null.
DatabaseEntryReference::DatabaseEntryReference()
    : index(0), database(&INVALID_DB_ENTRY_REF::InvalidDatabase::instance())
{
}

DatabaseEntryReference::DatabaseEntryReference(uint64_t index_, const Database* database_)
    : index(index_), database(database_)
{
}

DatabaseEntryReference::~DatabaseEntryReference() = default;

// Copies the pointer only; both references then name the same database.
DatabaseEntryReference& DatabaseEntryReference::operator=(const DatabaseEntryReference& other)
{
    index = other.getIndex();
    database = other.getDatabase();
    return *this;
}

Database::~Database() = default;

const Database& Database::self() const
{
    return *this;
}

namespace INVALID_DB_ENTRY_REF {

// The reference is built explicitly: the default reference constructor would
// ask for this very instance while it is being built.
InvalidDatabase::InvalidDatabase() : m_entry(), m_reference(0, this) {}

// A function-local static, built on the first call and shared by every later one.
InvalidDatabase& InvalidDatabase::instance()
{
    static InvalidDatabase database;
    return database;
}

// Every lookup ignores its arguments and returns the same invalid member.
const DatabaseEntry& InvalidDatabase::getEntry(int32_t, float) const
{
    return m_entry;
}

const DatabaseEntry& InvalidDatabase::getEntry(uint64_t) const
{
    return m_entry;
}

RESULT InvalidDatabase::addEntry(const cv::FileNode&)
{
    return RESULT_NOT_IMPLEMENTED;
}

const DatabaseEntryReference& InvalidDatabase::getReference(int32_t, float) const
{
    return m_reference;
}

const DatabaseEntryReference& InvalidDatabase::getReference(uint64_t) const
{
    return m_reference;
}

} // namespace INVALID_DB_ENTRY_REF

// Both halves copy the same invalid reference, made once on the first call.
const std::pair<DatabaseEntryReference, DatabaseEntryReference>& getInvalidDbEntryRefs()
{
    static const std::pair<DatabaseEntryReference, DatabaseEntryReference> refs{
        INVALID_DB_ENTRY_REF::InvalidDatabase::instance().getReference(uint64_t{0}),
        INVALID_DB_ENTRY_REF::InvalidDatabase::instance().getReference(uint64_t{0})};
    return refs;
}

} // namespace halvern_sdk::data_abstraction

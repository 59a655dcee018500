#pragma once
// Template databases as candidates see them: an abstract database, the geometry
// of one entry, the (index, database) reference a candidate stores, and the one
// invalid database behind every candidate that no template produced.

#include <cstdint>
#include <utility>

#include <opencv2/core/persistence.hpp>

#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::data_abstraction {

class Database;

// One template's geometry. A new entry holds the invalid values, from which a
// template read starts.
class DatabaseEntry {
public:
    DatabaseEntry() = default;
    DatabaseEntry(const DatabaseEntry& other) = default;
    virtual DatabaseEntry& operator=(const DatabaseEntry& other);
    virtual ~DatabaseEntry();

    int32_t getWidth() const { return width; }
    int32_t getHeight() const { return height; }
    float getScale() const { return scale; }
    int32_t getRotation() const { return rotation; }

    int32_t width = 2147483647;
    int32_t height = 2147483647;
    float scale = 3.4028235e38f; // a factor (the template file stores a percentage)
    int32_t rotation = 2147483647;
};

// What a candidate stores: the entry's position in its database and the
// database (not owned; it must outlive every candidate that refers to it).
class DatabaseEntryReference {
public:
    // The invalid reference: index 0 into the invalid database.
    DatabaseEntryReference();
    DatabaseEntryReference(uint64_t index, const Database* database);
    DatabaseEntryReference(const DatabaseEntryReference& other) = default;
    virtual ~DatabaseEntryReference();
    virtual DatabaseEntryReference& operator=(const DatabaseEntryReference& other);

    uint64_t getIndex() const { return index; }
    const Database* getDatabase() const { return database; }

    uint64_t index = 0;
    const Database* database = nullptr;
};

class Database {
public:
    // By the database's own two-part key; for a template database the signed
    // rotation in degrees (templates turn both ways) and the scale.
    virtual const DatabaseEntry& getEntry(int32_t key, float subKey) const = 0;
    virtual const DatabaseEntry& getEntry(uint64_t index) const = 0;
    virtual ~Database();
    virtual const Database& self() const;
    virtual RESULT addEntry(const cv::FileNode& node) = 0;
    virtual const DatabaseEntryReference& getReference(int32_t key, float subKey) const = 0;
    virtual const DatabaseEntryReference& getReference(uint64_t index) const = 0;
    virtual uint64_t size() const = 0;

protected:
    Database() = default;
    Database(const Database&) = default;
    Database& operator=(const Database&) = default;
};

namespace INVALID_DB_ENTRY_REF {

// The single invalid database: every key and index yields the invalid entry
// or the invalid reference; nothing can be added.
class InvalidDatabase final : public Database {
public:
    // Built on first use (thread-safe) and kept until the process ends.
    static InvalidDatabase& instance();

    const DatabaseEntry& getEntry(int32_t key, float subKey) const override;
    const DatabaseEntry& getEntry(uint64_t index) const override;
    // Refuses with RESULT_NOT_IMPLEMENTED and stores nothing.
    RESULT addEntry(const cv::FileNode& node) override;
    const DatabaseEntryReference& getReference(int32_t key, float subKey) const override;
    const DatabaseEntryReference& getReference(uint64_t index) const override;
    uint64_t size() const override { return 0; }

    InvalidDatabase(const InvalidDatabase&) = delete;
    InvalidDatabase& operator=(const InvalidDatabase&) = delete;

private:
    InvalidDatabase();

    DatabaseEntry m_entry;
    DatabaseEntryReference m_reference;
};

} // namespace INVALID_DB_ENTRY_REF

// The master and slave references of every default 3-D candidate: both the
// invalid reference. Built on first use (thread-safe).
const std::pair<DatabaseEntryReference, DatabaseEntryReference>& getInvalidDbEntryRefs();

} // namespace halvern_sdk::data_abstraction

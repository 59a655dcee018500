#pragma once
// Stand-ins for what the candidate data model takes from the layers above it:
// a template database and the interaction-zone geometry.

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/DatabaseReference.h"

namespace halvern_sdk::test {

// A template database whose entries differ in scale (and rotation).
class FakeTemplateDatabase : public data_abstraction::Database {
public:
    // One entry per scale; with `rotations` (one per scale) entry i turns by
    // rotations[i] degrees.
    explicit FakeTemplateDatabase(const std::vector<float>& scales, const std::vector<int32_t>& rotations = {})
    {
        for (float s : scales) {
            data_abstraction::DatabaseEntry e;
            e.scale = s;
            if (m_entries.size() < rotations.size()) e.rotation = rotations[m_entries.size()];
            m_entries.push_back(e);
            m_refs.emplace_back(m_refs.size(), this);
        }
    }
    const data_abstraction::DatabaseEntry& getEntry(int32_t key, float) const override
    {
        return m_entries.at(key);
    }
    const data_abstraction::DatabaseEntry& getEntry(uint64_t index) const override
    {
        return m_entries.at(index);
    }
    RESULT addEntry(const cv::FileNode&) override { return RESULT_NOT_IMPLEMENTED; }
    const data_abstraction::DatabaseEntryReference& getReference(int32_t key, float) const override
    {
        return m_refs.at(key);
    }
    const data_abstraction::DatabaseEntryReference& getReference(uint64_t index) const override
    {
        return m_refs.at(index);
    }
    uint64_t size() const override { return m_entries.size(); }

private:
    std::vector<data_abstraction::DatabaseEntry> m_entries;
    std::vector<data_abstraction::DatabaseEntryReference> m_refs;
};

// A linear camera: u = 2x + 100, v = 2y + 50, d = 1000 / z. Records the ranges
// it is asked to turn into a volume.
class FakeRoiGeometry : public data_abstraction::IPhysicalROIGeometry {
public:
    RESULT xyzRanges2PhysicalROI(const std::pair<float, float>& colRange,
                                 const std::pair<float, float>& rowRange,
                                 const std::pair<float, float>& disparityRange,
                                 data_abstraction::PhysicalROI& roi) const override
    {
        lastCols = colRange;
        lastRows = rowRange;
        lastDisparities = disparityRange;
        ++conversions;
        roi.box3D.xRange = colRange;
        roi.box3D.yRange = rowRange;
        roi.box3D.zRange = disparityRange;
        return result;
    }
    void project3Dto2D(data_abstraction::Candidate3D& c) const override
    {
        c.u = 2.0f * c.x + 100.0f;
        c.v = 2.0f * c.y + 50.0f;
        c.d = 1000.0f / c.z;
    }
    bool isRegionState() const override { return region; }
    float regionScale() const override { return scale; }
    cv::Rect regionRect(data_abstraction::VC_CAMERA camera) const override
    {
        return rects.at(static_cast<size_t>(camera));
    }
    int inputWidth() const override { return width; }
    int inputHalfWidth() const override { return halfWidth; }

    bool region = false;
    float scale = 1.0f;
    std::array<cv::Rect, 2> rects{};
    int width = 640;
    int halfWidth = 320;
    RESULT result = RESULT_OK;

    mutable std::pair<float, float> lastCols{};
    mutable std::pair<float, float> lastRows{};
    mutable std::pair<float, float> lastDisparities{};
    mutable int conversions = 0;
};

} // namespace halvern_sdk::test

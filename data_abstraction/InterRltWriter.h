#pragma once
// Writer of one intermediate-results file: comma-separated text lines, each a
// tag followed by values, each value followed by ','.

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::data_abstraction {

// The frame number that intermediate-results rows carry. Process-wide; nothing
// in the engine advances it.
std::atomic<int32_t>& globalFrameNumber();

// What the template map needs of a template database: per template, in
// database order, its angle and the size of its rotated box.
class ITemplateMapSource {
public:
    virtual ~ITemplateMapSource() = default;
    virtual uint64_t templateCount() const = 0;
    virtual int templateAngle(uint64_t index) const = 0;
    virtual cv::Size templateBoxSize(uint64_t index) const = 0;
};

class InterRltWriter {
public:
    InterRltWriter() = default;
    ~InterRltWriter();
    InterRltWriter(const InterRltWriter&) = delete;
    InterRltWriter& operator=(const InterRltWriter&) = delete;

    // Opens `fileName` in the existing `folder`, replacing a file of that name.
    // A writer that is already open closes its file first.
    RESULT init(const std::string& folder, const std::string& fileName);
    RESULT close();
    bool isOpen() const { return m_file.is_open(); }
    const std::string& getFolder() const { return m_folder; }
    const std::string& getPath() const { return m_path; }

    // Every writing operation refuses a closed writer with a report and
    // RESULT_FAILURE.

    // Per candidate of template class 0: row, column (input-frame pixels) and
    // template index. A camera other than master or slave is refused.
    RESULT insertRlt(const IPhysicalROIGeometry& handler, const std::string& tag,
                     const ICandidates2D& candidates, VC_CAMERA camera);
    // Per candidate whose two template classes are 0: v, u, d projected afresh
    // from x, y, z, then the master and slave template indexes.
    RESULT insertRlt(const IPhysicalROIGeometry& handler, const std::string& tag,
                     const ICandidates3D& candidates);
    // The same five values for the first tracker candidate, only when it is
    // selected and both its template classes are 0.
    RESULT insertRlt(const IPhysicalROIGeometry& handler, const std::string& tag,
                     const ITrackerCandidates& candidates);
    // name, value per pair.
    RESULT insertRlt(const std::string& tag,
                     const std::vector<std::pair<std::string, double>>& values);
    // The tag (when not empty), then the values.
    RESULT insertRlt(const std::string& tag, const std::vector<int>& values);
    // The tag (when not empty), then the value; no trailing ','.
    RESULT insertRlt(const std::string& tag, uint64_t value);
    // Centre lines, the master and slave image boxes, the 3-D box.
    RESULT insertRlt(const PhysicalROI& roi);
    // Column and row range lines; bounds written as unsigned 32-bit values.
    RESULT insertRlt(const std::string& tag, const BoundingBox2D& box);
    RESULT insertRlt(const BoundingBox3D& box);

    // One untagged line per template: index, angle, the smaller side of its
    // rotated box. Lines refused by a closed writer are reported one by one;
    // the result is 0 regardless.
    RESULT insertTemplateMap(const ITemplateMapSource& templates);

private:
    bool checkOpen();
    void writeFive(const IPhysicalROIGeometry& handler, const Candidate3D& candidate);

    std::string m_folder;
    std::string m_path;
    std::ofstream m_file;
};

// tag, then the global frame number and x, y, z, u, v, d truncated to ints.
// A missing or closed writer writes nothing and still gives 0.
RESULT insertCandidateRlt(const Candidate3D& candidate, const std::string& tag,
                          InterRltWriter* writer);

} // namespace halvern_sdk::data_abstraction

/*
 * Writes the engine's intermediate results as comma-separated text rows into one file per writer.
 * init removes any earlier file of the same name and opens a new one for appending. Every
 * insertRlt form then checks that the stream is open, writes a tag and its values, each followed
 * by a comma, and ends the row. Candidate rows are converted to input-frame pixels through the
 * handler passed in. insertCandidateRlt adds the shared frame number and quietly skips a missing
 * or closed writer.
 */
#include "data_abstraction/InterRltWriter.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

namespace halvern_sdk::data_abstraction {

namespace {

// Truncation toward zero. A value without an int counterpart (not a number,
// out of range) becomes the lowest int, as the hardware conversion gives it,
// instead of undefined behaviour.
int32_t truncToInt(double value)
{
    // The bounds are the open interval whose truncation fits int32: -2147483648.9 gives the
    // minimum, 2147483647.9 gives 2147483647, 3.7 gives 3 and -3.7 gives -3. NaN fails both
    // comparisons and takes the first branch.
    if (!(value > -2147483649.0 && value < 2147483648.0)) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

} // namespace

std::atomic<int32_t>& globalFrameNumber()
{
    // A function-local static is initialised on first use, whatever the static initialisation
    // order across files; being atomic, it lets readers such as insertCandidateRlt load it without
    // a lock.
    static std::atomic<int32_t> frameNumber{0};
    return frameNumber;
}

InterRltWriter::~InterRltWriter() = default;

RESULT InterRltWriter::init(const std::string& folder, const std::string& fileName)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // A failing status query, with ec set, counts as not a directory.
    if (!fs::is_directory(fs::path(folder), ec)) {
        ZARUN_REPORT_ERROR("INTERMEIDATE RESULTS DIRECTORY DOESN'T EXIST");
        return RESULT_FAILURE;
    }
    // A file still open here would be unlinked below while this writer kept
    // writing into it, and its rows would be lost.
    if (m_file.is_open()) {
        m_file.close();
    }
    // Drops error flags left by earlier writes so the reopened stream starts without them.
    m_file.clear();
    m_folder = folder;
    const fs::path path = fs::path(folder) / fileName;
    m_path = path.string();

    // symlink_status does not follow links, so a link at this path is removed itself, not its
    // target.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::exists(status)) {
        // Only a file is replaced: remove() would also take an empty folder.
        if (fs::is_directory(status) || !fs::remove(path, ec) || ec) {
            ZARUN_REPORT_ERROR("COULD NOT DELETE INTERMEDIATE RESULT FILE");
            return RESULT_FAILURE;
        }
    }
    // The path was cleared above, so append mode starts an empty file that each later row is added
    // to.
    m_file.open(path, std::ios::out | std::ios::app);
    return m_file.is_open() ? RESULT_OK : RESULT_FAILURE;
}

RESULT InterRltWriter::close()
{
    // Closing twice is harmless and always reports success.
    if (m_file.is_open()) {
        m_file.close();
    }
    return RESULT_OK;
}

bool InterRltWriter::checkOpen()
{
    if (!m_file.is_open()) {
        ZARUN_REPORT_ERROR("Intermediate results file is not opened");
        return false;
    }
    return true;
}

void InterRltWriter::writeFive(const IPhysicalROIGeometry& handler, const Candidate3D& candidate)
{
    // Projection works on a copy so the caller's candidate keeps its u, v and d.
    Candidate3D projected(candidate);
    handler.project3Dto2D(projected);
    // The columns are row v, column u, disparity d, then the template indices of both views. Each
    // is followed by a comma so several candidates chain on one row.
    m_file << truncToInt(projected.v) << "," << truncToInt(projected.u) << ","
           << truncToInt(projected.d) << "," << static_cast<int32_t>(candidate.templateRef[0].index)
           << "," << static_cast<int32_t>(candidate.templateRef[1].index) << ",";
}

RESULT InterRltWriter::insertRlt(const IPhysicalROIGeometry& handler, const std::string& tag,
                                 const ICandidates2D& candidates, VC_CAMERA camera)
{
    if (!checkOpen()) {
        return RESULT_FAILURE;
    }
    if (camera != VC_MASTER && camera != VC_SLAVE) {
        ZARUN_REPORT_ERROR("Invalid camera " + std::to_string(static_cast<int>(camera)) +
                           " for intermediate results");
        return RESULT_BAD_PARAMETER;
    }
    // In region state window coordinates are divided by the scale and shifted by the region
    // origin. Whole-frame values are multiplied by inputWidth / inputHalfWidth, for example 1280 /
    // 640 = 2.
    const bool region = handler.isRegionState();
    const float scale = handler.regionScale();
    const cv::Rect rect = region ? handler.regionRect(camera) : cv::Rect();
    const float ratio =
        static_cast<float>(handler.inputWidth()) / static_cast<float>(handler.inputHalfWidth());

    m_file << tag << ",";
    std::unique_ptr<ICandidatesIterator<Candidate2D>> it(candidates.createIterator());
    if (it) {
        for (Candidate2D* c = it->first(); !it->isDone(); c = it->next()) {
            // Only finger candidates are written; null entries are skipped.
            if (c == nullptr || c->templateClass != TEMPLATE_CLASS_FINGER) {
                continue;
            }
            float column = 0.0f;
            float row = 0.0f;
            if (region) {
                column = c->x / scale + static_cast<float>(rect.x);
                row = c->y / scale + static_cast<float>(rect.y);
            } else {
                column = c->x * ratio;
                row = c->y * ratio;
            }
            m_file << truncToInt(row) << "," << truncToInt(column) << ","
                   << static_cast<int32_t>(c->templateRef.index) << ",";
        }
    }
    // Each call ends one row, even when no candidate was written, leaving just "tag,".
    m_file << "\n";
    return RESULT_OK;
}

RESULT InterRltWriter::insertRlt(const IPhysicalROIGeometry& handler, const std::string& tag,
                                 const ICandidates3D& candidates)
{
    if (!checkOpen()) {
        return RESULT_FAILURE;
    }
    m_file << tag << ",";
    std::unique_ptr<ICandidatesIterator<Candidate3D>> it(candidates.createIterator());
    if (it) {
        for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) {
            // A 3-D candidate is written only when both views are finger-class.
            if (c != nullptr && c->templateClass[0] == TEMPLATE_CLASS_FINGER &&
                c->templateClass[1] == TEMPLATE_CLASS_FINGER) {
                writeFive(handler, *c);
            }
        }
    }
    m_file << "\n";
    return RESULT_OK;
}

RESULT InterRltWriter::insertRlt(const IPhysicalROIGeometry& handler, const std::string& tag,
                                 const ITrackerCandidates& candidates)
{
    if (!checkOpen()) {
        return RESULT_FAILURE;
    }
    m_file << tag << ",";
    std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(candidates.createIterator());
    if (it) {
        // Only the first tracker candidate is considered, and only when it is marked selected.
        const TrackerCandidate* c = it->first();
        if (!it->isDone() && c != nullptr && c->selected &&
            c->templateClass[0] == TEMPLATE_CLASS_FINGER &&
            c->templateClass[1] == TEMPLATE_CLASS_FINGER) {
            writeFive(handler, *c);
        }
    }
    m_file << "\n";
    return RESULT_OK;
}

RESULT InterRltWriter::insertRlt(const std::string& tag,
                                 const std::vector<std::pair<std::string, double>>& values)
{
    if (!checkOpen()) {
        return RESULT_FAILURE;
    }
    m_file << tag << ",";
    for (const auto& [name, value] : values) {
        // Each pair becomes two cells, name then value.
        m_file << name << "," << value << ",";
    }
    m_file << "\n";
    return RESULT_OK;
}

RESULT InterRltWriter::insertRlt(const std::string& tag, const std::vector<int>& values)
{
    if (!checkOpen()) {
        return RESULT_FAILURE;
    }
    // An empty tag leaves out the tag cell; insertTemplateMap relies on this to write bare rows.
    if (!tag.empty()) {
        m_file << tag << ",";
    }
    for (int value : values) {
        m_file << value << ",";
    }
    m_file << "\n";
    return RESULT_OK;
}

RESULT InterRltWriter::insertRlt(const std::string& tag, uint64_t value)
{
    if (!checkOpen()) {
        return RESULT_FAILURE;
    }
    if (!tag.empty()) {
        m_file << tag << ",";
    }
    // std::endl ends the row and flushes the stream.
    m_file << value << std::endl;
    return RESULT_OK;
}

RESULT InterRltWriter::insertRlt(const PhysicalROI& roi)
{
    if (!checkOpen()) {
        return RESULT_FAILURE;
    }
    // Three single-value rows for the centre, then the 2-D boxes of both cameras and the 3-D box.
    // The nested calls' results are ignored because the stream was just found open.
    m_file << "x_center_3D" << "," << roi.centre.x << std::endl;
    m_file << "y_center_3D" << "," << roi.centre.y << std::endl;
    m_file << "z_center_3D" << "," << roi.centre.z << std::endl;
    insertRlt("master", roi.box2D[VC_MASTER]);
    insertRlt("slave", roi.box2D[VC_SLAVE]);
    insertRlt(roi.box3D);
    return RESULT_OK;
}

RESULT InterRltWriter::insertRlt(const std::string& tag, const BoundingBox2D& box)
{
    if (!checkOpen()) {
        return RESULT_FAILURE;
    }
    // Two rows per box, column range then row range, each written as first, second.
    m_file << "colRange_box2D_" << tag << "," << static_cast<uint32_t>(box.colRange.first) << ","
           << static_cast<uint32_t>(box.colRange.second) << std::endl;
    m_file << "rowRange_box2D_" << tag << "," << static_cast<uint32_t>(box.rowRange.first) << ","
           << static_cast<uint32_t>(box.rowRange.second) << std::endl;
    return RESULT_OK;
}

RESULT InterRltWriter::insertRlt(const BoundingBox3D& box)
{
    if (!checkOpen()) {
        return RESULT_FAILURE;
    }
    m_file << "xRange_box3D" << "," << box.xRange.first << "," << box.xRange.second << std::endl;
    m_file << "yRange_box3D" << "," << box.yRange.first << "," << box.yRange.second << std::endl;
    m_file << "zRange_box3D" << "," << box.zRange.first << "," << box.zRange.second << std::endl;
    return RESULT_OK;
}

RESULT InterRltWriter::insertTemplateMap(const ITemplateMapSource& templates)
{
    // There is no open check here: each row's insertRlt checks and reports on its own, and this
    // method gives RESULT_OK regardless.
    const uint64_t count = templates.templateCount();
    for (uint64_t i = 0; i < count; ++i) {
        const cv::Size box = templates.templateBoxSize(i);
        // Each row holds the template index, its angle and the shorter side of its box, so a 40 x
        // 30 box gives 30.
        const std::vector<int> row{static_cast<int>(i), templates.templateAngle(i),
                                   std::min(box.width, box.height)};
        insertRlt(std::string(), row);
    }
    return RESULT_OK;
}

RESULT insertCandidateRlt(const Candidate3D& candidate, const std::string& tag,
                          InterRltWriter* writer)
{
    // Logging is optional: without an open writer the call does nothing and still succeeds.
    if (writer == nullptr || !writer->isOpen()) {
        return RESULT_OK;
    }
    // The row holds the frame number, then x, y, z, u, v and d, each truncated toward zero.
    const std::vector<int> values{globalFrameNumber().load(), truncToInt(candidate.x),
                                  truncToInt(candidate.y),    truncToInt(candidate.z),
                                  truncToInt(candidate.u),    truncToInt(candidate.v),
                                  truncToInt(candidate.d)};
    return writer->insertRlt(tag, values);
}

} // namespace halvern_sdk::data_abstraction

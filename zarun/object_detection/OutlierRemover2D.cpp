/*
 * Supplies the plumbing shared by the 2-D outlier removers: the type-string table that builds
 * members, handling of the caller's output slot, and detection of zone changes that tells members
 * when to rebuild their frame-sized work images. A member's process() typically calls
 * prepareOutput to copy the detector's list into its output, then thins that list with
 * keepInOutput. The list prepareOutput leaves in m_output is the one the export functions later
 * write through the cache's zone handler. Members that score candidates against a binary map use
 * the static candidatePixel and featureCoverageScore helpers.
 */
#include "zarun/object_detection/OutlierRemover2D.h"

#include <cmath>
#include <limits>
#include <utility>

#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/InterRltWriter.h"
#include "zarun/object_detection/outlier_remover_2d/Empty2DRejector.h"
#include "zarun/object_detection/outlier_remover_2d/Gradient2DRejector.h"
#include "zarun/object_detection/outlier_remover_2d/OrColorBased.h"
#include "zarun/object_detection/outlier_remover_2d/OrDirector.h"
#include "zarun/object_detection/outlier_remover_2d/OrMeanShift.h"
#include "zarun/object_detection/outlier_remover_2d/OrMorphological.h"
#include "zarun/object_detection/outlier_remover_2d/OrTextureBased.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::InterRltWriter;
using data_abstraction::ListCandidates2D;
using data_abstraction::VC_CAMERA;

const OutlierRemover2D::Factory& OutlierRemover2D::factory()
{
    // Members still to come have no maker yet and give null.
    static const Factory table({
        {"GRADIENT_BASED_OUTLIER_REJECTOR", Factory::make<Gradient2DRejector>},
        {"TEXTURE_BASED_OUTLIER_REJECTOR", Factory::make<OrTextureBased>},
        {"COLOR_BASED_OUTLIER_REJECTOR", Factory::make<OrColorBased>},
        {"COLOR_BASED_FINGER_OUTLIER_REJECTOR", Factory::make<OrFingerColorBased>},
        {"MULTIPLE_OUTLIER_REJECTOR", Factory::make<OrDirector>},
        {"EMPTY_OUTLIER_REJECTOR", Factory::make<Empty2DRejector>},
        {"MORPHOLOGICAL_OUTLIER_REJECTOR", Factory::make<OrMorphological>},
        {"MEAN_SHIFT_OUTLIER_REJECTOR", Factory::make<OrMeanShift>},
        {"FIST_MEAN_SHIFT_OUTLIER_REJECTOR", nullptr},
    });
    // A function-local static, so the table is built once on first use, and C++ guarantees a
    // single initialisation across threads. A null maker entry makes create() return null for that
    // string.
    return table;
}

std::unique_ptr<OutlierRemover2D> OutlierRemover2D::create(const std::string& type, PIPELINE_STATE state,
                                                           VC_CAMERA camera, const ZarunCache& cache)
{
    return factory().create(type, state, camera, cache);
}

OutlierRemover2D::OutlierRemover2D(std::string name, PIPELINE_STATE state, VC_CAMERA camera,
                                   const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache), m_camera(camera)
{
}

OutlierRemover2D::~OutlierRemover2D() = default;

RESULT OutlierRemover2D::init(data_abstraction::ParameterSet& /*params*/) { return RESULT_OK; }

ICandidates2D& OutlierRemover2D::slotList(const ICandidates2D& input, ICandidates2D** output)
{
    // A filled slot is returned untouched, so the caller's list is reused and keeps its own image
    // size.
    if (*output == nullptr) {
        if (!m_madeOutput) {
            // The owned list takes the image size of the first input that meets a null slot. Later
            // null slots reuse this same list even if their input has another size.
            m_madeOutput = std::make_unique<ListCandidates2D>(input.getHeight(), input.getWidth());
        }
        *output = m_madeOutput.get();
    }
    return **output;
}

ICandidates2D& OutlierRemover2D::prepareOutput(const ICandidates2D& input, ICandidates2D** output)
{
    ICandidates2D& list = slotList(input, output);
    m_output = &list;
    // The copy overwrites whatever the list held from the previous frame, so members only remove
    // candidates from it afterwards.
    list = input;
    return list;
}

bool OutlierRemover2D::zoneChanged()
{
    const auto& handler = getCache().m_physicalRoiHandler;
    // Without a handler the zone counts as unchanged, and the stored zone stays as it was.
    if (!handler) return false;
    const data_abstraction::PhysicalROI& zone = handler->getRoi();
    if (zone == m_zone) return false;
    m_zone = zone;
    return true;
}

bool OutlierRemover2D::workImagesOutdated(const cv::Mat& probe, const data_abstraction::ZarunFrame& frame)
{
    // Evaluated before the size test and not short-circuited, so the stored zone is updated on
    // every call, even when the size test alone would already return true.
    const bool changed = zoneChanged();
    return changed || probe.rows != frame.rows || probe.cols != frame.cols;
}

const std::string& OutlierRemover2D::cameraWord() const
{
    const bool known = m_camera == data_abstraction::VC_MASTER || m_camera == data_abstraction::VC_SLAVE;
    // Any camera other than master and slave maps to the third name.
    return data_abstraction::VC_CAMERA_NAMES[known ? m_camera : 2];
}

RESULT OutlierRemover2D::writeOutput(InterRltWriter& writer, const std::string& tag) const
{
    return writeList(writer, tag, *m_output);
}

RESULT OutlierRemover2D::writeList(InterRltWriter& writer, const std::string& tag, const ICandidates2D& list) const
{
    const auto& handler = getCache().m_physicalRoiHandler;
    if (!handler) {
        ZARUN_REPORT_ERROR("No interaction-zone handler in the pipeline cache");
        return RESULT_FAILURE;
    }
    return writer.insertRlt(*handler, tag, list, m_camera);
}

RESULT OutlierRemover2D::exportIntermediateResults(InterRltWriter& writer) const
{
    if (m_output == nullptr) return RESULT_OK;
    ZARUN_CHECK(writeOutput(writer, m_camera == data_abstraction::VC_MASTER ? "OR2_M" : "OR2_S"));
    return RESULT_OK;
}

RESULT OutlierRemover2D::exportTaggedResults(InterRltWriter& writer, const std::string& tag) const
{
    // Unlike the untagged export, a missing output here is a failure (-1).
    if (m_output == nullptr) return RESULT_FAILURE;
    writeOutput(writer, tag);
    return RESULT_OK;
}

cv::Point OutlierRemover2D::candidatePixel(const Candidate2D& candidate)
{
    const auto toInt = [](float value) {
        const double t = data_abstraction::truncatedCoordinate(value);
        // Written as a negated comparison so that NaN also falls here and becomes INT_MIN. For
        // example, 3.7 gives 3, -2.5 gives -2, and 1e12 saturates to INT_MAX.
        if (!(t > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
        if (t >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        return static_cast<int>(t);
    };
    return {toInt(candidate.x), toInt(candidate.y)};
}

float OutlierRemover2D::featureCoverageScore(const Candidate2D& candidate, const cv::Point& anchor,
                                             const std::vector<linemod::Feature>& features, const cv::Mat& map)
{
    const cv::Point pixel = candidatePixel(candidate);
    // In 64 bits: a far-off candidate must not wrap into the map.
    const int64_t cornerX = static_cast<int64_t>(pixel.x) - anchor.x;
    const int64_t cornerY = static_cast<int64_t>(pixel.y) - anchor.y;
    float sum = 0.0f;
    int counted = 0;
    for (const linemod::Feature& f : features) {
        const int64_t col = cornerX + f.x;
        const int64_t row = cornerY + f.y;
        // Features whose map position is off the image are skipped and are not counted in the
        // denominator.
        if (row < 0 || col < 0 || row >= map.rows || col >= map.cols) continue;
        // Integer division by 255: only a pixel of exactly 255 adds 1, and every lower value adds
        // 0.
        sum += static_cast<float>(map.at<uint8_t>(static_cast<int>(row), static_cast<int>(col)) / 255);
        ++counted;
    }
    // Example: 4 features, 2 inside the map, and one of those on a 255 pixel gives 1 / 2 × 100 =
    // 50. If all 4 fall outside the map, the score is 0.
    return counted == 0 ? 0.0f : sum / static_cast<float>(counted) * 100.0f;
}

} // namespace halvern_sdk::zarun

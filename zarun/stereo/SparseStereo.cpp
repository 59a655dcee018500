/*
 * Builds the sparse-stereo kinds by type string and runs the part of their work they share. init()
 * reads the common keys in batches, checking the reader after each batch, validates them, builds
 * the patch comparer and, when the cache has a zone handler, turns the blob distance range into
 * disparity bounds before handing over to the kind's initImpl. resetImpl() narrows that band to a
 * usable zone depth range. process() fills the output slot, keeps only finger candidates from both
 * cameras and calls processImpl. The export and the "Stereo" window read the last output and the
 * debug images the kind kept.
 */
#include "zarun/stereo/SparseStereo.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <cstdio>
#include <utility>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/GeometricalCalibData.h"
#include "data_abstraction/InterRltWriter.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/scales/utils/ImageOperations.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/stereo/sparse_stereo/CorrelationBasedSparseStereo.h"
#include "zarun/stereo/sparse_stereo/TemplateBasedSparseStereo.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::ICandidates2D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates2D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterReader;

const SparseStereo::Factory& SparseStereo::factory()
{
    static const Factory table({
        {"CORRELATION_BASED_SPARSE_STEREO", Factory::make<CorrelationBasedSparseStereo>},
        {"TEMPLATE_BASED_SPARSE_STEREO", Factory::make<TemplateBasedSparseStereo>},
    });
    return table;
}

std::unique_ptr<SparseStereo> SparseStereo::create(const std::string& type, PIPELINE_STATE state,
                                                   const ZarunCache& cache)
{
    return factory().create(type, state, cache);
}

SparseStereo::SparseStereo(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache), m_comparer(&cache)
{
}

SparseStereo::~SparseStereo() = default;

RESULT SparseStereo::init(data_abstraction::ParameterSet& params)
{
    // Reset before any key is read, so an init that fails part way leaves these at -1 rather than
    // holding values from an earlier run.
    m_dispLow = m_dispHigh = -1.0f;
    m_minBlobDistance = m_maxBlobDistance = -1.0f;
    m_stereoConfidenceTh = -1.0f;
    m_rowTolerance = -1;
    m_localizationError = cv::Size(-1, -1);
    m_minFingerWidth = m_maxFingerWidth = -1;
    // A fresh empty list of the module's own becomes the last output, so the export has a list to
    // write before the first frame.
    m_initOutput = std::make_unique<ListCandidates3D>();
    m_lastOutput = m_initOutput.get();

    ParameterReader read(params);
    int metric = 0, patchWidth = 0, patchHeight = 0;
    read("metric", metric)("patch_width", patchWidth)("patch_height", patchHeight);
    if (!read.ok()) return read.result();
    // Only metrics 0 to 5 have a cost.
    if (metric < 0 || metric > 5) return RESULT_FAILURE;

    float gradientContribute = 0.0f;
    read("gradient_image_contribute", gradientContribute);
    if (!read.ok()) return read.result();
    // The negated test also rejects NaN, which fails both comparisons: 0.3 passes, 1.5 fails.
    if (!(gradientContribute >= 0.0f && gradientContribute <= 1.0f)) {
        ZARUN_REPORT_ERROR("gradient_image_contribute should be between 0 and 1");
        return RESULT_FAILURE;
    }

    bool slaveRefinementOnly = false;
    // The next read.ok() covers this whole chain and the calibration, so a missing key here
    // returns the reader's result before anything is validated.
    read("median_kernel_size", m_medianKernelSize)("slave_refinement_only", slaveRefinementOnly)(
        "stereo_confidence_th", m_stereoConfidenceTh)("stereo_n_rows_tolerance", m_rowTolerance)(
        "min_finger_width", m_minFingerWidth)("max_finger_width", m_maxFingerWidth)("disparity_resolution",
                                                                                    m_disparityResolution);
    data_abstraction::GEOMETRICAL_CALIB_DATA calib;
    read("calibration_data", calib);
    if (!read.ok()) return read.result();
    // The search's depth range widens by what this many pixels of disparity
    // are in depth.
    if (!(std::abs(m_disparityResolution) <= static_cast<float>(data_abstraction::LARGEST_IMAGE_SIDE))) {
        ZARUN_REPORT_ERROR("Parameter disparity_resolution exceeds " +
                           std::to_string(data_abstraction::LARGEST_IMAGE_SIDE) +
                           " pixels: " + std::to_string(m_disparityResolution));
        return RESULT_BAD_PARAMETER;
    }
    // A calibration without a master projection fails with no report. Only the reprojection matrix
    // is kept, cloned so it shares no data with the local calib.
    if (calib.P_master.empty()) return RESULT_FAILURE;
    m_reprojection = calib.Reprojection.clone();

    int colError = 0, rowError = 0, minBlob = 0, maxBlob = 0;
    float hammingFraction = 0.0f;
    read("max_row_localization_error", rowError)("max_col_localization_error", colError)(
        "min_blob_distance", minBlob)("max_blob_distance", maxBlob)("brief_descriptors_max_hamming_distance",
                                                                     hammingFraction);
    if (!read.ok()) return read.result();
    // cv::Size is (width, height), so the column error goes first. localizationErrorProblem
    // returns an empty string when the pair is acceptable and a message otherwise.
    m_localizationError = cv::Size(colError, rowError);
    if (const std::string problem = PatchComparer::localizationErrorProblem(m_localizationError); !problem.empty()) {
        ZARUN_REPORT_ERROR(problem);
        return RESULT_BAD_PARAMETER;
    }
    m_minBlobDistance = static_cast<float>(minBlob);
    m_maxBlobDistance = static_cast<float>(maxBlob);

    // The comparer from the constructor holds only the cache; here it is replaced by one that
    // carries the metric, patch size, localisation error and the other comparison settings.
    m_comparer = PatchComparer(m_cache, metric, cv::Size(patchWidth, patchHeight), m_localizationError,
                               slaveRefinementOnly, gradientContribute, hammingFraction);

    // Without a handler the bounds stay at -1. The far distance is pushed farther by the depth
    // that m_disparityResolution pixels of disparity span there, and dispLow comes from that. The
    // near distance is pulled closer the same way to give dispHigh. The stored blob distances
    // themselves stay unwidened here.
    if (const auto& h = getCache().m_physicalRoiHandler) {
        m_dispLow = h->depth2Disparity(m_maxBlobDistance + h->depthResolution(m_maxBlobDistance, m_disparityResolution));
        m_dispHigh =
            h->depth2Disparity(m_minBlobDistance - h->depthResolution(m_minBlobDistance, m_disparityResolution));
    }
    // The kind's own keys are read last, so it can rely on the shared fields and the comparer
    // being set.
    return initImpl(params);
}

RESULT SparseStereo::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    const auto& h = getCache().m_physicalRoiHandler;
    // With no handler there is nothing to refresh, and this is not an error.
    if (!h) return RESULT_OK;
    m_zone = h->getRoi();
    const auto& z = roi.box3D.zRange;
    // FLT_MIN is the smallest positive float, so a near end of zero or below fails, and so does a
    // far end of FLT_MAX or infinity; then the band from init stays. Unlike init, this stores the
    // widened distances themselves and takes the bounds straight from them.
    if (z.first > FLT_MIN && z.second < FLT_MAX) {
        m_minBlobDistance = z.first - h->depthResolution(z.first, m_disparityResolution);
        m_maxBlobDistance = z.second + h->depthResolution(z.second, m_disparityResolution);
        m_dispLow = h->depth2Disparity(m_maxBlobDistance);
        m_dispHigh = h->depth2Disparity(m_minBlobDistance);
    }
    // Runs on every reset, usable zone or not, so the comparer always has the handler's current
    // working size and starts without a matcher.
    m_comparer.setWorkingImageSize(static_cast<int>(h->getWorkingCols()), static_cast<int>(h->getWorkingRows()));
    m_comparer.resetTemplateMatcher();
    return RESULT_OK;
}

RESULT SparseStereo::process(const data_abstraction::ZarunFrame& frame, const ICandidates2D& master,
                             const ICandidates2D& slave, ICandidates3D** output,
                             data_abstraction::ParameterSet* intermediateResults)
{
    // The list is emptied and recorded before the kind runs, so a failing processImpl leaves an
    // empty last output rather than an earlier frame's matches.
    if (*output == nullptr) {
        if (!m_madeOutput) m_madeOutput = std::make_unique<ListCandidates3D>();
        *output = m_madeOutput.get();
    }
    (*output)->clear();
    m_lastOutput = *output;

    // Only "finger" candidates are paired; "finger_inverted" and unset ones
    // never reach the kinds.
    const auto fingersOf = [](const ICandidates2D& source) {
        ListCandidates2D copy;
        copy = source;
        ListCandidates2D fingers(copy.getHeight(), copy.getWidth());
        std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(copy.createIterator());
        if (it) {
            for (const Candidate2D* c = it->first(); !it->isDone(); c = it->next()) {
                if (c->templateClass == data_abstraction::TEMPLATE_CLASS_FINGER) fingers.add(*c);
            }
        }
        return fingers;
    };
    // Both lists are local, so processImpl may change them through its non-const references
    // without touching the caller's lists.
    ListCandidates2D masterCopy = fingersOf(master);
    ListCandidates2D slaveCopy = fingersOf(slave);
    return processImpl(frame, masterCopy, slaveCopy, output, intermediateResults);
}

RESULT SparseStereo::exportIntermediateResults(data_abstraction::InterRltWriter& writer) const
{
    // Before init() there is no output to write.
    if (m_lastOutput == nullptr) return RESULT_OK;
    const auto& handler = getCache().m_physicalRoiHandler;
    if (!handler) {
        ZARUN_REPORT_ERROR("No interaction-zone handler in the pipeline cache");
        return RESULT_FAILURE;
    }
    ZARUN_CHECK(writer.insertRlt(*handler, "SST", *m_lastOutput));
    return RESULT_OK;
}

RESULT SparseStereo::visualize(const data_abstraction::ZarunFrame& frame, data_abstraction::ParameterSet&)
{
    // Nothing to show before a kind has kept a frame's images.
    if (m_debugImages[0].empty() || m_lastOutput == nullptr) return RESULT_OK;
    cv::Mat view;
    // The drawing may leave the view empty; then nothing is labelled or shown.
    utils::drawStereoMatches(m_debugImages[0], m_debugImages[1], m_lastOutput, view);
    if (view.empty()) return RESULT_OK;

    char text[64];
    std::snprintf(text, sizeof text, "Number of correspondences : %i", static_cast<int>(m_lastOutput->size()));
    cv::putText(view, text, {20, 20}, 5, 0.8, cv::Scalar(255, 0, 0), 1, cv::LINE_AA);
    cv::putText(view, "", {20, 40}, 5, 0.8, cv::Scalar(255, 0, 0), 1, cv::LINE_AA);

    // With an empty list both candidates keep u and v at 0, so their marks are drawn relative to
    // the image origin.
    Candidate3D top, nearest;
    top.u = top.v = nearest.u = nearest.v = 0.0f;
    // Starting at the frame's row count means only a candidate above the bottom row can be
    // top-most. v is truncated and the test is strict, so rows 40.2 and 40.7 tie at 40 and
    // whichever is met first stays.
    int topRow = frame.rows;
    float nearestZ = 2147483648.0f;
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(m_lastOutput->createIterator());
    if (it) {
        for (const Candidate3D* c = it->first(); !it->isDone(); c = it->next()) {
            if (static_cast<int>(c->v) < topRow) {
                topRow = static_cast<int>(c->v);
                top = *c;
            }
            if (c->z < nearestZ) {
                nearestZ = c->z;
                nearest = *c;
            }
        }
    }
    // The nearest candidate gets a white ring of radius 12, with its z rounded to a whole number
    // and drawn 100 pixels to its left.
    const cv::Point nearestAt(static_cast<int>(nearest.u), static_cast<int>(nearest.v));
    cv::circle(view, nearestAt, 12, cv::Scalar(255, 255, 255), 1);
    std::snprintf(text, sizeof text, "%3.0f", static_cast<double>(nearest.z));
    cv::putText(view, text, nearestAt - cv::Point(100, 0), 0, 1.0, cv::Scalar(0, 255, 0), 1, cv::LINE_8);
    // The top-most candidate gets its auxValue, to three decimals, 100 pixels to its left, and its
    // z 50 pixels below that.
    const cv::Point topAt(static_cast<int>(top.u), static_cast<int>(top.v));
    std::snprintf(text, sizeof text, "%1.3f", static_cast<double>(top.auxValue));
    cv::putText(view, text, topAt - cv::Point(100, 0), 0, 1.0, cv::Scalar(0, 0, 255), 1, cv::LINE_8);
    std::snprintf(text, sizeof text, "%1.0f", static_cast<double>(top.z));
    cv::putText(view, text, topAt + cv::Point(-100, 50), 0, 1.0, cv::Scalar(0, 255, 0), 1, cv::LINE_8);
    // Replaces the view in the "Stereo" window on every call.
    cv::imshow("Stereo", view);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun

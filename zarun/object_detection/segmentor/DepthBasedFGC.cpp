/*
 * Turns dense stereo's disparity map into one camera's foreground mask, focused on the depth of
 * the selected tracked candidate. resetImpl derives the speckle tolerance from the zone's depth
 * range and picks the near or far dilation kernel. process first updates the depth focus from the
 * tracker feedback. It then invalidates disparities behind the focus and outside the dilated
 * running mask, removes small speckles and, optionally, everything outside a box around the
 * candidate. Last, it replaces the running mask with the dilated result; initImpl must run first
 * so the kernels and smoother exist.
 */
#include "zarun/object_detection/segmentor/DepthBasedFGC.h"

#include <cmath>
#include <cstdint>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;

namespace {

// An elliptic kernel width wide and width + extraHeight tall: 9 and 4 give 9 x 13.
cv::Mat ellipse(int width, int extraHeight)
{
    return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(width, width + extraHeight));
}

void dilateInPlace(cv::Mat& image, const cv::Mat& kernel)
{
    // With the default border value, pixels beyond the image do not add to the dilation.
    cv::dilate(image, image, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
}

} // namespace

DepthBasedFGC::DepthBasedFGC(const std::string& type, data_abstraction::VC_CAMERA camera, const ZarunCache& cache)
    : ForegroundContour(type, camera, cache)
{
}

DepthBasedFGC::~DepthBasedFGC() = default;

RESULT DepthBasedFGC::initImpl(ParameterSet& params)
{
    int shortSize = 0, shortIncrement = 0, longSize = 0, longIncrement = 0;
    float alpha = 0.0f;
    data_abstraction::ParameterReader read(params);
    read("dilation_size_short", shortSize)("dilation_vert_increment_short", shortIncrement);
    // In 64 bits: the height is a sum of two values from the file.
    read.requireImageSide("dilation_size_short", shortSize)
        .requireImageSide("dilation_size_short + dilation_vert_increment_short", int64_t{shortSize} + shortIncrement);
    if (!read.ok()) return read.result();
    // Checked after the side checks; size 5 with increment -5 gives height 0 and is refused.
    if (shortSize < 1 || shortSize + shortIncrement < 1) {
        ZARUN_REPORT_ERROR("The near-range dilation kernel needs a positive width and height");
        return RESULT_BAD_PARAMETER;
    }
    m_shortKernel = ellipse(shortSize, shortIncrement);
    read("dilation_size_long", longSize)("dilation_vert_increment_long", longIncrement);
    read.requireImageSide("dilation_size_long", longSize)
        .requireImageSide("dilation_size_long + dilation_vert_increment_long", int64_t{longSize} + longIncrement);
    if (!read.ok()) return read.result();
    if (longSize < 1 || longSize + longIncrement < 1) {
        ZARUN_REPORT_ERROR("The far-range dilation kernel needs a positive width and height");
        return RESULT_BAD_PARAMETER;
    }
    m_longKernel = ellipse(longSize, longIncrement);
    // The far kernel stays active until resetImpl chooses one from the zone's depth.
    m_activeKernel = m_longKernel;

    read("alpha_z", alpha);
    if (!read.ok()) return read.result();
    // State 0 and uninitialised, so the first selected candidate's depth is taken as is.
    m_depthSmoother = std::make_unique<DepthSmoother>(DepthSmoother{alpha, 1.0f - alpha, 0.0f, false});

    read("use_predicted_disparity_noise", m_usePredictedDisparityNoise)("zfocus_depth_slack", m_zfocusDepthSlack)(
        "zfocus_width_slack", m_zfocusWidthSlack)("zfocus_height_slack", m_zfocusHeightSlack)(
        "zfocus_reset_frames", m_zfocusResetFrames)("use_localisation_mask", m_useLocalisationMask)(
        "localize_fgc_mask", m_localizeFgcMask)("disparity_resolution", m_disparityResolution)(
        "max_speckle_size", m_maxSpeckleSize);
    if (!read.ok()) return read.result();

    m_hasTrackedCandidate = false;
    m_framesWithoutSelection = 0;
    return RESULT_OK;
}

void DepthBasedFGC::resetSmoother()
{
    // The alphas stay; only the running depth and its flag are cleared.
    if (m_depthSmoother) {
        m_depthSmoother->state = 0.0f;
        m_depthSmoother->initialised = false;
    }
}

RESULT DepthBasedFGC::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    const PhysicalROIHandler& handler = *m_context->m_physicalRoiHandler;
    const float zmin = roi.box3D.zRange.first;
    const float zmax = roi.box3D.zRange.second;
    const float res = m_disparityResolution;
    // The zone's depth range is widened by one depth-resolution step on each side.
    const float nearDepth = zmin - handler.depthResolution(zmin, res);
    const float farDepth = zmax + handler.depthResolution(zmax, res);
    // The disparity span between the widened near and far depths, scaled by 16 into the map's
    // fixed-point units as the thresholds in process are; filterSpeckles uses it as its largest
    // neighbour difference.
    m_maxDisparityDiff =
        (static_cast<double>(handler.depth2Disparity(nearDepth)) - handler.depth2Disparity(farDepth)) * 16.0;
    resetSmoother();
    m_hasTrackedCandidate = false;
    m_framesWithoutSelection = 0;
    // The mean of the widened near and far depths chooses the kernel: below kNearRangeDepth the
    // short one.
    m_activeKernel = (nearDepth + farDepth) / 2.0f < kNearRangeDepth ? m_shortKernel : m_longKernel;
    return RESULT_OK;
}

float DepthBasedFGC::updateFocus(const ListTrackerCandidates& feedback)
{
    float noise = 0.0f;
    // Works on a copy of the feedback and uses the first candidate flagged selected.
    ListTrackerCandidates candidates(feedback);
    const TrackerCandidate* selected = nullptr;
    for (uint64_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].selected) {
            selected = &candidates[i];
            break;
        }
    }
    if (selected && m_depthSmoother) {
        DepthSmoother& s = *m_depthSmoother;
        if (!s.initialised) {
            s.state = selected->z;
            s.initialised = true;
        } else {
            // Exponential smoothing of depth: alpha 0.25, state 800 and z 840 give 210 + 600 =
            // 810.
            s.state = s.alpha * selected->z + s.oneMinusAlpha * s.state;
        }
        m_trackedCandidate = *selected;
        m_trackedCandidate.z = s.state;
        m_hasTrackedCandidate = true;
        m_framesWithoutSelection = 0;
        // The spread's first entry is returned as the noise for the predicted-noise threshold; 0
        // when nothing is selected.
        noise = selected->uncertainty.stateSpread[0];
    } else {
        // Also reached when a candidate is selected but no smoother exists yet.
        ++m_framesWithoutSelection;
    }
    // The count must exceed zfocus_reset_frames: with 3, the fourth frame in a row without a
    // selection drops the track and its depth.
    if (m_framesWithoutSelection > m_zfocusResetFrames) {
        m_hasTrackedCandidate = false;
        m_framesWithoutSelection = 0;
        resetSmoother();
    }
    return noise;
}

cv::Mat DepthBasedFGC::localisationBox(const cv::Size& size) const
{
    const PhysicalROIHandler& handler = *m_context->m_physicalRoiHandler;
    // Two 3-D points offset by the width and height slack; the distance between their projections
    // gives the box's size in pixels.
    data_abstraction::Candidate3D p1(m_trackedCandidate);
    data_abstraction::Candidate3D p2(m_trackedCandidate);
    p1.x -= static_cast<float>(m_zfocusWidthSlack);
    p1.y -= static_cast<float>(m_zfocusHeightSlack);
    p2.x += static_cast<float>(m_zfocusWidthSlack);
    p2.y += static_cast<float>(m_zfocusHeightSlack);
    // In window state the points are projected into window coordinates, the frame of the mask.
    if (handler.getState() == ROI_HANDLER_WINDOW) {
        handler.project3Dto2DInROI(p1);
        handler.project3Dto2DInROI(p2);
    } else {
        handler.project3Dto2D(p1);
        handler.project3Dto2D(p2);
    }
    const float w = std::fabs(p2.u - p1.u);
    const float h = std::fabs(p1.v - p2.v);
    cv::Mat box = cv::Mat::zeros(size, CV_8UC1);
    // Centred on the candidate's image position; the casts truncate toward zero.
    const cv::Rect rect(static_cast<int>(m_trackedCandidate.u - w / 2.0f),
                        static_cast<int>(m_trackedCandidate.v - h / 2.0f), static_cast<int>(w),
                        static_cast<int>(h));
    // Clipped to the image; a box wholly outside leaves all zeros, which then invalidates every
    // disparity.
    const cv::Rect inside = rect & cv::Rect(0, 0, size.width, size.height);
    if (!inside.empty()) box(inside).setTo(255);
    return box;
}

RESULT DepthBasedFGC::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>&,
                              cv::Mat& runningMask, ListTrackerCandidates& feedback, ParameterSet&)
{
    if (!hasBothImages(frame)) return RESULT_FAILURE;

    // Without dense stereo in this frame the maps are missing or of another
    // window: refuse before anything changes.
    FrameDescriptor disparity;
    // Both maps are fetched and checked before updateFocus, so a refused frame leaves the focus
    // state untouched.
    FrameDescriptor invalid;
    ZARUN_CHECK(m_context->m_frameCache->getImage(m_camera, 0, 0, disparity));
    ZARUN_CHECK(m_context->m_frameCache->getImage(m_camera, 0, 2, invalid));
    if (disparity.image.type() != CV_16SC1 || disparity.image.size() != runningMask.size() ||
        invalid.image.empty() || invalid.image.channels() != 1 || invalid.image.size() != runningMask.size() ||
        runningMask.type() != CV_8UC1) {
        ZARUN_REPORT_ERROR("No disparity or invalid-disparity map of the mask's size for the " +
                           std::string(m_camera == data_abstraction::VC_SLAVE ? "slave" : "master") +
                           " camera: dense stereo did not run for this frame");
        return RESULT_FAILURE;
    }

    // Must run before the threshold below, which reads the smoothed depth and the noise.
    const float noise = updateFocus(feedback);

    m_dilatedMask = runningMask;
    // The dilated running mask bounds where disparities may survive.
    dilateInPlace(m_dilatedMask, m_activeKernel);

    m_disparity = disparity.image;
    const PhysicalROIHandler& handler = *m_context->m_physicalRoiHandler;
    if (m_hasTrackedCandidate) {
        const float z = m_trackedCandidate.z;
        float threshold = 0.0f;
        if (!m_usePredictedDisparityNoise) {
            // The focus depth pushed back by the slack and one resolution step; pixels whose
            // disparity is below that depth's disparity are invalidated.
            const float zf = z + static_cast<float>(m_zfocusDepthSlack);
            threshold = handler.depth2Disparity(zf + handler.depthResolution(zf, m_disparityResolution));
        } else {
            // Otherwise the focus depth's disparity less the candidate's noise.
            threshold = handler.depth2Disparity(z) - noise;
        }
        // Multiplied by 16 to match the CV_16S map's units.
        const double limit = static_cast<double>(threshold) * 16.0;
        cv::Mat behind;
        cv::compare(m_disparity, limit, behind, cv::CMP_LT);
        m_disparity.setTo(kInvalidDisparity, behind);
        // A 5x5 closing fills gaps narrower than the window between kept disparities.
        cv::morphologyEx(m_disparity, m_disparity, cv::MORPH_CLOSE,
                         cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)), cv::Point(-1, -1), 1,
                         cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    }

    m_disparity.setTo(kInvalidDisparity, m_dilatedMask == 0);

    // Dense stereo's kind-2 map is its invalid mask: where its matcher found
    // no disparity (textureless background, occlusions). Those pixels are no
    // evidence of anything in front of the camera; promoting them to the
    // nearest disparity would make blank background foreground. They read as
    // invalid in the disparity map too, so the foreground is the pixels with
    // a disparity that survived the clamp above.
    const bool localise = m_useLocalisationMask && m_hasTrackedCandidate;

    // filterSpeckles joins neighbours whose disparities differ by at most m_maxDisparityDiff, the
    // whole zone's span, and invalidates joined regions of up to max_speckle_size pixels.
    cv::filterSpeckles(m_disparity, kInvalidDisparity, m_maxSpeckleSize, m_maxDisparityDiff);
    if (localise && m_localizeFgcMask) {
        const cv::Mat box = localisationBox(m_disparity.size());
        m_disparity.setTo(kInvalidDisparity, box == 0);
    }

    // 255 where a valid disparity remains, else 0.
    m_mask = m_disparity > kInvalidDisparity;
    dilateInPlace(m_mask, m_activeKernel);
    // Replaces the running mask rather than narrowing it.
    runningMask = m_mask;
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun

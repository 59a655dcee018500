/*
 * Detects a tap as a two-stage state machine. A steady director first waits for the finger to hold
 * still, and then a flick director watches for the flick that follows. Each transition is
 * announced as an action event. Both directors are built at init from two configured entries, and
 * each also receives the tap module's other parameters. processImpl and reset move the tap state,
 * and visualize reads it under the worker lock. m_restSpot and m_restSpotKnown carry the finger's
 * position at the start of an attempt from one frame to the next.
 */
#include "zarun/tracking/action_module/HarlemTap.h"

#include <cmath>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/PipelineParams.h"

namespace halvern_sdk::zarun {

namespace {

// These type strings decide which director an entry builds. An entry with any other type is
// skipped without a report, and the check after the loop then fails because a director is missing.
const char* const STEADY_DIRECTOR_TYPE = "STEADY_DETECTOR_DIRECTOR";
const char* const FLICK_DIRECTOR_TYPE = "FLICK_DETECTOR_DIRECTOR";

std::string entryKey(int number) { return "additional_module_" + std::to_string(number); }

} // namespace

HarlemTap::HarlemTap(PIPELINE_STATE state, const ZarunCache& cache) : ActionModule("HarlemTap", state, cache) {}

HarlemTap::~HarlemTap() { stopWorker(); }

RESULT HarlemTap::initImpl(data_abstraction::ParameterSet& params)
{
    // Set before anything can fail, so a failed init still leaves the module looking for a hold.
    m_tapState = TAP_LOOKING_FOR_HOLD;
    // Everything but the two entries reaches the directors (and through them
    // their detectors) where they do not set a key themselves. A Parameter
    // is stored as itself, not wrapped.
    data_abstraction::ParameterSet inherited;
    // Copies every entry except the two director entries.
    for (const auto& [key, value] : params.entries()) {
        if (key != entryKey(1) && key != entryKey(2)) {
            inherited.set(key, value);
        }
    }

    for (int number = 1; number <= 2; ++number) {
        const std::string key = entryKey(number);
        // A missing entry, or one that does not hold module parameters, fails with
        // RESULT_BAD_PARAMETER and no report.
        if (!params.isDefined(key) || !params[key].holds<data_abstraction::PIPELINE_MODULE_PARAMS>()) {
            return RESULT_BAD_PARAMETER;
        }
        data_abstraction::PIPELINE_MODULE_PARAMS entry;
        params[key] >> entry;
        entry.params.merge(inherited);

        // If both entries name the same director type, the second entry replaces the first and the
        // other director stays null. The check after the loop then rejects the configuration.
        if (entry.type == STEADY_DIRECTOR_TYPE) {
            // The factory's result is moved into a temporary shared_ptr and cast. If the module
            // has some other class, the cast gives null and the module is freed with the
            // temporary.
            m_steadyDirector = std::dynamic_pointer_cast<SteadyDetectorDirector>(
                std::shared_ptr<ActionModule>(ActionModule::create(entry.type, getState(), getCache())));
            if (!m_steadyDirector) {
                ZARUN_REPORT_ERROR("Failed to create module!");
                return RESULT_BAD_PARAMETER;
            }
            // The director's initImpl builds its own detectors from the merged parameters.
            ZARUN_CHECK(m_steadyDirector->initImpl(entry.params));
        } else if (entry.type == FLICK_DIRECTOR_TYPE) {
            m_flickDirector = std::dynamic_pointer_cast<FlickDetectorDirector>(
                std::shared_ptr<ActionModule>(ActionModule::create(entry.type, getState(), getCache())));
            if (!m_flickDirector) {
                ZARUN_REPORT_ERROR("Failed to create module!");
                return RESULT_BAD_PARAMETER;
            }
            ZARUN_CHECK(m_flickDirector->initImpl(entry.params));
        }
    }

    if (!m_steadyDirector || !m_flickDirector) {
        ZARUN_REPORT_ERROR("Failed to create modules!");
        return RESULT_BAD_PARAMETER;
    }
    // The default of 0 turns stillResting off. When the key is absent or does not hold a float, an
    // attempt never restarts at rest and an abandoned attempt never keeps the hold.
    m_restRadius = 0.0f;
    if (params.isDefined("max_distance_from_steady_position") &&
        params["max_distance_from_steady_position"].holds<float>()) {
        params["max_distance_from_steady_position"] >> m_restRadius;
    }
    return RESULT_OK;
}

bool HarlemTap::stillResting(const data_abstraction::ITrackerCandidates& candidates,
                             data_abstraction::TrackerCandidate& now) const
{
    // Returns false when the radius is off, no rest spot is recorded, or there is no first
    // candidate. When a first candidate exists, `now` is filled from it.
    if (m_restRadius <= 0.0f || !m_restSpotKnown || !firstCandidate(candidates, now)) return false;
    const data_abstraction::Candidate3D& start = m_restSpot;
    const float dx = now.x - start.x, dy = now.y - start.y, dz = now.z - start.z;
    // The distance is 3D Euclidean and the bound is inclusive. Example: spot (0,0,0), finger at
    // (3,4,0) and radius 5 give a distance of 5, so the finger counts as resting.
    return std::sqrt(dx * dx + dy * dy + dz * dz) <= m_restRadius;
}

RESULT HarlemTap::raise(const data_abstraction::Candidate3D& position, int32_t kind, int32_t actionClass)
{
    ZARUN_ACTION_DESCRIPTOR descriptor;
    descriptor.x = position.x;
    descriptor.y = position.y;
    descriptor.z = position.z;
    descriptor.kind = kind;
    descriptor.actionClass = actionClass;
    // Only the position's x, y and z are copied into the descriptor, together with the event kind
    // and the class.
    return throwActionEvent(descriptor, true);
}

RESULT HarlemTap::processImpl(const data_abstraction::ZarunFrame& frame,
                              const data_abstraction::ITrackerCandidates& candidates,
                              data_abstraction::ParameterSet* intermediateResults)
{
    // The directors are null when init failed or never ran.
    if (!m_steadyDirector || !m_flickDirector) {
        ZARUN_REPORT_ERROR("Failed to create modules!");
        return RESULT_FAILURE;
    }
    switch (m_tapState.load()) {
    case TAP_LOOKING_FOR_HOLD: {
        ZARUN_CHECK(m_steadyDirector->processImpl(frame, candidates, intermediateResults));
        // Until the steady director reports STEADY, the tap stays here and the steady director
        // keeps running on later frames.
        if (m_steadyDirector->m_state != STEADY) {
            return RESULT_OK;
        }
        m_tapState = TAP_IN_PROGRESS;
        // The flick director is forced to idle so that a DETECTED or REJECTED state left from an
        // earlier attempt is not read again. Clearing the rest spot makes the next frame record a
        // new one.
        m_flickDirector->m_state = FLICK_IDLE;
        m_restSpotKnown = false;
        ZARUN_CHECK(raise(m_steadyDirector->m_position, ACTION_STEADY_HOLD, ACTION_CLASS_HAND));
        return RESULT_OK;
    }
    case TAP_IN_PROGRESS: {
        // The attempt starts where the finger is in the first frame after
        // the hold. While the finger still rests there, the attempt starts
        // afresh with every frame, from that same spot: its time limits bound
        // the flick, not the rest before it. An attempt that ran on from the
        // hold ended in the first frames of a tap made late in it, and the
        // tap was lost.
        data_abstraction::TrackerCandidate resting;
        // If this frame has no candidate, the spot stays unknown and is tried again on the next
        // frame.
        if (!m_restSpotKnown) {
            if (firstCandidate(candidates, resting)) {
                m_restSpot = resting;
                m_restSpotKnown = true;
            }
            ZARUN_CHECK(m_flickDirector->processImpl(frame, candidates, intermediateResults));
        } else if (m_flickDirector->m_state == FLICK_IDLE && stillResting(candidates, resting)) {
            // The director is reset on every such frame and fed a one-entry list at the recorded
            // spot instead of the real candidates. Movement within the radius is therefore seen as
            // none. The entry keeps the current candidate's other fields and takes only x, y and z
            // from the spot.
            ZARUN_CHECK(m_flickDirector->reset(data_abstraction::PhysicalROI()));
            resting.x = m_restSpot.x;
            resting.y = m_restSpot.y;
            resting.z = m_restSpot.z;
            data_abstraction::ListTrackerCandidates atRest;
            atRest.add(resting);
            ZARUN_CHECK(m_flickDirector->processImpl(frame, atRest, intermediateResults));
        } else {
            ZARUN_CHECK(m_flickDirector->processImpl(frame, candidates, intermediateResults));
        }
        switch (m_flickDirector->m_state) {
        case FLICK_DETECTED:
        case FLICK_REJECTED: {
            // DETECTED becomes a tap and REJECTED becomes an abandoned tap. Both are reported at
            // the flick director's position.
            const int32_t kind = m_flickDirector->m_state == FLICK_DETECTED ? ACTION_TAP : ACTION_TAP_ABANDONED;
            ZARUN_CHECK(raise(m_flickDirector->m_position, kind, ACTION_CLASS_FLICK));
            // An attempt that ran out while the finger rested where it began
            // leaves the hold standing: the next attempt starts at once.
            // Waiting for a fresh hold lost a tap made in that time.
            data_abstraction::TrackerCandidate now;
            // The tap state stays in progress here. Clearing the spot makes the next frame record
            // the finger's position afresh, and the new hold event carries the current position.
            if (kind == ACTION_TAP_ABANDONED && stillResting(candidates, now)) {
                m_restSpotKnown = false;
                ZARUN_CHECK(raise(now, ACTION_STEADY_HOLD, ACTION_CLASS_HAND));
                m_flickDirector->m_state = FLICK_IDLE;
                return RESULT_OK;
            }
            m_tapState = TAP_LOOKING_FOR_HOLD;
            // Without this, the steady director would keep its STEADY state. On the next frame its
            // detectors would be started from STEADY, and it could report a hold again at once.
            m_steadyDirector->m_state = NOT_STEADY;
            return RESULT_OK;
        }
        case FLICK_LEAVING:
            // This event is raised on every frame in which the flick director reports
            // FLICK_LEAVING.
            ZARUN_CHECK(raise(m_flickDirector->m_position, ACTION_FLICK_STARTED, ACTION_CLASS_FLICK));
            return RESULT_OK;
        default:
            return RESULT_OK;
        }
    }
    default:
        // Only the two tap states are handled. Any other value fails the frame.
        ZARUN_REPORT_ERROR("Invalid state");
        return RESULT_FAILURE;
    }
}

RESULT HarlemTap::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    // The base reset runs first, then the tap state is set and both directors are reset. This
    // always returns RESULT_OK, whatever the directors' resets give.
    ActionModule::resetImpl(roi);
    m_tapState = TAP_LOOKING_FOR_HOLD;
    if (m_steadyDirector) {
        m_steadyDirector->reset(roi);
    }
    if (m_flickDirector) {
        m_flickDirector->reset(roi);
    }
    return RESULT_OK;
}

RESULT HarlemTap::visualize(const data_abstraction::ZarunFrame& frame,
                            data_abstraction::ParameterSet& intermediateResults)
{
    std::unique_lock<std::mutex> lock = lockAgainstWorker();
    if (!m_steadyDirector || !m_flickDirector) {
        return RESULT_OK;
    }
    cv::Mat image;
    // Takes image 0. If the frame has none, show() draws nothing, but the directors still draw
    // their own views below.
    frame.getImage(image, 0);
    const auto show = [&](const cv::Scalar& colour, const char* text) {
        if (image.empty()) return;
        // The circle is drawn at the steady director's image coordinates before the flip, so it is
        // mirrored together with the image. The text is drawn after the flip, so it reads
        // normally.
        const data_abstraction::Candidate3D& p = m_steadyDirector->m_position;
        cv::circle(image, cv::Point(static_cast<int>(p.u), static_cast<int>(p.v)), 10, colour, 5);
        cv::flip(image, image, 1);
        cv::putText(image, text, cv::Point(20, 20), cv::FONT_HERSHEY_PLAIN, 1.0, colour, 2);
        cv::imshow("Click Visualization", image);
    };
    // OpenCV colours are in BGR order: (255,0,0) is blue for the hold search and (0,255,0) is
    // green for the flick search.
    if (m_tapState == TAP_LOOKING_FOR_HOLD) {
        show(cv::Scalar(255, 0, 0), "Steady under detection!");
    } else if (m_tapState == TAP_IN_PROGRESS &&
               (m_flickDirector->m_state == FLICK_IDLE || m_flickDirector->m_state == FLICK_LEAVING)) {
        show(cv::Scalar(0, 255, 0),
             m_flickDirector->m_state == FLICK_IDLE ? "Flick under detection!" : "Flick started!");
    }
    // Each director draws its own view on every call, whatever the tap state is.
    m_steadyDirector->visualize(frame, intermediateResults);
    m_flickDirector->visualize(frame, intermediateResults);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun

/*
 * Keeps track hypotheses across frames and matches each frame's measurements to them inside a
 * gated ellipse, in image coordinates or, for the 3d subclass, in world coordinates. A matched
 * hypothesis takes the measurement and blends its confidence into its posterior. An unmatched one
 * decays and is dropped after more than "num_frames_to_die" misses, and leftover measurements
 * start new hypotheses. After a stable sort by posterior, a leader must stay first for more than
 * "num_frames_to_win" frames to become the selected track, the only one output. reset clears the
 * hypotheses; visualize and drawGate only draw.
 */
#include "zarun/tracking/candidate_prioritization/MultiHypothesisAssociator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;
using data_abstraction::ZarunFrame;

MultiHypothesisAssociator::MultiHypothesisAssociator(PIPELINE_STATE state, const ZarunCache& cache)
    : CandidatePrioritization("MULTI_HYPOTHESIS_ASSOCIATOR", state, cache)
{
}

MultiHypothesisAssociator::~MultiHypothesisAssociator() = default;

RESULT MultiHypothesisAssociator::init(ParameterSet& params)
{
    CandidatePrioritization::init(params);
    const RESULT present = data_abstraction::ParameterReader::requirePresent(
        params, {"num_frames_to_win", "num_frames_to_die", "association_method", "update_rate", "decay_rate",
                 "track_dist_max_x", "track_dist_max_y", "output_during_extrapolation"});
    if (present != RESULT_OK) return present;
    unsigned int win = 0, die = 0;
    std::string method;
    float update = 0, decay = 0, maxX = 0, maxY = 0;
    bool extrapolate = false;
    data_abstraction::ParameterReader read(params);
    read("num_frames_to_win", win)("num_frames_to_die", die)("association_method", method);
    read("update_rate", update)("decay_rate", decay)("track_dist_max_x", maxX)("track_dist_max_y", maxY);
    read("output_during_extrapolation", extrapolate);
    if (!read.ok()) return read.result();
    m_numFramesToWin = win;
    m_numFramesToDie = die;
    m_associationMethod = method;
    m_updateRate = update;
    m_decayRate = decay;
    m_outputDuringExtrapolation = extrapolate;
    // Gates are kept squared, so computeDistance below 1 means inside the ellipse. Example: limits
    // 10 and 5 with an offset of (6, 3) give 0.36 + 0.36 = 0.72, inside.
    m_xGate = maxX * maxX;
    m_yGate = maxY * maxY;
    return RESULT_OK;
}

RESULT MultiHypothesisAssociator::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    m_hypotheses.clear();
    return RESULT_OK;
}

float MultiHypothesisAssociator::computeDistance(const TrackerCandidate& hypothesis, const Candidate3D& candidate) const
{
    const float du = hypothesis.u - candidate.u;
    const float dv = hypothesis.v - candidate.v;
    return du * du / m_xGate + dv * dv / m_yGate;
}

RESULT MultiHypothesisAssociator::drawGate(cv::Mat& image, const TrackerCandidate& hypothesis,
                                           const cv::Scalar& colour) const
{
    // Full axes are twice the gate radii, truncated to whole pixels; a limit of 10.5 gives 21.
    const cv::Size full(static_cast<int>(std::trunc(2.0f * std::sqrt(m_xGate))),
                        static_cast<int>(std::trunc(2.0f * std::sqrt(m_yGate))));
    cv::ellipse(image, cv::RotatedRect(cv::Point2f(hypothesis.u, hypothesis.v), cv::Size2f(full), 0.0f), colour, 1,
                cv::LINE_8);
    return RESULT_OK;
}

RESULT MultiHypothesisAssociator::process(const ZarunFrame& frame, const ICandidates3D& candidates,
                                          ITrackerCandidates** output, ParameterSet* intermediates)
{
    ZARUN_CHECK(CandidatePrioritization::process(frame, candidates, output, intermediates));
    // Only a ListCandidates3D is accepted; any other container fails before any hypothesis
    // changes.
    const auto* list = dynamic_cast<const ListCandidates3D*>(&candidates);
    if (list == nullptr) {
        ZARUN_REPORT_ERROR("Not able to parst input as a list");
        return RESULT_FAILURE;
    }
    std::vector<Candidate3D> measurements;
    measurements.reserve(list->size());
    if (auto* it = list->createIterator()) {
        for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) measurements.push_back(*c);
        delete it;
    }

    // Any other method string matches nothing, so every hypothesis misses and every measurement
    // starts a new hypothesis.
    const bool closest = m_associationMethod == "closest";
    const bool highPosterior = m_associationMethod == "highPosterior";
    for (size_t h = 0; h < m_hypotheses.size();) {
        TrackerCandidate& hypothesis = m_hypotheses[h];
        size_t taken = measurements.size();
        float nearest = 1.0f;
        // "closest" scans every measurement and keeps the nearest inside the gate; "highPosterior"
        // takes the first one inside the gate, in input order. Hypotheses run in the last frame's
        // posterior order and a taken measurement is erased, so better hypotheses claim first and
        // none is shared.
        for (size_t m = 0; m < measurements.size() && (closest || highPosterior); ++m) {
            const float distance = computeDistance(hypothesis, measurements[m]);
            if (distance < nearest) {
                taken = m;
                nearest = distance;
                if (highPosterior) break;
            }
        }
        if (taken < measurements.size()) {
            // Only the Candidate3D part is overwritten, so the track fields persist while position
            // and confidence come from the measurement.
            static_cast<Candidate3D&>(hypothesis) = measurements[taken];
            hypothesis.missedFrames = 0;
            // Example: update_rate 0.2, posterior 0.5 and confidence 1 give 0.6.
            hypothesis.posterior =
                (1.0f - m_updateRate) * hypothesis.posterior + m_updateRate * hypothesis.confidence;
            measurements.erase(measurements.begin() + static_cast<std::ptrdiff_t>(taken));
            ++h;
            continue;
        }
        ++hypothesis.missedFrames;
        hypothesis.posterior *= m_decayRate;
        // A missed hypothesis has its confidence zeroed and its posterior shrunk by decay_rate.
        // With "num_frames_to_die" 2 it is erased on its third miss in a row; h does not advance
        // after an erase.
        hypothesis.confidence = 0.0f;
        if (hypothesis.missedFrames > m_numFramesToDie) {
            m_hypotheses.erase(m_hypotheses.begin() + static_cast<std::ptrdiff_t>(h));
        } else {
            ++h;
        }
    }
    for (const Candidate3D& m : measurements) m_hypotheses.emplace_back(m);

    // Stable: an older hypothesis stays before a new one of equal posterior.
    // A posterior that is not a number ranks last.
    auto better = [](const TrackerCandidate& a, const TrackerCandidate& b) {
        if (std::isnan(a.posterior)) return false;
        if (std::isnan(b.posterior)) return true;
        return a.posterior > b.posterior;
    };
    std::stable_sort(m_hypotheses.begin(), m_hypotheses.end(), better);

    if (m_hypotheses.empty()) return RESULT_OK;
    // winFrames counts consecutive frames in first place; any other hypothesis is reset to 0. With
    // "num_frames_to_win" 3 the leader is selected on its fourth straight frame.
    ++m_hypotheses.front().winFrames;
    for (size_t h = 1; h < m_hypotheses.size(); ++h) m_hypotheses[h].winFrames = 0;
    const TrackerCandidate* track = nullptr;
    if (m_hypotheses.front().winFrames > m_numFramesToWin) {
        m_hypotheses.front().selected = true;
        // Passes the selection on: the first other hypothesis found selected loses it.
        for (size_t h = 1; h < m_hypotheses.size(); ++h) {
            if (m_hypotheses[h].selected) {
                m_hypotheses[h].selected = false;
                break;
            }
        }
        track = &m_hypotheses.front();
    } else {
        // Until a leader wins, the last selected hypothesis stays the track while it survives,
        // even if it no longer leads.
        for (const TrackerCandidate& h : m_hypotheses) {
            if (h.selected) {
                track = &h;
                break;
            }
        }
    }
    // Only the Candidate3D part leaves as a new tracker candidate. An extrapolating track (missed
    // this frame) leaves only when "output_during_extrapolation" is set.
    if (track != nullptr && (m_outputDuringExtrapolation || track->missedFrames == 0)) {
        m_output->add(TrackerCandidate(static_cast<const Candidate3D&>(*track)));
    }
    return RESULT_OK;
}

RESULT MultiHypothesisAssociator::visualize(const ZarunFrame& frame, ParameterSet& /*params*/)
{
    // An empty frame size draws nothing.
    if (frame.rows <= 0 || frame.cols <= 0) return RESULT_OK;
    cv::Mat canvas = cv::Mat::zeros(frame.rows, frame.cols, CV_8UC3);
    const TrackerCandidate* top = nullptr;
    const TrackerCandidate* track = nullptr;
    for (const TrackerCandidate& h : m_hypotheses) {
        const cv::Point at(cvRound(h.u), cvRound(h.v));
        // One colour marks hypotheses matched this frame, another those extrapolating.
        cv::circle(canvas, at, 4, h.missedFrames > 0 ? cv::Scalar(0, 100, 150) : cv::Scalar(250, 250, 250),
                   cv::FILLED);
        // After process only the front hypothesis has winFrames above 0, so top is the current
        // leader.
        if (h.winFrames > 0) top = &h;
        if (h.selected) track = &h;
    }
    auto numbers = [](const TrackerCandidate& h) {
        char text[128];
        // Label: confidence, posterior, frames in the lead, missed frames.
        std::snprintf(text, sizeof(text), "%.2f %.2f %u %u", h.confidence, h.posterior, h.winFrames, h.missedFrames);
        return std::string(text);
    };
    if (top != nullptr) {
        const cv::Point at(cvRound(top->u), cvRound(top->v));
        cv::circle(canvas, at, 6, cv::Scalar(0, 255, 0), cv::FILLED);
        cv::putText(canvas, numbers(*top), at, cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(0, 255, 0), 1);
    }
    std::string status = "Not Tracking";
    if (track != nullptr) {
        status = track->missedFrames > 0 ? "Extrapolating" : "Tracking";
        const cv::Point at(cvRound(track->u), cvRound(track->v));
        cv::circle(canvas, at, 5, cv::Scalar(255, 0, 255), cv::FILLED);
        cv::putText(canvas, numbers(*track), at, cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(255, 0, 255), 1);
    }
    const cv::Scalar white(255, 255, 255);
    cv::putText(canvas, "# Tracks: " + std::to_string(m_hypotheses.size()), cv::Point(20, 20),
                cv::FONT_HERSHEY_PLAIN, 1.0, white, 1);
    cv::putText(canvas, status, cv::Point(20, 35), cv::FONT_HERSHEY_PLAIN, 1.0, white, 1);
    // Shown in the HighGUI window "Multi-track".
    cv::imshow("Multi-track", canvas);
    return RESULT_OK;
}

MultiHypothesisAssociator3d::MultiHypothesisAssociator3d(PIPELINE_STATE state, const ZarunCache& cache)
    : MultiHypothesisAssociator(state, cache)
{
}

MultiHypothesisAssociator3d::~MultiHypothesisAssociator3d() = default;

RESULT MultiHypothesisAssociator3d::init(ParameterSet& params)
{
    // Base init first, then the two keys only the 3d form needs.
    ZARUN_CHECK(MultiHypothesisAssociator::init(params));
    const RESULT present =
        data_abstraction::ParameterReader::requirePresent(params, {"track_dist_max_z", "calibration_data"});
    if (present != RESULT_OK) return present;
    float maxZ = 0;
    data_abstraction::GEOMETRICAL_CALIB_DATA calibration;
    data_abstraction::ParameterReader read(params);
    read("track_dist_max_z", maxZ)("calibration_data", calibration);
    if (!read.ok()) return read.result();
    // All three gates are scaled by 3, so along one axis alone a measurement is accepted out to
    // sqrt(3) times its limit (10 gives about 17.3). An offset of exactly the limit on all three
    // axes gives 1 and is refused.
    m_zGate = 3.0f * maxZ * maxZ;
    m_xGate *= 3.0f;
    m_yGate *= 3.0f;
    m_calibration = calibration;
    // An empty master projection fails init, even though the gates and calibration are already
    // stored.
    if (m_calibration.P_master.empty()) return RESULT_FAILURE;
    return RESULT_OK;
}

float MultiHypothesisAssociator3d::computeDistance(const TrackerCandidate& hypothesis,
                                                   const Candidate3D& candidate) const
{
    const float dx = hypothesis.x - candidate.x;
    const float dy = hypothesis.y - candidate.y;
    const float dz = hypothesis.z - candidate.z;
    return dx * dx / m_xGate + dy * dy / m_yGate + dz * dz / m_zGate;
}

RESULT MultiHypothesisAssociator3d::drawGate(cv::Mat& image, const TrackerCandidate& hypothesis,
                                             const cv::Scalar& colour) const
{
    // Without a ROI handler nothing is drawn; in window state the projection into the ROI is used.
    const auto& handler = getCache().m_physicalRoiHandler;
    if (!handler) return RESULT_OK;
    const bool window = handler->getState() == ROI_HANDLER_WINDOW;
    auto projected = [&](float dx, float dy, float dz) {
        Candidate3D c = hypothesis;
        c.x += dx;
        c.y += dy;
        c.z += dz;
        if (window) {
            handler->project3Dto2DInROI(c);
        } else {
            handler->project3Dto2D(c);
        }
        return c;
    };
    auto pixel = [](const Candidate3D& c) { return cv::Point(cvRound(c.u), cvRound(c.v)); };
    const float sx = std::sqrt(m_xGate), sy = std::sqrt(m_yGate), sz = std::sqrt(m_zGate);
    const Candidate3D alongX = projected(sx, 0, 0), alongY = projected(0, sy, 0);
    const Candidate3D nearZ = projected(0, 0, sz), farZ = projected(0, 0, -sz);
    // The ellipse's axes come from where the x and y gate ends project. The z gate, and the x and
    // y gates, are then drawn as lines between their projected ends.
    const cv::Size2f full(2.0f * std::fabs(alongX.u - hypothesis.u), 2.0f * std::fabs(alongY.v - hypothesis.v));
    cv::ellipse(image, cv::RotatedRect(cv::Point2f(hypothesis.u, hypothesis.v), full, 0.0f), colour, 1, cv::LINE_8);
    cv::line(image, pixel(nearZ), pixel(farZ), cv::Scalar(0, 200, 200), 1, cv::LINE_8);
    cv::line(image, pixel(projected(sx, 0, 0)), pixel(projected(-sx, 0, 0)), cv::Scalar(0, 100, 100), 1, cv::LINE_8);
    cv::line(image, pixel(projected(0, sy, 0)), pixel(projected(0, -sy, 0)), cv::Scalar(0, 100, 100), 1, cv::LINE_8);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun

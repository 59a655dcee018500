/*
 * Follows depth blobs over frames as wake-up hypotheses. Each process call measures the time since
 * the previous frame, removes hypotheses in the gate of a nearer one, lets each hypothesis take
 * the nearest blob in its gate or age, and opens a hypothesis for each group of blobs left over.
 * Nearer means larger disparityMax. init and reset clear the frame clock, so the first frame after
 * either adds no time.
 */
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/MultipleHypothesisBlobAssociator.h"

#include <cmath>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::HandBlobCandidate;

RESULT MultipleHypothesisBlobAssociator::init(data_abstraction::ParameterSet& params)
{
    std::vector<float> gate;
    data_abstraction::ParameterReader read(params);
    read("max_centroid_distance", gate);
    if (!read.ok()) return read.result();
    if (gate.size() != 3) {
        ZARUN_REPORT_ERROR("max_centroid_distance must be a 3 element vector<float>");
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(RESULT_FAILURE, __FILE__, __LINE__));
        return RESULT_FAILURE;
    }
    m_maxCentroidDistance = gate;
    m_previousTimeMs = 0;
    m_frameDeltaMs = 0;
    return RESULT_OK;
}

RESULT MultipleHypothesisBlobAssociator::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    m_previousTimeMs = 0;
    m_frameDeltaMs = 0;
    return RESULT_OK;
}

// Each axis is tested on its own, strictly: limits {50, 50, 100} with differences 40, 10 and 120
// fail on z.
bool MultipleHypothesisBlobAssociator::inGate(const Candidate3D& p, const Candidate3D& q) const
{
    return std::fabs(p.x - q.x) < m_maxCentroidDistance[0] && std::fabs(p.y - q.y) < m_maxCentroidDistance[1] &&
           std::fabs(p.z - q.z) < m_maxCentroidDistance[2];
}

RESULT MultipleHypothesisBlobAssociator::process(const data_abstraction::ZarunFrame& frame, const cv::Mat& /*mask*/,
                                                 const std::vector<HandBlobCandidate>& blobs,
                                                 std::list<WakeupHypothesis>& hypotheses)
{
    if (m_maxCentroidDistance.size() != 3) {
        ZARUN_REPORT_ERROR("The blob associator has not been initialised");
        return RESULT_FAILURE;
    }
    const uint64_t now = frame.timeStamp[0];
    // 32-bit unsigned subtraction keeps the step right across a wrap of the low bits; a previous
    // stamp of 0 also counts as no previous frame.
    m_frameDeltaMs = m_previousTimeMs == 0 ? 0u : static_cast<uint32_t>(now) - static_cast<uint32_t>(m_previousTimeMs);
    m_previousTimeMs = now;

    // Nearest first, so the pruning below keeps the nearer of two close hypotheses.
    hypotheses.sort([](const WakeupHypothesis& a, const WakeupHypothesis& b) {
        return a.blob.disparityMax > b.blob.disparityMax;
    });

    for (auto a = hypotheses.begin(); a != hypotheses.end(); ++a) {
        auto b = std::next(a);
        while (b != hypotheses.end()) {
            if (inGate(b->blob.centre, a->position)) {
                b = hypotheses.erase(b);
            } else {
                ++b;
            }
        }
    }

    std::vector<bool> claimed(blobs.size(), false);
    for (WakeupHypothesis& h : hypotheses) {
        int kept = -1;
        for (size_t j = 0; j < blobs.size(); ++j) {
            if (!inGate(blobs[j].centre, h.position)) continue;
            // Every blob in the gate is claimed, even one not chosen, so none of them opens a new
            // hypothesis.
            claimed[j] = true;
            if (kept < 0 || blobs[j].disparityMax > blobs[static_cast<size_t>(kept)].disparityMax) {
                kept = static_cast<int>(j);
            }
        }
        if (kept >= 0) {
            const HandBlobCandidate& blob = blobs[static_cast<size_t>(kept)];
            h.missingTime = 0;
            h.aliveTime += m_frameDeltaMs;
            h.addPositionSample(blob.centre);
            h.blob = blob;
        } else {
            h.missingTime += m_frameDeltaMs;
        }
    }

    for (size_t j = 0; j < blobs.size(); ++j) {
        if (claimed[j]) continue;
        claimed[j] = true;
        size_t best = j;
        for (size_t k = 0; k < blobs.size(); ++k) {
            // The gate is centred on the current best, which moves as nearer blobs turn up, so a
            // group can reach beyond the seed's gate.
            if (claimed[k] || !inGate(blobs[k].centre, blobs[best].centre)) continue;
            claimed[k] = true;
            if (blobs[k].disparityMax > blobs[best].disparityMax) best = k;
        }
        WakeupHypothesis h;
        h.position = blobs[best].centre;
        h.meanCopy = blobs[best].centre;
        h.blob = blobs[best];
        h.sampleCount = 1.0f;
        hypotheses.push_back(std::move(h));
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun

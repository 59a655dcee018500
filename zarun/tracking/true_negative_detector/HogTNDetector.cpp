/*
 * Checks the selected candidate with the HOG classifier once per frame and keeps each verdict as a
 * timed vote. processImpl casts, prunes and counts votes the same way the colour check does.
 * initImpl reads its two settings, gives the classifier the camera image size from the cache, then
 * initialises the classifier from the same parameter set.
 */
#include "zarun/tracking/true_negative_detector/HogTNDetector.h"

#include <algorithm>
#include <string>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

namespace {

// The invalid reference names the entry whose rotation is unset.
bool hasTemplate(const data_abstraction::Candidate3D& candidate)
{
    const data_abstraction::DatabaseEntryReference& reference = candidate.templateRef[data_abstraction::VC_MASTER];
    const data_abstraction::Database* database = reference.getDatabase();
    if (database == nullptr || reference.getIndex() >= database->size()) return false;
    // A valid reference whose entry has the rotation of a default-constructed DatabaseEntry counts
    // as having no template.
    return database->getEntry(reference.getIndex()).getRotation() != data_abstraction::DatabaseEntry().getRotation();
}

} // namespace

HogTNDetector::HogTNDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : TrueNegativeDetector("HogTNDetector", state, cache)
{
}

HogTNDetector::~HogTNDetector() = default;

RESULT HogTNDetector::initImpl(const data_abstraction::ParameterSet& params)
{
    int32_t window = 0, count = 0;
    data_abstraction::ParameterReader read(params);
    for (const auto& [key, value] : {std::pair<const char*, int32_t*>{"hog_timewindow_ms", &window},
                                     std::pair<const char*, int32_t*>{"hog_negative_count_to_shutdown", &count}}) {
        read(key, *value, std::string("The parameter ") + key + " is not defined.");
    }
    // Both settings are assigned only when both were read, and on failure the classifier is not
    // initialised.
    if (!read.ok()) return read.result();
    m_timeWindowMs = window;
    m_negativeCount = count;
    m_classifier.setCameraImageSize(algos::cameraImageOf(getCache()));
    return m_classifier.init(params, nullptr);
}

RESULT HogTNDetector::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    clearVotes();
    return RESULT_OK;
}

size_t HogTNDetector::negativeVotes() const
{
    return static_cast<size_t>(std::count_if(m_votes.begin(), m_votes.end(), [](const Vote& v) { return v.negative; }));
}

RESULT HogTNDetector::processImpl(const data_abstraction::ZarunFrame& frame,
                                  const data_abstraction::ITrackerCandidates& prioritized,
                                  const data_abstraction::ITrackerCandidates& /*tracked*/,
                                  data_abstraction::ITrackerCandidates** /*out*/, data_abstraction::PhysicalROI* /*roi*/,
                                  data_abstraction::ParameterSet* /*intermediates*/)
{
    const uint64_t t = frame.timeStamp[data_abstraction::VC_MASTER];
    m_lastCandidates = prioritized;
    const data_abstraction::TrackerCandidate* selected = selectedCandidate();
    // Nothing selected, or a selection without a template, casts no vote, but old votes are still
    // pruned and counted.
    if (selected != nullptr && hasTemplate(*selected)) {
        float verdict = 0.0f;
        ZARUN_CHECK(m_classifier.classify(frame, *selected, verdict, &getCache(), data_abstraction::VC_MASTER));
        // Only a verdict exactly equal to HOG_VERDICT_NEGATIVE counts as negative.
        m_votes.push_back({verdict == algos::HOG_VERDICT_NEGATIVE, t});
    }
    const uint64_t window = static_cast<uint64_t>(static_cast<int64_t>(m_timeWindowMs));
    while (!m_votes.empty() && t - m_votes.front().time > window) m_votes.pop_front();
    // With a window of 500 and a count of 2, negative votes at 100, 300 and 550 raise the event at
    // 550. At 601 the vote from 100 ages out (501 > 500), leaving two.
    if (static_cast<int64_t>(negativeVotes()) > static_cast<int64_t>(m_negativeCount)) {
        throwTerminationEvent(HOG_NEGATIVE);
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun

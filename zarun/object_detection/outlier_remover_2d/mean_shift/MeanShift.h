#pragma once
// The mean-shift clustering modules of the outlier removers: each moves
// finger candidates to the mode of a score-weighted density over position
// and template pose, then merges candidates that end on one mode. They are
// never pipeline stages of their own: a remover owns one, hands it the
// template databases of the frame's template matcher and calls it once per
// frame.
//
// Ownership: the mean shift owns neither the matcher, the databases nor the
// class table; the owning remover and the frame's template matcher keep them
// alive for as long as the mean shift uses them.
// Threads: used only by its owning remover, on that remover's thread.

#include <array>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/CandidateOrders.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateDatabase.h"
#include "zarun/pipeline/BaseModule.h"

namespace halvern_sdk::zarun {

namespace linemod {
class TemplateMatcher;
}

class MeanShift : public BaseModule {
public:
    // The matcher's template databases, indexed by template class.
    using DatabasePair = std::array<linemod::TemplateDatabase, 2>;

    MeanShift(PIPELINE_STATE state, const ZarunCache& cache);
    ~MeanShift() override;

    RESULT init(data_abstraction::ParameterSet& params) override = 0;
    // -4: a mean shift writes no intermediate results.
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    // Forgets the matcher (the owner hands it over again); the databases and
    // the class table stay.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // 0 and nothing done, unless a member clusters 2-D lists.
    virtual RESULT process(const data_abstraction::ICandidates2D& input, data_abstraction::ICandidates2D* output);

    // The owner's hand-over; none of the three is owned.
    void setTemplateMatcher(const linemod::TemplateMatcher* matcher, const DatabasePair* databases,
                            const utils::TemplateDatabasePair* classTable);
    const linemod::TemplateMatcher* getTemplateMatcher() const { return m_templateMatcher; }

protected:
    const linemod::TemplateMatcher* m_templateMatcher = nullptr;
    const DatabasePair* m_databases = nullptr;
    const utils::TemplateDatabasePair* m_classTable = nullptr;
};

// Rounds to the nearest integer, halves to even, saturated to the int range
// (a NaN gives 0).
int roundPose(float value);

// The template a reference names, or null (nothing to read a pose from) when
// the reference has no template database or its index lies outside it.
const linemod::Template* referencedTemplate(const data_abstraction::DatabaseEntryReference& reference);

} // namespace halvern_sdk::zarun

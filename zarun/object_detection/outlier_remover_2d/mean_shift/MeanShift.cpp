/*
 * Base of the mean-shift modules. It stores the matcher, template databases and class table that
 * the owning remover hands over, and owns none of them. A reset drops only the matcher, so the
 * owner must hand it over again. Two free helpers support the modules: one turns a float pose into
 * a saturated int, and the other resolves a candidate's database reference into a template,
 * returning null where no pose can be read.
 */
#include "zarun/object_detection/outlier_remover_2d/mean_shift/MeanShift.h"

#include <cmath>
#include <limits>

namespace halvern_sdk::zarun {

MeanShift::MeanShift(PIPELINE_STATE state, const ZarunCache& cache) : BaseModule("MeanShift", state, cache)
{
}

MeanShift::~MeanShift() = default;

RESULT MeanShift::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const
{
    return RESULT_NOT_IMPLEMENTED;
}

RESULT MeanShift::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    m_templateMatcher = nullptr;
    return RESULT_OK;
}

RESULT MeanShift::process(const data_abstraction::ICandidates2D& /*input*/, data_abstraction::ICandidates2D* /*output*/)
{
    return RESULT_OK;
}

void MeanShift::setTemplateMatcher(const linemod::TemplateMatcher* matcher, const DatabasePair* databases,
                                   const utils::TemplateDatabasePair* classTable)
{
    m_templateMatcher = matcher;
    m_databases = databases;
    m_classTable = classTable;
}

int roundPose(float value)
{
    // NaN is handled first: every comparison below is false for NaN, and casting it to int would
    // be undefined behaviour.
    if (std::isnan(value)) return 0;
    // nearbyint follows the current rounding mode; under the default mode 2.5 gives 2 and 3.5
    // gives 4.
    const double r = std::nearbyint(static_cast<double>(value));
    if (r <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (r >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(r);
}

const linemod::Template* referencedTemplate(const data_abstraction::DatabaseEntryReference& reference)
{
    // A reference into any other kind of database fails the cast and yields null, the same as a
    // missing database.
    const auto* database = dynamic_cast<const linemod::TemplateDatabase*>(reference.database);
    if (database == nullptr || reference.index >= database->size()) return nullptr;
    return &database->getTemplate(reference.index);
}

} // namespace halvern_sdk::zarun

#pragma once
// How far apart two 3-D candidates' matched templates are in pose.

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::zarun::linemod {
class LineMod;
}

namespace halvern_sdk::utils {

// The larger of the master and the slave template's absolute rotation
// difference (degrees) and likewise of the scale difference, from the
// entries the candidates' template references name. -1 with "Null
// pLinemodDetector" without a detector, -1 with a report when a reference
// names no database. Stateless.
RESULT computeAngleScaleDiff(const data_abstraction::Candidate3D& first, const data_abstraction::Candidate3D& second,
                             const zarun::linemod::LineMod* detector, float& angleDiff, float& scaleDiff);

} // namespace halvern_sdk::utils

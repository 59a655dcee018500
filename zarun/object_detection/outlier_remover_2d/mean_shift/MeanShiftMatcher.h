#pragma once
// The camera's template matcher as a 2-D mean-shift remover holds it: fetched
// from the frame's intermediate results ("<camera>_template_matcher"), with
// the views of its databases that the mean shift reads through pointers into
// this record (so the record stays where its owner put it).
// Threads: its owner's.

#include <string>

#include "data_abstraction/ParameterSet.h"
#include "zarun/object_detection/outlier_remover_2d/mean_shift/MeanShift.h"

namespace halvern_sdk::zarun {

struct MeanShiftMatcher {
    const linemod::TemplateMatcher* matcher = nullptr;
    const MeanShift::DatabasePair* databases = nullptr;
    utils::TemplateDatabasePair classTable{nullptr, nullptr};

    // Takes the matcher of `cameraWord` from `intermediates` and hands it to
    // `meanShift` unless that has one already. -1 with a report when the
    // results lack a valid one (the record is then unchanged).
    RESULT fetch(const std::string& cameraWord, data_abstraction::ParameterSet* intermediates, MeanShift& meanShift);
};

} // namespace halvern_sdk::zarun

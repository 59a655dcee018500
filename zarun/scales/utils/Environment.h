#pragma once
// Environment variables, the two data folders, folder listings, numbered
// sub-module configurations, the per-stage timer, and the one reader of the
// camera frame settings.

#include <cstdint>
#include <string>
#include <vector>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/ParameterSet.h"
#include "data_abstraction/PipelineParams.h"

namespace halvern_sdk::utils {

// Returned by the two folder lookups when both variables name the same folder.
inline const std::string DATA_PATHS_EQUAL = "ZARUN_DATA_EQUAL_CALIB_DATA";

// The variable's value; a missing or empty variable is reported at level 2
// and gives an empty text.
std::string getEnvironmentVar(std::string name);

// The folders named by ZARUN_DATA and CALIB_DATA, each with one trailing '/'.
// Both lookups read the environment once per process and cache both folders.
// When the two are the same text, the clash is reported and DATA_PATHS_EQUAL
// returned.
std::string getZarunDataPath();
std::string getCalibDataPath();

// Names of the plain files in `folder` (no sub-folders), unsorted. 0, or -1
// when the folder cannot be listed.
int getFilesInDirectory(const std::string& folder, std::vector<std::string>& files);

// "additional_module_" + number (numbers start at 1).
std::string submoduleKey(int number);

// Counts the sub-modules numbered 1, 2, ... without gap. 0, or -2 with the
// report "No module found!" when there is none, or with the wrong-type report
// for an entry that holds no module record.
RESULT countSubmodules(const data_abstraction::ParameterSet& params, int& count);

// The keys a director passes on to its sub-modules: all but its own
// sub-module entries. A nested director without entries of its own would
// otherwise inherit its parent's and build the parent's chain again, without
// end.
data_abstraction::ParameterSet inheritedKeys(const data_abstraction::ParameterSet& params);

// Sub-module `index` (0-based) with the parent's keys it lacks merged in.
// -2 without report (and `module` untouched) when there is no such sub-module.
RESULT getSubmoduleParams(int index, const data_abstraction::ParameterSet& parent,
                          data_abstraction::PIPELINE_MODULE_PARAMS& module);

// The per-stage timer of the standard detection pipeline. Times are
// milliseconds of a monotonic clock.
struct StageTimer {
    double ticksPerMillisecond = 0.0;
    double lastMarkMs = 0.0;
    double totalMs = 0.0;
};
StageTimer& stageTimer();
// The monotonic clock's current tick count and its ticks per second.
int64_t currentTickCount();
double tickFrequency();
// Starts a frame: ticks per millisecond from the clock, the mark at now, the
// total at 0.
void startStageTimer();
// Milliseconds since the last mark into `elapsedMs`; the mark moves to now
// and the total grows by the same amount.
void measureElapsedTime(double& elapsedMs);

// Reads "frame_height", "frame_width" or "frame_rate" from a camera
// parameter set. The file declares them UINT but INT is accepted too, since
// both occur. Reports and returns -2 (leaving `value` unchanged) when the key
// is missing, holds another type, or holds a value outside 0 .. INT_MAX (a
// frame side: outside 0 .. LARGEST_IMAGE_SIDE).
RESULT readFrameSetting(const data_abstraction::ParameterSet& params, const std::string& key,
                        int& value);
// The same for callers that store the value unsigned.
RESULT readFrameSetting(const data_abstraction::ParameterSet& params, const std::string& key,
                        uint32_t& value);

} // namespace halvern_sdk::utils

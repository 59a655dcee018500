#pragma once
// Reads the engine's parameter file (XML, or its enciphered ".bin" form) with
// the files it includes into a PIPELINE_PARAMS record.

#include <string>
#include <vector>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/ParameterSet.h"
#include "data_abstraction/PipelineParams.h"

namespace tinyxml2 {
class XMLElement;
}

namespace halvern_sdk::data_abstraction {

// The folder of the file being loaded, ending in '/' (or empty): included
// file names are resolved against it. After a top-level load it holds the
// folder of that file. Loads must not run on several threads at once.
extern std::string configFolder;

// Loads `path` into `params`: 0, or -3 when the file or one of its includes
// cannot be read, deciphered or understood. On failure `params` is left as it
// was; on success, fields the file does not mention keep their values, except
// `modules`, which every "pipeline" section empties first. Files that are
// not regular files (a device, a pipe), files over 16 MB, read errors,
// includes that return to a file being loaded and include chains deeper than
// 32 files are refused with a report.
RESULT LoadConfigFile(const std::string& path, PIPELINE_PARAMS& params);

// Handles `first` and its following sibling sections up to `stop` (null: to
// the last one). 0 or -3.
RESULT ParseConfigSections(const tinyxml2::XMLElement* first, PIPELINE_PARAMS& params,
                           const tinyxml2::XMLElement* stop);

// Stores the sub-modules of a "modules" element in `parent`'s parameters under
// "additional_module_" + N. Any other element is ignored. 0 or -3.
RESULT ParseSubmodules(const tinyxml2::XMLElement* modules, PIPELINE_MODULE_PARAMS& parent);

// Stores one typed value (a vector when `text` holds a comma) under `key`.
// 0, or -3 for an unknown type name.
RESULT ParseTypedValue(const std::string& key, const std::string& type, const std::string& text,
                       ParameterSet& target);
RESULT ParseTypedVector(const std::string& key, const std::string& type,
                        const std::vector<std::string>& parts, ParameterSet& target);

// The pieces between commas; a comma at the very end adds no piece.
std::vector<std::string> splitText(const std::string& text);

} // namespace halvern_sdk::data_abstraction

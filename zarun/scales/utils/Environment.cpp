#include "zarun/scales/utils/Environment.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::utils {

using data_abstraction::Parameter;
using data_abstraction::ParameterReader;
using data_abstraction::ParameterSet;
using data_abstraction::PIPELINE_MODULE_PARAMS;

namespace {

// Filled on first use and kept for the life of the process.
std::string g_zarunDataPath;
std::string g_calibDataPath;

StageTimer g_stageTimer;

void fillCache(std::string& cache, const char* variable)
{
    if (!cache.empty()) return;
    cache = getEnvironmentVar(variable);
    if (!cache.empty() && cache.back() != '/') cache.push_back('/');
}

// False (after the report) when both cached folders are the same text; two
// empty folders are the same too.
bool checkDataPaths(const char* context)
{
    if (g_zarunDataPath != g_calibDataPath) return true;
    const char* message = "ZARUN_DATA and CALIB_DATA are the same. This is not allowed!";
    if (const data_abstraction::LogSink sink = data_abstraction::getLogSink()) {
        // An installed sink decides what the user sees; nobody is asked for a key.
        sink(context, message, 0);
    } else {
        std::cerr << message << std::endl;
        std::cin.get();
    }
    return false;
}

} // namespace

std::string getEnvironmentVar(std::string name)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') {
        ZARUN_REPORT_ERROR(name + ": Envinronment variable NOT FOUND!\n");
        return std::string();
    }
    return std::string(value);
}

std::string getZarunDataPath()
{
    fillCache(g_zarunDataPath, "ZARUN_DATA");
    fillCache(g_calibDataPath, "CALIB_DATA");
    if (!checkDataPaths("getZarunDataPath")) return DATA_PATHS_EQUAL;
    return g_zarunDataPath;
}

std::string getCalibDataPath()
{
    fillCache(g_calibDataPath, "CALIB_DATA");
    fillCache(g_zarunDataPath, "ZARUN_DATA");
    if (!checkDataPaths("getCalibDataPath")) return DATA_PATHS_EQUAL;
    return g_calibDataPath;
}

int getFilesInDirectory(const std::string& folder, std::vector<std::string>& files)
{
    files.clear();
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return -1;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        std::error_code typeError;
        if (it->is_directory(typeError)) continue;
        files.push_back(it->path().filename().string());
    }
    return 0;
}

std::string submoduleKey(int number)
{
    return "additional_module_" + std::to_string(number);
}

RESULT countSubmodules(const ParameterSet& params, int& count)
{
    count = 0;
    ParameterReader read(params);
    for (int number = 1;; ++number) {
        const std::string key = submoduleKey(number);
        if (!params.isDefined(key)) break;
        // An entry that is no module would be counted and then never found.
        PIPELINE_MODULE_PARAMS module;
        if (!read(key, module).ok()) return read.result();
        ++count;
    }
    if (count == 0) {
        ZARUN_REPORT_ERROR("No module found!");
        return RESULT_BAD_PARAMETER;
    }
    return RESULT_OK;
}

ParameterSet inheritedKeys(const ParameterSet& params)
{
    ParameterSet out;
    for (const auto& [key, value] : params.entries()) {
        if (key.rfind("additional_module_", 0) == 0) continue;
        out.set(key, value);
    }
    return out;
}

RESULT getSubmoduleParams(int index, const ParameterSet& parent, PIPELINE_MODULE_PARAMS& module)
{
    if (index < 0 || index == INT_MAX) return RESULT_BAD_PARAMETER;
    const std::string key = submoduleKey(index + 1);
    if (!parent.isDefined(key)) return RESULT_BAD_PARAMETER;
    const Parameter& entry = parent[key];
    if (!entry.holds<PIPELINE_MODULE_PARAMS>()) {
        // Reports the mismatch; merging the parent into an unread record
        // would hand back someone else's settings as success.
        entry >> module;
        return RESULT_BAD_PARAMETER;
    }
    PIPELINE_MODULE_PARAMS read;
    entry >> read;
    read.params.merge(parent);
    module = std::move(read);
    return RESULT_OK;
}

StageTimer& stageTimer()
{
    return g_stageTimer;
}

int64_t currentTickCount()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double tickFrequency()
{
    return 1e9;
}

void startStageTimer()
{
    g_stageTimer.ticksPerMillisecond = tickFrequency() / 1000.0;
    g_stageTimer.lastMarkMs = static_cast<double>(currentTickCount()) / g_stageTimer.ticksPerMillisecond;
    g_stageTimer.totalMs = 0.0;
}

void measureElapsedTime(double& elapsedMs)
{
    // A timer that was never started has no tick rate: start it rather than
    // divide by zero.
    if (g_stageTimer.ticksPerMillisecond <= 0.0) startStageTimer();
    const double now = static_cast<double>(currentTickCount()) / g_stageTimer.ticksPerMillisecond;
    elapsedMs = now - g_stageTimer.lastMarkMs;
    g_stageTimer.lastMarkMs = now;
    g_stageTimer.totalMs += elapsedMs;
}

namespace {

// The setting as a 64-bit value, or false after a report.
bool readFrameSettingValue(const ParameterSet& params, const std::string& key, int64_t& value)
{
    int64_t read = 0;
    ParameterReader reader(params);
    reader.either<unsigned int, int>(key, read, "Parameter " + key + " must be of type UINT or INT!");
    // A frame side beyond any camera image would size the rectification
    // tables before the camera could refuse it.
    const int64_t most = key == "frame_rate" ? INT_MAX : data_abstraction::LARGEST_IMAGE_SIDE;
    reader.require(read >= 0 && read <= most, "Parameter " + key + " is out of range: " + std::to_string(read));
    if (!reader.ok()) return false;
    value = read;
    return true;
}

} // namespace

RESULT readFrameSetting(const ParameterSet& params, const std::string& key, int& value)
{
    int64_t read = 0;
    if (!readFrameSettingValue(params, key, read)) return RESULT_BAD_PARAMETER;
    value = static_cast<int>(read);
    return RESULT_OK;
}

RESULT readFrameSetting(const ParameterSet& params, const std::string& key, uint32_t& value)
{
    int64_t read = 0;
    if (!readFrameSettingValue(params, key, read)) return RESULT_BAD_PARAMETER;
    value = static_cast<uint32_t>(read);
    return RESULT_OK;
}

} // namespace halvern_sdk::utils

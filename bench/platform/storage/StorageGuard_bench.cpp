// The storage guard's cost on the default data, next to the storage
// library's own parse of the same text (the baseline, in the same run): the
// calibration, the colour model, the default scene, the template database
// and a HOG model as the generators write them, each read from memory as the
// engine's readers do: guard alone, library alone, and both (what a reader
// pays at start-up).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/objdetect.hpp>

#include "data_abstraction/HeaderConstants.h"
#include "platform/storage/GuardedStorageText.h"
#include "bench/support/DataFolders.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/capture/SceneFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/HogModelFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"

namespace storage_guard_bench {

using namespace halvern_sdk;
namespace fs = std::filesystem;
namespace fx = halvern_sdk::fixtures;

std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The default files by name, written once per process.
const std::map<std::string, std::string>& defaultTexts()
{
    static const std::map<std::string, std::string> texts = [] {
        std::map<std::string, std::string> out;
        const bench::DataFolders& folders = bench::dataFolders();
        if (!folders.ok) return out;
        if (fx::writeStereoCalibration(folders.calib) != RESULT_OK) return out;
        (void)fx::writeColorModels(folders.calib);
        (void)fx::writeDefaultScene(folders.calib);
        (void)fx::writeDefaultTemplates(folders.zarun, false);
        // A finger model of the default window (64 x 128) through the
        // generators' writer.
        fx::HogModelFile hog;
        cv::Mat samples(8, static_cast<int>(hog.hog.getDescriptorSize()), CV_32F);
        cv::randu(samples, 0.0f, 1.0f);
        samples.rowRange(0, 4) += 0.5f;
        const cv::Mat labels = (cv::Mat_<int>(8, 1) << 3, 3, 3, 3, 5, 5, 5, 5);
        hog.svm = fx::trainLinearSvm(samples, labels, 0.01);
        (void)fx::writeHogModelFile(folders.zarun / fx::kFingerHogModel, hog, false);
        fs::path templates = folders.zarun / fx::kTemplateFolderName / fx::kTemplateDatabaseStem;
        templates += ".yml";
        fs::path model = folders.zarun / fx::kFingerHogModel;
        model += ".yml";
        const std::pair<const char*, fs::path> files[] = {
            {"calibration", folders.calib / data_abstraction::CALIBRATION_FILE_NAME},
            {"colour", folders.calib / "BackProjectCM.xml"},
            {"scene", folders.calib / "scene.yml"},
            {"templates", templates},
            {"hog", model},
        };
        for (const auto& [name, file] : files) out[name] = readText(file);
        return out;
    }();
    return texts;
}

enum Part { GUARD = 0, LIBRARY = 1, BOTH = 2 };

// range(0): 0 guard alone, 1 library alone, 2 both.
void readDefaultFile(benchmark::State& state, const char* name)
{
    const auto found = defaultTexts().find(name);
    if (found == defaultTexts().end() || found->second.empty()) {
        state.SkipWithError("the default file was not written");
        return;
    }
    const std::string& text = found->second;
    const int part = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (part != LIBRARY) {
            std::string why;
            const auto status = platform::checkStorageText(text, platform::looksLikeXml(text), why);
            benchmark::DoNotOptimize(status);
        }
        if (part != GUARD) {
            cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
            benchmark::DoNotOptimize(storage.isOpened());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

BENCHMARK_CAPTURE(readDefaultFile, calibration, "calibration")->Arg(GUARD)->Arg(LIBRARY)->Arg(BOTH)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(readDefaultFile, colour, "colour")->Arg(GUARD)->Arg(LIBRARY)->Arg(BOTH)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(readDefaultFile, scene, "scene")->Arg(GUARD)->Arg(LIBRARY)->Arg(BOTH)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(readDefaultFile, templates, "templates")->Arg(GUARD)->Arg(LIBRARY)->Arg(BOTH)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(readDefaultFile, hog, "hog")->Arg(GUARD)->Arg(LIBRARY)->Arg(BOTH)->Unit(benchmark::kMicrosecond);

} // namespace storage_guard_bench

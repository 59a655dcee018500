// make_hog_models <ZARUN_DATA folder> <CALIB_DATA folder>
// Trains the HOG + linear-SVM finger model and its depth twin, the open-hand
// point model and its depth twin, and the wake-up hand model on hands rendered
// through CALIB_DATA's calibration (make_calibration writes it) and writes
// them into ZARUN_DATA/hog/: "finger_upright.yml", "finger_upright_depth.yml",
// "open_hand_point.yml", "open_hand_point_depth.yml", "wakeup_hand.yml" and,
// when cipher settings are configured, their enciphered ".bin" copies.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/HeaderConstants.h"
#include "platform/crypto/CipherSettings.h"
#include "tools/fixtures/zarun/HogModelFixture.h"
#include "tools/fixtures/zarun/OpenHandModelFixture.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <ZARUN_DATA folder> <CALIB_DATA folder>\n",
                     argc > 0 ? argv[0] : "make_hog_models");
        return 2;
    }
    halvern_sdk::data_abstraction::setLogSink([](const char* context, const char* message, int level) {
        std::fprintf(stderr, "%s (%s): %s\n", level >= 2 ? "ERROR" : level == 1 ? "WARNING" : "INFO", context,
                     message);
    });
    std::string settingsError;
    const bool haveCipher = halvern_sdk::platform::loadCipherSettings(settingsError).has_value();
    if (!haveCipher) std::fprintf(stderr, "make_hog_models: no enciphered copies (%s)\n", settingsError.c_str());
    const std::filesystem::path zarunData(argv[1]);
    const std::filesystem::path calibration =
        std::filesystem::path(argv[2]) / halvern_sdk::data_abstraction::CALIBRATION_FILE_NAME;
    const auto start = std::chrono::steady_clock::now();
    RESULT result = halvern_sdk::fixtures::writeDefaultHogModels(zarunData, calibration.string(), haveCipher);
    if (result == RESULT_OK) {
        result = halvern_sdk::fixtures::writeOpenHandModels(zarunData, calibration.string(), haveCipher);
    }
    if (result != RESULT_OK) {
        std::fprintf(stderr, "make_hog_models: failed with %d\n", static_cast<int>(result));
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("wrote %s, %s, %s, %s and %s below %s in %.1f s\n", halvern_sdk::fixtures::kFingerHogModel,
                halvern_sdk::fixtures::kFingerDepthHogModel, halvern_sdk::fixtures::kOpenHandHogModel,
                halvern_sdk::fixtures::kOpenHandDepthHogModel, halvern_sdk::fixtures::kWakeupHogModel,
                zarunData.string().c_str(), seconds);
    return 0;
}

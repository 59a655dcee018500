// make_calibration <ZARUN_DATA folder> <CALIB_DATA folder>
// Writes the default synthetic stereo calibration ("vusk001.xml" and its
// recording copy "vusk000.xml") into the CALIB_DATA folder, unless the files
// it wrote last time are there unchanged.

#include <cstdio>
#include <filesystem>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/HeaderConstants.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/GeneratorStamp.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <ZARUN_DATA folder> <CALIB_DATA folder>\n",
                     argc > 0 ? argv[0] : "make_calibration");
        return 2;
    }
    // Reports go to standard error without waiting for a key.
    halvern_sdk::data_abstraction::setLogSink([](const char* context, const char* message, int level) {
        std::fprintf(stderr, "%s (%s): %s\n", level >= 2 ? "ERROR" : level == 1 ? "WARNING" : "INFO",
                     context, message);
    });
    namespace fx = halvern_sdk::fixtures;
    const std::filesystem::path calibFolder(argv[2]);
    fx::GeneratorStamp stamp(calibFolder, "make_calibration");
    stamp.addOutput(halvern_sdk::data_abstraction::CALIBRATION_FILE_NAME);
    stamp.addOutput(fx::kRecordingCalibrationFileName);
    return fx::generateUnlessUpToDate(stamp, [&] {
        const RESULT result = fx::writeStereoCalibration(calibFolder);
        if (result == RESULT_OK) {
            std::printf("wrote %s and %s\n",
                        (calibFolder / halvern_sdk::data_abstraction::CALIBRATION_FILE_NAME).string().c_str(),
                        (calibFolder / fx::kRecordingCalibrationFileName).string().c_str());
        }
        return result;
    });
}

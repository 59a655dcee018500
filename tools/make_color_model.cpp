// make_color_model <ZARUN_DATA folder> <CALIB_DATA folder>: writes the trained
// back-projection colour model and the colour lookup table into CALIB_DATA,
// unless the files it wrote last time are there unchanged.

#include <cstdio>
#include <iostream>

#include "tools/fixtures/GeneratorStamp.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "zarun/shared_modules/color_model/LabLutColorModel.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: make_color_model <ZARUN_DATA folder> <CALIB_DATA folder>\n";
        return 2;
    }
    halvern_sdk::data_abstraction::setLogSink([](const char* context, const char* message, int level) {
        std::cerr << (level >= 2 ? "ERROR (" : level == 1 ? "WARNING (" : "(") << context << "): " << message
                  << '\n';
    });
    namespace fx = halvern_sdk::fixtures;
    const std::filesystem::path calibFolder(argv[2]);
    fx::GeneratorStamp stamp(calibFolder, "make_color_model");
    stamp.addOutput(fx::kBackProjectColorModelFileName);
    stamp.addOutput(halvern_sdk::zarun::LUT_COLOR_CALIBRATION_FILE);
    return fx::generateUnlessUpToDate(stamp, [&] {
        const RESULT result = fx::writeColorModels(calibFolder);
        if (result == RESULT_OK) {
            std::printf("wrote %s and %s\n", (calibFolder / fx::kBackProjectColorModelFileName).string().c_str(),
                        (calibFolder / halvern_sdk::zarun::LUT_COLOR_CALIBRATION_FILE).string().c_str());
        }
        return result;
    });
}

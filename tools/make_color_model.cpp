// make_color_model <ZARUN_DATA folder> <CALIB_DATA folder>: writes the trained
// back-projection colour model and the colour lookup table into CALIB_DATA.

#include <iostream>

#include "tools/fixtures/zarun/ColorModelFixture.h"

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
    const RESULT result = halvern_sdk::fixtures::writeColorModels(argv[2]);
    if (result != RESULT_OK) {
        std::cerr << "make_color_model failed with " << static_cast<int>(result) << '\n';
        return 1;
    }
    return 0;
}

// make_parameters <ZARUN_DATA folder> <CALIB_DATA folder>
// Writes the engine's default parameter file "ParametersFile.xml" into
// ZARUN_DATA, unless the file it wrote last time is there unchanged.

#include <cstdio>
#include <filesystem>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/HeaderConstants.h"
#include "tools/fixtures/GeneratorStamp.h"
#include "tools/fixtures/zarun/DefaultParametersFixture.h"

int main(int argc, char** argv)
{
    // Exactly two folder arguments are needed. Only the ZARUN_DATA one is used; the CALIB_DATA one
    // merely has to be there. A wrong count exits with 2 before anything is written.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <ZARUN_DATA folder> <CALIB_DATA folder>\n",
                     argc > 0 ? argv[0] : "make_parameters");
        return 2;
    }
    // Levels 2 and above print as ERROR, 1 as WARNING, and anything lower as INFO.
    halvern_sdk::data_abstraction::setLogSink([](const char* context, const char* message, int level) {
        std::fprintf(stderr, "%s (%s): %s\n", level >= 2 ? "ERROR" : level == 1 ? "WARNING" : "INFO",
                     context, message);
    });
    namespace fx = halvern_sdk::fixtures;
    const std::filesystem::path zarunData(argv[1]);
    fx::GeneratorStamp stamp(zarunData, "make_parameters");
    stamp.addOutput(halvern_sdk::data_abstraction::PARAMETERS_FILE_NAME);
    // The lambda runs only when the stamp does not find the listed output unchanged, and whatever
    // generateUnlessUpToDate returns becomes the exit status.
    return fx::generateUnlessUpToDate(stamp, [&] {
        const RESULT result = fx::writeDefaultParameters(zarunData);
        if (result == RESULT_OK) {
            std::printf("wrote %s\n",
                        (zarunData / halvern_sdk::data_abstraction::PARAMETERS_FILE_NAME).string().c_str());
        }
        return result;
    });
}

// make_scene <ZARUN_DATA folder> <CALIB_DATA folder>
// Writes the default scene of the simulated stereo camera ("scene.yml") into
// the CALIB_DATA folder; point ZARUN_SIM_SCENE at it to film it.

#include <cstdio>
#include <filesystem>

#include "data_abstraction/ErrorReport.h"
#include "tools/fixtures/capture/SceneFixture.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <ZARUN_DATA folder> <CALIB_DATA folder>\n",
                     argc > 0 ? argv[0] : "make_scene");
        return 2;
    }
    halvern_sdk::data_abstraction::setLogSink([](const char* context, const char* message, int level) {
        std::fprintf(stderr, "%s (%s): %s\n", level >= 2 ? "ERROR" : level == 1 ? "WARNING" : "INFO",
                     context, message);
    });
    const std::filesystem::path calibFolder(argv[2]);
    if (halvern_sdk::fixtures::writeDefaultScene(calibFolder) != RESULT_OK) {
        std::fprintf(stderr, "make_scene: failed\n");
        return 1;
    }
    std::printf("wrote %s\n", (calibFolder / halvern_sdk::fixtures::kSceneFileName).string().c_str());
    return 0;
}

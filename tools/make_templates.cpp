// make_templates <ZARUN_DATA folder> <CALIB_DATA folder>
// Writes the default finger template database into ZARUN_DATA/templates/:
// "fingers.yml" and, when cipher settings are configured, its enciphered
// copy "fingers.bin".

#include <cstdio>
#include <filesystem>
#include <string>

#include "data_abstraction/ErrorReport.h"
#include "platform/crypto/CipherSettings.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <ZARUN_DATA folder> <CALIB_DATA folder>\n",
                     argc > 0 ? argv[0] : "make_templates");
        return 2;
    }
    halvern_sdk::data_abstraction::setLogSink([](const char* context, const char* message, int level) {
        std::fprintf(stderr, "%s (%s): %s\n", level >= 2 ? "ERROR" : level == 1 ? "WARNING" : "INFO",
                     context, message);
    });
    std::string settingsError;
    const bool haveCipher = halvern_sdk::platform::loadCipherSettings(settingsError).has_value();
    if (!haveCipher) {
        std::fprintf(stderr, "make_templates: no enciphered copy (%s)\n", settingsError.c_str());
    }
    const std::filesystem::path zarunData(argv[1]);
    const RESULT result = halvern_sdk::fixtures::writeDefaultTemplates(zarunData, haveCipher);
    if (result != RESULT_OK) {
        std::fprintf(stderr, "make_templates: failed with %d\n", static_cast<int>(result));
        return 1;
    }
    std::printf("wrote %s\n", (zarunData / halvern_sdk::fixtures::kTemplateFolderName).string().c_str());
    return 0;
}

// make_templates <ZARUN_DATA folder> <CALIB_DATA folder> [--inverted-fingers]
// Writes the default finger template database into ZARUN_DATA/templates/:
// "fingers.yml" and, when cipher settings are configured, its enciphered
// copy "fingers.bin". With --inverted-fingers the database also holds class
// "finger_inverted" (the finger pointing down), which the fist remover
// groups with the fingers; the detector reports those matches only when
// its "match_thresh_names" name that class.

#include <cstdio>
#include <filesystem>
#include <string>

#include "data_abstraction/ErrorReport.h"
#include "platform/crypto/CipherSettings.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"

int main(int argc, char** argv)
{
    const bool inverted = argc == 4 && std::string(argv[3]) == "--inverted-fingers";
    if (argc != 3 && !inverted) {
        std::fprintf(stderr, "usage: %s <ZARUN_DATA folder> <CALIB_DATA folder> [--inverted-fingers]\n",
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
    halvern_sdk::fixtures::FingerTemplateOptions options;
    options.invertedFingers = inverted;
    const RESULT result = halvern_sdk::fixtures::writeDefaultTemplates(zarunData, haveCipher, options);
    if (result != RESULT_OK) {
        std::fprintf(stderr, "make_templates: failed with %d\n", static_cast<int>(result));
        return 1;
    }
    std::printf("wrote %s\n", (zarunData / halvern_sdk::fixtures::kTemplateFolderName).string().c_str());
    return 0;
}

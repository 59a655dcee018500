// make_templates <ZARUN_DATA folder> <CALIB_DATA folder> [--inverted-fingers]
// Writes the default finger template database into ZARUN_DATA/templates/:
// "fingers.yml" and, when cipher settings are configured, its enciphered
// copy "fingers.bin", unless the files it wrote last time, with the same
// option and cipher settings, are there unchanged. With --inverted-fingers
// the database also holds class "finger_inverted" (the finger pointing
// down), which the fist remover groups with the fingers; the detector
// reports those matches only when its "match_thresh_names" name that class.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "data_abstraction/ErrorReport.h"
#include "platform/crypto/CipherSettings.h"
#include "tools/fixtures/GeneratorStamp.h"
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
    namespace fx = halvern_sdk::fixtures;
    std::string settingsError;
    const std::optional<halvern_sdk::platform::CipherSettings> cipher =
        halvern_sdk::platform::loadCipherSettings(settingsError);
    if (!cipher) {
        std::fprintf(stderr, "make_templates: no enciphered copy (%s)\n", settingsError.c_str());
    }
    const std::filesystem::path zarunData(argv[1]);
    // The stamp sits in ZARUN_DATA, not among the templates: the detector
    // loads every database file of that folder.
    fx::GeneratorStamp stamp(zarunData, "make_templates");
    stamp.addInput("the option", inverted ? "--inverted-fingers" : "none");
    stamp.addInput("the cipher settings", fx::cipherDigest(cipher ? &*cipher : nullptr));
    const std::string stem = std::string(fx::kTemplateFolderName) + "/" + fx::kTemplateDatabaseStem;
    stamp.addOutput(stem + ".yml");
    if (cipher) stamp.addOutput(stem + ".bin");
    return fx::generateUnlessUpToDate(stamp, [&] {
        fx::FingerTemplateOptions options;
        options.invertedFingers = inverted;
        const RESULT result = fx::writeDefaultTemplates(zarunData, cipher.has_value(), options);
        if (result == RESULT_OK)
            std::printf("wrote %s\n", (zarunData / fx::kTemplateFolderName).string().c_str());
        return result;
    });
}

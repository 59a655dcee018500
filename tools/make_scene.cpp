// make_scene <ZARUN_DATA folder> <CALIB_DATA folder>
//   Writes the default scene of the simulated stereo camera ("scene.yml")
//   into the CALIB_DATA folder, unless the file it wrote last time is there
//   unchanged; point ZARUN_SIM_SCENE at it to film it.
// make_scene --suite <kind|all> <count> <seed> <folder>
//   Writes a suite of `count` seeded scenes of a kind ("wave",
//   "pointing_hold", "taps", "free_motion", "sideways_exit", "drop",
//   "hand_free", "light_change", "stay", "back_away", "listening_wave",
//   "near_wave", "far_wave", "listening_empty", "still_open_hand",
//   "raised_pointing", "dim_light",
//   "bright_light", "changing_light", "saturating_light", "fine_hold",
//   "fine_sweep", "fine_approach", "fine_empty", "fine_hold_dark",
//   "fine_hold_nonskin", "room_pointing_hold", "room_free_motion",
//   "room_fist", "open_hand", "open_hand_still", "pointing_raised", or
//   "all" for every
//   kind) into the folder, named "<kind>_<index>.yml". The same seed writes
//   the same files.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "data_abstraction/ErrorReport.h"
#include "tools/fixtures/GeneratorStamp.h"
#include "tools/fixtures/capture/SceneBuilders.h"
#include "tools/fixtures/capture/SceneFixture.h"
#include "tools/fixtures/capture/TrackingScenes.h"
#include "tools/fixtures/capture/ListeningScenes.h"
#include "tools/fixtures/capture/FineScenes.h"
#include "tools/fixtures/capture/HandPoseScenes.h"
#include "tools/fixtures/capture/LightScenes.h"
#include "tools/fixtures/capture/RoomScenes.h"

namespace {

namespace fx = halvern_sdk::fixtures;

// Prints both command forms, then the kind names of the scene, tracking, listening, fine, light
// and room families, all on standard error. It returns 2 for the caller to pass on as the exit
// status.
int usage(const char* self)
{
    std::fprintf(stderr,
                 "usage: %s <ZARUN_DATA folder> <CALIB_DATA folder>\n"
                 "       %s --suite <kind|all> <count> <seed> <folder>\n"
                 "kinds:",
                 self, self);
    for (fx::SceneKind k : fx::allSceneKinds())
        std::fprintf(stderr, " %s", fx::sceneKindName(k));
    for (fx::TrackingSceneKind k : fx::allTrackingSceneKinds())
        std::fprintf(stderr, " %s", fx::trackingSceneKindName(k));
    for (fx::ListeningSceneKind k : fx::allListeningSceneKinds())
        std::fprintf(stderr, " %s", fx::listeningSceneKindName(k));
    for (fx::FineSceneKind k : fx::allFineSceneKinds())
        std::fprintf(stderr, " %s", fx::fineSceneKindName(k));
    for (fx::LightSceneKind k : fx::allLightSceneKinds())
        std::fprintf(stderr, " %s", fx::lightSceneKindName(k));
    for (fx::RoomSceneKind k : fx::allRoomSceneKinds())
        std::fprintf(stderr, " %s", fx::roomSceneKindName(k));
    std::fprintf(stderr, "\n");
    return 2;
}

// A whole decimal number within [low, high].
bool parseNumber(const char* text, unsigned long long low, unsigned long long high, unsigned long long& out)
{
    // A sign is refused before strtoull sees it, because strtoull would accept "-1" and negate it
    // into a huge unsigned value.
    if (!text || !*text || *text == '-' || *text == '+')
        return false;
    char* end = nullptr;
    // errno is cleared first, so that only an ERANGE set by this call rejects the input, such as a
    // number of twenty-one digits.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // Trailing text fails the whole parse, so "12x" is rejected; with count's high of 10000,
    // "10001" is rejected as well.
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    out = v;
    return true;
}

// Resolves the kind name to one or more families, checks count and seed, and then writes each
// chosen kind's suite into the folder. It returns 0 on success, 1 at the first failed suite, or
// usage's 2.
int writeSuites(const char* self, const std::string& kindName, const char* countText, const char* seedText,
                const std::filesystem::path& folder)
{
    std::vector<fx::SceneKind> kinds;
    std::vector<fx::TrackingSceneKind> trackingKinds;
    fx::SceneKind kind;
    fx::TrackingSceneKind trackingKind;
    std::vector<fx::ListeningSceneKind> listeningKinds;
    fx::ListeningSceneKind listeningKind;
    std::vector<fx::FineSceneKind> fineKinds;
    fx::FineSceneKind fineKind;
    std::vector<fx::LightSceneKind> lightKinds;
    fx::LightSceneKind lightKind;
    std::vector<fx::RoomSceneKind> roomKinds;
    fx::RoomSceneKind roomKind;
    std::vector<fx::HandPoseSceneKind> handPoseKinds;
    fx::HandPoseSceneKind handPoseKind;
    // "all" fills every family. Otherwise the families are tried in this order and the first one
    // that knows the name takes it; a name that none of them knows prints the usage.
    if (kindName == "all") {
        kinds = fx::allSceneKinds();
        trackingKinds = fx::allTrackingSceneKinds();
        listeningKinds = fx::allListeningSceneKinds();
        fineKinds = fx::allFineSceneKinds();
        lightKinds = fx::allLightSceneKinds();
        roomKinds = fx::allRoomSceneKinds();
        handPoseKinds = fx::allHandPoseSceneKinds();
    } else if (fx::sceneKindFromName(kindName, kind))
        kinds.push_back(kind);
    else if (fx::trackingSceneKindFromName(kindName, trackingKind))
        trackingKinds.push_back(trackingKind);
    else if (fx::listeningSceneKindFromName(kindName, listeningKind))
        listeningKinds.push_back(listeningKind);
    else if (fx::fineSceneKindFromName(kindName, fineKind))
        fineKinds.push_back(fineKind);
    else if (fx::lightSceneKindFromName(kindName, lightKind))
        lightKinds.push_back(lightKind);
    else if (fx::roomSceneKindFromName(kindName, roomKind))
        roomKinds.push_back(roomKind);
    else if (fx::handPoseSceneKindFromName(kindName, handPoseKind))
        handPoseKinds.push_back(handPoseKind);
    else
        return usage(self);
    // The kind is resolved before the numbers are checked, but either failure ends in the same
    // usage message.
    unsigned long long count = 0, seed = 0;
    // Count is capped at 10000, so the cast to int below cannot overflow, and zero is accepted.
    // The seed may be any unsigned long long value.
    if (!parseNumber(countText, 0, 10000, count) || !parseNumber(seedText, 0, ~0ull, seed))
        return usage(self);
    // Families are written in this fixed order. With "all", a failure stops the run, and the
    // suites already written stay in the folder.
    for (fx::SceneKind k : kinds) {
        std::vector<std::filesystem::path> written;
        // The same seed is handed to every kind, so each kind's files come out the same on every
        // run with that seed. The printed count is how many paths the writer put into written.
        if (fx::writeSceneSuite(folder, k, static_cast<int>(count), seed, {}, &written) != RESULT_OK) {
            std::fprintf(stderr, "make_scene: failed\n");
            return 1;
        }
        // This is printed per kind, only after that kind's suite has been written in full.
        std::printf("wrote %zu %s scenes into %s\n", written.size(), fx::sceneKindName(k), folder.string().c_str());
    }
    for (fx::TrackingSceneKind k : trackingKinds) {
        std::vector<std::filesystem::path> written;
        // Each family's loop repeats the same pattern, with its own writer and its own name
        // function.
        if (fx::writeTrackingSceneSuite(folder, k, static_cast<int>(count), seed, {}, &written) != RESULT_OK) {
            std::fprintf(stderr, "make_scene: failed\n");
            return 1;
        }
        std::printf("wrote %zu %s scenes into %s\n", written.size(), fx::trackingSceneKindName(k),
                    folder.string().c_str());
    }
    for (fx::ListeningSceneKind k : listeningKinds) {
        std::vector<std::filesystem::path> written;
        if (fx::writeListeningSceneSuite(folder, k, static_cast<int>(count), seed, {}, &written) != RESULT_OK) {
            std::fprintf(stderr, "make_scene: failed\n");
            return 1;
        }
        std::printf("wrote %zu %s scenes into %s\n", written.size(), fx::listeningSceneKindName(k),
                    folder.string().c_str());
    }
    for (fx::FineSceneKind k : fineKinds) {
        std::vector<std::filesystem::path> written;
        if (fx::writeFineSceneSuite(folder, k, static_cast<int>(count), seed, {}, &written) != RESULT_OK) {
            std::fprintf(stderr, "make_scene: failed\n");
            return 1;
        }
        std::printf("wrote %zu %s scenes into %s\n", written.size(), fx::fineSceneKindName(k),
                    folder.string().c_str());
    }
    for (fx::LightSceneKind k : lightKinds) {
        std::vector<std::filesystem::path> written;
        if (fx::writeLightSceneSuite(folder, k, static_cast<int>(count), seed, {}, &written) != RESULT_OK) {
            std::fprintf(stderr, "make_scene: failed\n");
            return 1;
        }
        std::printf("wrote %zu %s scenes into %s\n", written.size(), fx::lightSceneKindName(k),
                    folder.string().c_str());
    }
    for (fx::RoomSceneKind k : roomKinds) {
        std::vector<std::filesystem::path> written;
        if (fx::writeRoomSceneSuite(folder, k, static_cast<int>(count), seed, {}, &written) != RESULT_OK) {
            std::fprintf(stderr, "make_scene: failed\n");
            return 1;
        }
        std::printf("wrote %zu %s scenes into %s\n", written.size(), fx::roomSceneKindName(k),
                    folder.string().c_str());
    }
    // Hand-pose kinds are written last, and only when the name or "all" selected them.
    for (fx::HandPoseSceneKind k : handPoseKinds) {
        std::vector<std::filesystem::path> written;
        if (fx::writeHandPoseSceneSuite(folder, k, static_cast<int>(count), seed, {}, &written) != RESULT_OK) {
            std::fprintf(stderr, "make_scene: failed\n");
            return 1;
        }
        std::printf("wrote %zu %s scenes into %s\n", written.size(), fx::handPoseSceneKindName(k),
                    folder.string().c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // argv[0] can be missing when argc is 0, so the program's own name is used in the usage text.
    const char* self = argc > 0 ? argv[0] : "make_scene";
    // The sink is set before either mode is chosen, so fixture reports from both modes reach
    // standard error.
    halvern_sdk::data_abstraction::setLogSink([](const char* context, const char* message, int level) {
        std::fprintf(stderr, "%s (%s): %s\n", level >= 2 ? "ERROR" : level == 1 ? "WARNING" : "INFO",
                     context, message);
    });
    // The suite mode needs exactly five arguments after the program name. "--suite" with any other
    // count falls through to the usage check below.
    if (argc == 6 && std::string(argv[1]) == "--suite")
        return writeSuites(self, argv[2], argv[3], argv[4], argv[5]);
    // rfind at position 0 is a prefix test: any first argument beginning with "--", including a
    // misplaced --suite, is refused rather than taken as a ZARUN_DATA folder.
    if (argc != 3 || std::string(argv[1]).rfind("--", 0) == 0)
        return usage(self);
    // Only the CALIB_DATA folder is written to. The ZARUN_DATA argument is checked for its prefix
    // and is otherwise unused.
    const std::filesystem::path calibFolder(argv[2]);
    fx::GeneratorStamp stamp(calibFolder, "make_scene");
    stamp.addOutput(fx::kSceneFileName);
    // The default scene is written only when the stamp does not find the scene file unchanged from
    // the last run.
    return fx::generateUnlessUpToDate(stamp, [&] {
        const RESULT result = fx::writeDefaultScene(calibFolder);
        if (result == RESULT_OK)
            std::printf("wrote %s\n", (calibFolder / fx::kSceneFileName).string().c_str());
        return result;
    });
}

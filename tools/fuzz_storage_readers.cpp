// fuzz_storage_readers <kind> <seed file> <seconds> [random seed] [work folder]
//
// Feeds mutations of one generated storage file to the engine's reader of
// that kind, each in a child process of its own, and counts what happens: a
// run over 5 s (the child is then ended), a crash, a read that fails or
// succeeds. Inputs that stalled or crashed are kept in the work folder. Not
// run by the tests: it runs for as long as it is told.
//
// kinds: templates   template database (fingers.yml), as the template matcher loads it
//        colour      back-projection colour model (BackProjectCM.xml)
//        calibration stereo calibration (vusk000.xml)
//        scene       the simulated camera's scene script (scene.yml)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/GeometricalCalibData.h"
#include "platform/capture/SceneScript.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/shared_modules/color_model/BackProjectColorModel.h"

namespace {

using namespace halvern_sdk;
using Clock = std::chrono::steady_clock;

constexpr int STALL_SECONDS = 5;

// Exit codes of a child.
constexpr int READ_OK = 0;
constexpr int READ_FAILED = 1;
constexpr int READ_THREW = 3;

bool readFile(const std::string& kind, const std::string& path)
{
    if (kind == "templates") {
        zarun::linemod::TemplateMatcher matcher(data_abstraction::VC_MASTER, {path}, 4, {{"finger", 80.0f}},
                                       static_cast<const zarun::ZarunCache*>(nullptr));
        if (!matcher.isValid()) return false;
        (void)matcher.init();
        return true;
    }
    if (kind == "colour") {
        zarun::BackProjectCM model;
        return model.loadColorModel(path) == RESULT_OK;
    }
    if (kind == "calibration") {
        data_abstraction::GEOMETRICAL_CALIB_DATA calib;
        return data_abstraction::readCalibrationFile(path, calib) == RESULT_OK;
    }
    if (kind == "scene") {
        platform::SceneScript scene;
        std::string error;
        return platform::loadSceneScript(path, scene, error);
    }
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    std::exit(2);
}

const std::vector<std::string> TOKENS = {
    "-",  "- ", "...", "---", "\n", "\n-\n", " ", "    ", "[", "]", "{", "}", ": ", ":", "#", "\r", std::string(1, '\0'),
    "<",  "</", "/>", ">", "=", "\"", "'", "!!opencv-matrix", "1e308", "-1", "4294967296", "nan", ",", "%YAML:1.0\n",
    "<a>", "</a>", "<?xml", "&amp;", "&#0;", "type_id=", "dt: ", "rows: ", "data: [",
};

std::string mutate(const std::string& seed, std::mt19937_64& rng)
{
    std::string text = seed;
    const auto pick = [&rng](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    // Mostly a few changes, now and then many stacked.
    const int changes = rng() % 10 == 0 ? 1 + static_cast<int>(pick(32)) : 1 + static_cast<int>(pick(4));
    for (int c = 0; c < changes; ++c) {
        const std::size_t at = pick(text.size() + 1);
        switch (pick(9)) {
        case 0:  // one byte replaced
            if (!text.empty()) text[pick(text.size())] = static_cast<char>(rng());
            break;
        case 1:  // a token inserted
            text.insert(at, TOKENS[pick(TOKENS.size())]);
            break;
        case 2:  // a span removed
            text.erase(at, 1 + pick(64));
            break;
        case 3: {  // a span repeated
            const std::size_t from = pick(text.size());
            text.insert(at, text.substr(from, 1 + pick(256)));
            break;
        }
        case 4:  // cut
            text.resize(at);
            break;
        default: {  // a line's indentation changed, a line removed, repeated or moved
            std::vector<std::string> lines;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.empty()) break;
            const std::size_t i = pick(lines.size());
            switch (pick(4)) {
            case 0: {
                const std::size_t spaces = lines[i].find_first_not_of(' ');
                if (rng() % 2 && spaces != std::string::npos && spaces > 0)
                    lines[i].erase(0, 1 + pick(spaces));
                else
                    lines[i].insert(0, std::string(1 + pick(24), ' '));
                break;
            }
            case 1: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i)); break;
            case 2: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), lines[i]); break;
            default: std::swap(lines[i], lines[pick(lines.size())]); break;
            }
            text.clear();
            for (const std::string& line : lines) text += line + "\n";
            break;
        }
        }
    }
    return text;
}

void keep(const std::filesystem::path& work, const std::string& what, long run, const std::string& text)
{
    std::ofstream(work / (what + "-" + std::to_string(run) + ".txt"), std::ios::binary) << text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: %s <templates|colour|calibration|scene> <seed file> <seconds> [random seed] [work folder]\n",
                     argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    std::ifstream seedFile(argv[2], std::ios::binary);
    std::stringstream seedText;
    seedText << seedFile.rdbuf();
    const std::string seed = seedText.str();
    if (seed.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    const double seconds = std::atof(argv[3]);
    std::mt19937_64 rng(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
    const std::filesystem::path work = argc > 5 ? argv[5] : std::filesystem::temp_directory_path() / ("fuzz-" + kind);
    std::filesystem::create_directories(work);
    const std::filesystem::path input = work / std::filesystem::path(argv[2]).filename();

    // Reports are many and expected; nothing may wait for a key.
    data_abstraction::setLogSink([](const char*, const char*, int) {});
    std::fprintf(stderr, "seed file %s read as %s: %s\n", argv[2], kind.c_str(),
                 [&] {
                     std::ofstream(input, std::ios::binary) << seed;
                     return readFile(kind, input.string()) ? "read" : "REFUSED";
                 }());

    std::map<int, long> outcomes;
    long runs = 0, stalls = 0, crashes = 0;
    double longest = 0.0, total = 0.0;
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        const std::string text = mutate(seed, rng);
        std::ofstream(input, std::ios::binary | std::ios::trunc) << text;
        const Clock::time_point started = Clock::now();
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) {
            alarm(STALL_SECONDS);
            // A reader that allocates without bound ends as a crash here
            // instead of taking the machine's memory.
            const rlim_t memory = rlim_t{4} << 30;
            const rlimit limit{memory, memory};
            setrlimit(RLIMIT_AS, &limit);
            int code = READ_FAILED;
            try {
                code = readFile(kind, input.string()) ? READ_OK : READ_FAILED;
            } catch (...) {
                code = READ_THREW;
            }
            _exit(code);
        }
        int status = 0;
        waitpid(child, &status, 0);
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        longest = std::max(longest, took);
        total += took;
        ++runs;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            ++stalls;
            keep(work, "stall", runs, text);
        } else if (WIFSIGNALED(status)) {
            ++crashes;
            keep(work, "crash-signal" + std::to_string(WTERMSIG(status)), runs, text);
        } else {
            ++outcomes[WEXITSTATUS(status)];
            if (WEXITSTATUS(status) == READ_THREW) keep(work, "threw", runs, text);
        }
    }
    std::printf("%s: %ld runs in %.0f s, read %ld, refused %ld, threw %ld, stalls over %d s %ld, crashes %ld, "
                "longest run %.3f s, mean %.4f s\n",
                kind.c_str(), runs, seconds, outcomes[READ_OK], outcomes[READ_FAILED], outcomes[READ_THREW],
                STALL_SECONDS, stalls, crashes, longest, runs ? total / static_cast<double>(runs) : 0.0);
    return stalls == 0 && crashes == 0 && outcomes[READ_THREW] == 0 ? 0 : 1;
}

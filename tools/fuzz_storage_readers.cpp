// fuzz_storage_readers <kind> <seed file> <seconds> [random seed] [work folder]
//
// Feeds mutations of one generated storage file to the engine's reader of
// that kind, each in a child process of its own, and counts what happens: a
// run over 5 s (the child is then ended), a crash, a read that fails or
// succeeds. Not run by the tests: it runs for as long as it is told.
//
// Each input is also checked against the storage library itself: the guard's
// verdict (platform/storage/GuardedStorageText.h, whose walk follows the
// library's reader) next to what cv::FileStorage does with the same text
// from memory, in a child of its own within the same 5 s: reads it, fails
// with an error, does not finish, crashes. A text the guard lets through on
// which the library does not finish or crashes is a failure of the guard; a
// text the guard refuses as never finishing on which the library finishes
// is over-refusal. Where the walk and the library both end with an error,
// the library's line number is compared with the walk's.
//
// Inputs that stalled, crashed or disagreed are kept in the work folder.
// The exit status is 1 when the reader stalled or crashed, or the guard let
// through a text the library does not finish or crashes on.
//
// kinds: templates   template database (fingers.yml), as the template matcher loads it
//        colour      back-projection colour model (BackProjectCM.xml)
//        calibration stereo calibration (vusk000.xml)
//        scene       the simulated camera's scene script (scene.yml)
//        parameters  the engine's parameter file (ParametersFile.xml)
//        hog         a HOG + SVM model (hog/*.yml), as the classifier loads it
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "data_abstraction/ConfigLoader.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/GeometricalCalibData.h"
#include "data_abstraction/ParameterSet.h"
#include "data_abstraction/PipelineParams.h"
#include "platform/capture/SceneScript.h"
#include "platform/storage/GuardedStorageText.h"
#include "platform/storage/StorageReaderWalk.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/scales/algos/HogSvmClassifier.h"
#include "zarun/shared_modules/color_model/BackProjectColorModel.h"

namespace {

using namespace halvern_sdk;
using Clock = std::chrono::steady_clock;

constexpr int STALL_SECONDS = 5;

// Exit codes of a child.
constexpr int READ_OK = 0;
constexpr int READ_FAILED = 1;
constexpr int READ_THREW = 3;

const char* HOG_MODEL_NAME = "fuzz_model";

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
    if (kind == "parameters") {
        data_abstraction::PIPELINE_PARAMS params;
        return data_abstraction::LoadConfigFile(path, params) == RESULT_OK;
    }
    if (kind == "hog") {
        // The classifier finds "<ZARUN_DATA><model_file>.yml" (the input).
        data_abstraction::ParameterSet params;
        params.set("model_file", std::string(HOG_MODEL_NAME));
        algos::HogSvmClassifier classifier;
        return classifier.init(params, nullptr) == RESULT_OK;
    }
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    std::exit(2);
}

const std::string BOM = "\xEF\xBB\xBF";
// Twenty-four spaces, base64-encoded: a binary header that names no type.
const std::string EMPTY_HEADER = "ICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg";

const std::vector<std::string> TOKENS = {
    "-",  "- ", "...", "---", "\n", "\n-\n", " ", "    ", "[", "]", "{", "}", ": ", ":", "#", "\r", std::string(1, '\0'),
    "<",  "</", "/>", ">", "=", "\"", "'", "!!opencv-matrix", "1e308", "-1", "4294967296", "nan", ",", "%YAML:1.0\n",
    "<a>", "</a>", "<?xml", "&amp;", "&#0;", "type_id=", "dt: ", "rows: ", "data: [",
    // Shapes around the reader's document loop and its line buffer.
    BOM, "\r\n", "\n---\n", "\n...\n", "\n---\n- 1\n", "\n...\n-\n", "xx -", "\n-", "[1]", "[1] xx -\n", "{a: 1}\n-\n",
    "[1,]", "\\", "\"\\", "\"\\x41", "&", "!<tag:yaml.org,2002:int>", "!!str ", "!!int ", "!!float ",
    // Binary data in each format, with a header that reads nothing and one
    // that reads bytes.
    "!!binary |\n", "!!binary |\n  " + EMPTY_HEADER + "\n", "!!binary\n", "\"$base64$", "\"$base64$" + EMPTY_HEADER + "\"",
    " type_id=\"binary\"", "<b type_id=\"binary\">" + EMPTY_HEADER + "</b>", EMPTY_HEADER, "dWNoYXIAAAAAAAAAAAAAAAAAAAAAAAAA",
    "MTIAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
};

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines, const char* end = "\n")
{
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

std::string mutate(const std::string& seed, std::mt19937_64& rng)
{
    std::string text = seed;
    const auto pick = [&rng](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    // Mostly a few changes, now and then many stacked.
    const int changes = rng() % 10 == 0 ? 1 + static_cast<int>(pick(32)) : 1 + static_cast<int>(pick(4));
    for (int c = 0; c < changes; ++c) {
        const std::size_t at = pick(text.size() + 1);
        switch (pick(12)) {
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
        case 5:  // a byte-order mark in front, or CR LF line ends
            if (rng() % 2)
                text.insert(0, BOM);
            else
                text = joinLines(splitLines(text), "\r\n");
            break;
        case 6: {  // the text after its first lines as a flow root, or a document
                   // separator and a dash at a line's start
            std::vector<std::string> lines = splitLines(text);
            if (lines.empty()) break;
            const std::size_t i = pick(lines.size());
            const char* inserted[] = {"---", "...", "-", "xx -", "[1]", "{a: 1}", "--- [1]", "... -"};
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), inserted[pick(std::size(inserted))]);
            text = joinLines(lines);
            break;
        }
        default: {  // a line's indentation changed, a line removed, repeated or moved
            std::vector<std::string> lines = splitLines(text);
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
            text = joinLines(lines);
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

void limitChild()
{
    alarm(STALL_SECONDS);
    // A reader that allocates without bound ends as a crash here instead of
    // taking the machine's memory.
    const rlim_t memory = rlim_t{4} << 30;
    const rlimit limit{memory, memory};
    setrlimit(RLIMIT_AS, &limit);
}

// What the storage library does with a text read from memory.
enum class Library { Reads, Fails, Stalls, Crashes };

struct LibraryRun {
    Library outcome = Library::Reads;
    int line = -1;  // of its parse error, when it gives one
};

LibraryRun runLibrary(const std::string& text)
{
    int channel[2];
    if (pipe(channel) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (child == 0) {
        close(channel[0]);
        limitChild();
        std::string message;
        int code = READ_OK;
        try {
            cv::FileStorage fs;
            code = fs.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY) ? READ_OK : READ_FAILED;
        } catch (const std::exception& e) {
            message = e.what();
            code = READ_THREW;
        } catch (...) {
            code = READ_THREW;
        }
        if (!message.empty()) (void)!write(channel[1], message.data(), std::min<std::size_t>(message.size(), 4096));
        close(channel[1]);
        _exit(code);
    }
    close(channel[1]);
    std::string message;
    char chunk[1024];
    for (ssize_t got; (got = read(channel[0], chunk, sizeof chunk)) > 0;) message.append(chunk, static_cast<std::size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    LibraryRun run;
    if (WIFSIGNALED(status)) {
        run.outcome = WTERMSIG(status) == SIGALRM ? Library::Stalls : Library::Crashes;
    } else if (WEXITSTATUS(status) == READ_OK) {
        run.outcome = Library::Reads;
    } else {
        run.outcome = Library::Fails;
        // The library's parse errors read "...) (<line>): <what>".
        static const std::regex lineOf(R"(\) \((-?\d+)\): )");
        std::smatch match;
        if (std::regex_search(message, match, lineOf)) run.line = std::stoi(match[1].str());
    }
    return run;
}

bool refusedAsStall(platform::StorageTextStatus status)
{
    return status == platform::StorageTextStatus::DashAfterDocument ||
           status == platform::StorageTextStatus::WouldNotFinish;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr,
                     "usage: %s <templates|colour|calibration|scene|parameters|hog> <seed file> <seconds> "
                     "[random seed] [work folder]\n",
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
    std::filesystem::create_directories(work / "zarun");
    std::filesystem::create_directories(work / "calib");
    // The engine's data folders, for the readers that look there.
    setenv("ZARUN_DATA", ((work / "zarun").string() + "/").c_str(), 1);
    setenv("CALIB_DATA", ((work / "calib").string() + "/").c_str(), 1);
    const std::filesystem::path input = kind == "hog" ? work / "zarun" / (std::string(HOG_MODEL_NAME) + ".yml")
                                                      : work / std::filesystem::path(argv[2]).filename();

    // Reports are many and expected; nothing may wait for a key.
    data_abstraction::setLogSink([](const char*, const char*, int) {});
    std::ofstream(input, std::ios::binary) << seed;
    std::fprintf(stderr, "seed file %s read as %s: %s\n", argv[2], kind.c_str(),
                 readFile(kind, input.string()) ? "read" : "REFUSED");

    std::map<int, long> outcomes;
    long runs = 0, stalls = 0, crashes = 0;
    double longest = 0.0, total = 0.0;
    // The guard against the library.
    long passedStall = 0, passedCrash = 0, overRefused = 0, refusedStall = 0, refusedOther = 0;
    long verdictDiffers = 0, lineDiffers = 0, libraryStalls = 0, libraryCrashes = 0, walkMissedStall = 0;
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
            limitChild();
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

        // The same text through the guard and through the library alone.
        std::string why;
        const platform::StorageTextStatus guard = platform::checkStorageText(text, platform::looksLikeXml(text), why);
        const platform::ReaderWalk walk = platform::walkStorageReader(text);
        const LibraryRun library = runLibrary(text);
        const bool finishes = library.outcome == Library::Reads || library.outcome == Library::Fails;
        if (library.outcome == Library::Stalls) {
            ++libraryStalls;
            // The walk alone must see it, whatever else the guard refuses.
            if (walk.verdict != platform::ReaderVerdict::WouldNotFinish) {
                ++walkMissedStall;
                keep(work, "walk-missed-stall", runs, text);
            }
        }
        if (library.outcome == Library::Crashes) ++libraryCrashes;
        if (guard == platform::StorageTextStatus::Ok) {
            if (library.outcome == Library::Stalls) {
                ++passedStall;
                keep(work, "guard-passed-stall", runs, text);
            } else if (library.outcome == Library::Crashes) {
                ++passedCrash;
                keep(work, "guard-passed-crash", runs, text);
            }
        } else if (refusedAsStall(guard)) {
            ++refusedStall;
            if (finishes) {
                ++overRefused;
                keep(work, "over-refused", runs, text);
            }
        } else {
            ++refusedOther;
        }
        // The walk's own verdict where both finish.
        const bool walkFinishes =
            walk.verdict == platform::ReaderVerdict::Reads || walk.verdict == platform::ReaderVerdict::Fails;
        if (walkFinishes && finishes) {
            const bool walkReads = walk.verdict == platform::ReaderVerdict::Reads;
            if (walkReads != (library.outcome == Library::Reads)) {
                if (++verdictDiffers <= 20) keep(work, "verdict-differs", runs, text);
            } else if (!walkReads && library.line >= 0 && library.line != walk.line) {
                if (++lineDiffers <= 20) keep(work, "line-differs", runs, text);
            }
        }
    }
    std::printf("%s: %ld runs in %.0f s, read %ld, refused %ld, threw %ld, stalls over %d s %ld, crashes %ld, "
                "longest run %.3f s, mean %.4f s\n",
                kind.c_str(), runs, seconds, outcomes[READ_OK], outcomes[READ_FAILED], outcomes[READ_THREW],
                STALL_SECONDS, stalls, crashes, longest, runs ? total / static_cast<double>(runs) : 0.0);
    std::printf("%s against the library: library alone stalls %ld, crashes %ld; guard refused as never finishing %ld "
                "(of which the library finishes %ld), refused otherwise %ld; guard let through a stall %ld, a crash "
                "%ld; the walk alone missed a stall %ld; walk and library disagree on reads/fails %ld, on the "
                "error's line %ld\n",
                kind.c_str(), libraryStalls, libraryCrashes, refusedStall, overRefused, refusedOther, passedStall,
                passedCrash, walkMissedStall, verdictDiffers, lineDiffers);
    const bool guardHeld = passedStall == 0 && passedCrash == 0;
    return stalls == 0 && crashes == 0 && outcomes[READ_THREW] == 0 && guardHeld ? 0 : 1;
}

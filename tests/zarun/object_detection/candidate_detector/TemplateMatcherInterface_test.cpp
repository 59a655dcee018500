/*
 * Tests the template-matching candidate detector through the factory and a rig that owns a
 * rectified cache, a grey frame, a fully set mask and the created detector, initialised at
 * construction. The cases cover exact factory names, which template file a folder loads, how
 * configured modalities must line up with the loaded ones, refused configurations, matching a
 * drawn finger under a per-class match limit, what is published to intermediates and exported, the
 * prediction crop, a refused zone, and both cameras running in parallel on one shared cache and
 * intermediates set. Templates come from smallDatabase, which generates three rotations at one
 * scale.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "data_abstraction/InterRltWriter.h"
#include "data_abstraction/MaskCandidates2D.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/candidate_detector/DetectorTestSupport.h"
#include "zarun/object_detection/candidate_detector/TemplateMatcherInterface.h"
#include "zarun/object_detection/Segmentor.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ICandidates2D;
using data_abstraction::ListCandidates2D;
using data_abstraction::MaskCandidates2D;
using data_abstraction::ParameterSet;
using zarun::CandidateDetector;
using zarun::TemplateMatcherInterface;

// Owns everything one detector run needs, so a test only draws into the images and calls run;
// output keeps the candidate list the detector hands out on the first run.
struct DetectorRig {
    RectifiedCache rc;
    OwnedFrame owned;
    std::unique_ptr<CandidateDetector> detector;
    MaskCandidates2D mask;
    ParameterSet intermediates;
    std::unique_ptr<ICandidates2D> output;

    // Both images are painted the same grey and every mask pixel is 255, so the whole frame is
    // open to matching. init's result is stored, not asserted, so tests can expect refusals.
    explicit DetectorRig(ParameterSet params, int rows = kWorkRows, int cols = kWorkCols,
                         data_abstraction::VC_CAMERA camera = data_abstraction::VC_MASTER)
        : owned(makeRawFrame(rows, cols, 10)), mask(rows, cols)
    {
        imageOf(owned.frame, 0).setTo(cv::Scalar(40, 40, 40));
        imageOf(owned.frame, 1).setTo(cv::Scalar(40, 40, 40));
        mask = MaskCandidates2D(rows, cols, std::vector<uint8_t>(static_cast<size_t>(rows) * cols, 255).data());
        detector = CandidateDetector::create("TEMPLATE_MATCHER", zarun::TRACKING, camera, *rc.cache);
        EXPECT_TRUE(detector);
        initResult = detector->init(params);
    }
    // Downcast without a check; it holds only because the rig always asks the factory for
    // TEMPLATE_MATCHER.
    TemplateMatcherInterface& tmi() { return static_cast<TemplateMatcherInterface&>(*detector); }
    // The frame cache is set before process on every run. out is null on the first run, so the
    // detector allocates the list and the rig takes ownership; later runs pass that list back to
    // be refilled. The result is returned for the test to judge.
    RESULT run()
    {
        EXPECT_EQ(rc.cache->m_frameCache->setFrame(owned.frame), RESULT_OK);
        ICandidates2D* out = output.get();
        const RESULT r = detector->process(owned.frame, mask, &out, &intermediates);
        if (!output) output.reset(out);
        return r;
    }
    RESULT initResult = RESULT_OK;
};

// Names must match exactly: lower case, a trailing space, a prefix or an empty string each yield
// null. The candidate factory logs nothing for these, while the segmentor factory logs its
// refusal.
TEST(CandidateDetectorFactory, MatchesExactlyWithoutReport)
{
    RectifiedCache rc;
    CapturingSink sink;
    EXPECT_EQ(CandidateDetector::create("TEMPLATE_MATCHER", zarun::TRACKING, data_abstraction::VC_MASTER, *rc.cache)
                  ->getName(),
              "TemplateMatcherCandidateDetector");
    EXPECT_EQ(CandidateDetector::create("ARTAG", zarun::TRACKING, data_abstraction::VC_SLAVE, *rc.cache)->getName(),
              "ArTagCandDetector");
    for (const char* type : {"artag", "ARTAG ", "TEMPLATE", ""}) {
        EXPECT_FALSE(CandidateDetector::create(type, zarun::TRACKING, data_abstraction::VC_MASTER, *rc.cache)) << type;
    }
    EXPECT_EQ(sink.count(), 0u);

    EXPECT_FALSE(zarun::Segmentor::create("STACKED_FGC ", zarun::TRACKING, data_abstraction::VC_MASTER, *rc.cache));
    EXPECT_TRUE(sink.has("Specified Segmentor is not defined", 2));
    EXPECT_EQ(zarun::Segmentor::create("STACKED_FGC", zarun::TRACKING, data_abstraction::VC_MASTER, *rc.cache)->getName(),
              "STACKED_FGC");
}

// Folder both holds a valid .yml, a garbage .bin and a text file, and loads the .yml; binonly
// loads a .bin that is a copy of the .yml; garbagebin fails because it has nothing else to load.
TEST(TemplateMatcherInterface, TemplateFilesPreferThePlainStorage)
{
    CapturingSink sink;
    const std::filesystem::path plain = zarunDataRoot() / smallDatabase() / "fingers.yml";
    struct Case {
        std::string folder;
        std::vector<std::pair<std::string, std::string>> files;  // name, source ("" = garbage)
        RESULT expected;
    };
    const std::string yml = plain.string();
    for (const Case& c : {Case{"both", {{"a.yml", yml}, {"a.bin", ""}, {"notes.txt", ""}}, RESULT_OK},
                          Case{"binonly", {{"a.bin", yml}, {"notes.txt", ""}}, RESULT_OK},
                          Case{"garbagebin", {{"a.bin", ""}}, RESULT_FAILURE}}) {
        for (const auto& [name, source] : c.files) {
            const auto target = zarunDataRoot() / c.folder / name;
            std::filesystem::create_directories(target.parent_path());
            // An empty source means the file gets content that is not a storage.
            if (source.empty()) {
                writeFile(target, "not a storage\n");
            } else {
                std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
            }
        }
        DetectorRig rig(detectorParams(c.folder));
        EXPECT_EQ(rig.initResult, c.expected) << c.folder;
        if (c.expected == RESULT_OK) {
            // Three templates: smallDatabase generates rotations -30, 0 and 30 at the single scale
            // 100.
            EXPECT_EQ(rig.tmi().getMatcher()->getNumTemplates(0), 3) << c.folder;
        }
    }
}

// Five cases: one matching modality passes, a different first modality fails, all five pass, six
// (the five plus a repeat) fail, and an empty folder fails. The expected modality index differs
// per case and is checked even when init fails.
TEST(TemplateMatcherInterface, ConfiguredModalitiesMustBeAPrefixOfTheLoadedOnes)
{
    const std::string folder = smallDatabase();
    std::filesystem::create_directories(zarunDataRoot() / "emptyfolder");
    struct Case {
        std::string folder;
        std::vector<std::string> modalities;
        RESULT expected;
        int index;
    };
    const std::vector<std::string> all{"SilhouetteGradient", "SkinColor", "InternalTexture", "StereoSADSilhouette",
                                       "StereoSADInternal"};
    std::vector<std::string> tooMany = all;
    tooMany.push_back("SilhouetteGradient");
    for (const Case& c : {Case{folder, {"SilhouetteGradient"}, RESULT_OK, 0}, Case{folder, {"SkinColor"}, RESULT_FAILURE, 1},
                          Case{folder, all, RESULT_OK, -1}, Case{folder, tooMany, RESULT_FAILURE, 0},
                          Case{"emptyfolder", {"SilhouetteGradient"}, RESULT_FAILURE, -1}}) {
        // A fresh sink per case, so the modality message is checked for this init alone; it must
        // appear exactly when init does not return RESULT_OK.
        CapturingSink sink;
        DetectorRig rig(detectorParams(c.folder, 4, c.modalities));
        EXPECT_EQ(rig.initResult, c.expected) << c.modalities.size() << " " << c.folder;
        EXPECT_EQ(rig.tmi().getModalityIndex(), c.index) << c.modalities.size() << " " << c.folder;
        EXPECT_EQ(sink.contains("Train and test modalities differ: "), c.expected != RESULT_OK);
    }
}

// Each case breaks one thing in an otherwise valid set and expects a given result and logged
// message.
TEST(TemplateMatcherInterface, BadConfigurationsAreRefused)
{
    const std::string folder = smallDatabase();
    struct Case {
        std::string key;
        RESULT expected;
        std::string message;
    };
    for (const Case& c : {Case{"block_size", RESULT_BAD_PARAMETER, "block_size must be at least 1, not 0"},
                          Case{"template_modalities", RESULT_FAILURE,
                               "TemplateMatcherInterface::init Modalities vector is empty."},
                          Case{"match_thresh_values", RESULT_FAILURE, "match_thresh_names not equal to match_thresh_values."},
                          Case{"missing", RESULT_BAD_PARAMETER, "Parameter tm_crop_margin not found!"}}) {
        CapturingSink sink;
        ParameterSet p = detectorParams(folder);
        if (c.key == "block_size") p.set("block_size", 0);
        if (c.key == "template_modalities") p.set("template_modalities", std::vector<std::string>{});
        // Two threshold values against one name.
        if (c.key == "match_thresh_values") p.set("match_thresh_values", std::vector<float>{80.0f, 70.0f});
        RectifiedCache rc;
        TemplateMatcherInterface detector(zarun::TRACKING, data_abstraction::VC_MASTER, *rc.cache);
        // The partial set keeps nine keys, all 0, block_size included; even so, the expected
        // outcome is the missing-key refusal for tm_crop_margin.
        if (c.key == "missing") {
            ParameterSet partial;
            for (const char* k : {"block_size", "template_folder_path", "template_modalities", "match_thresh_names",
                                  "match_thresh_values", "calibration_data", "min_finger_width", "max_finger_width",
                                  "max_num_matches"}) {
                partial.set(k, 0);
            }
            p = partial;
        }
        EXPECT_EQ(detector.init(p), c.expected) << c.key;
        EXPECT_TRUE(sink.has(c.message, 2)) << c.key;
    }
}

// A limit of -1 keeps neighbouring matches of the same finger, so more than one candidate comes
// back; 0 and 1 both cut the list to one.
TEST(TemplateMatcherInterface, FindsTheFingerAndLimitsMatchesPerClass)
{
    const std::string folder = smallDatabase();
    struct Case {
        int maxMatches;
        bool one;
    };
    for (const Case c : {Case{-1, false}, Case{0, true}, Case{1, true}}) {
        CapturingSink sink;
        DetectorRig rig(detectorParams(folder, 4, {"SilhouetteGradient"}, c.maxMatches));
        ASSERT_EQ(rig.initResult, RESULT_OK);
        // Drawn into camera 0's image because the rig's detector is for VC_MASTER.
        drawFingerInto(imageOf(rig.owned.frame, 0), cv::Point2f(150.0f, 100.0f));
        ASSERT_EQ(rig.run(), RESULT_OK);
        ASSERT_GE(rig.output->size(), 1u);
        if (c.one) {
            EXPECT_EQ(rig.output->size(), 1u) << c.maxMatches;
        } else {
            EXPECT_GT(rig.output->size(), 1u);  // neighbouring positions are not merged
        }
        std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate2D>> it(
            rig.output->createIterator());
        // The first candidate must be the finger, lie within 4 px of the drawn tip and refer to
        // the matcher's database 0.
        const data_abstraction::Candidate2D* best = it->first();
        EXPECT_EQ(best->templateClass, data_abstraction::TEMPLATE_CLASS_FINGER);
        EXPECT_LE(std::hypot(best->x - 150.0f, best->y - 100.0f), 4.0) << best->x << "," << best->y;
        EXPECT_EQ(best->templateRef.database, &rig.tmi().getMatcher()->getLineMod()->getDatabase(0));
    }
}

// Export before any frame succeeds and writes nothing, since the file later holds a single line.
// After one frame the detector publishes its LineMod and matcher under master_ names and exports
// one FCD_M line.
TEST(TemplateMatcherInterface, PublishesOnceAndExportsNothingBeforeTheFirstFrame)
{
    CapturingSink sink;
    DetectorRig rig(detectorParams(smallDatabase()));
    ASSERT_EQ(rig.initResult, RESULT_OK);
    TempDir results;
    data_abstraction::InterRltWriter writer;
    ASSERT_EQ(writer.init(results.str(), "InterRlt.csv"), RESULT_OK);
    EXPECT_EQ(rig.detector->exportIntermediateResults(writer), RESULT_OK);

    // Preset as an int; after run it must still hold an int, so the detector does not replace it
    // with a value of another type.
    rig.intermediates.set("master_template_matcher_roi", 7);  // someone published it already
    drawFingerInto(imageOf(rig.owned.frame, 0), cv::Point2f(150.0f, 100.0f));
    ASSERT_EQ(rig.run(), RESULT_OK);
    const zarun::linemod::LineMod* lineMod = nullptr;
    rig.intermediates["master_linemode_detector"] >> lineMod;
    EXPECT_EQ(lineMod, rig.tmi().getMatcher()->getLineMod());
    const zarun::linemod::TemplateMatcher* matcher = nullptr;
    rig.intermediates["master_template_matcher"] >> matcher;
    EXPECT_EQ(matcher, rig.tmi().getMatcher());
    EXPECT_TRUE(rig.intermediates["master_template_matcher_roi"].holds<int>());

    ASSERT_EQ(rig.detector->exportIntermediateResults(writer), RESULT_OK);
    writer.close();
    const std::string text = readFile(results / "InterRlt.csv");
    // rfind from position 0 returns 0 only when the text begins with FCD_M,; one newline means one
    // line for the one processed frame.
    ASSERT_EQ(text.rfind("FCD_M,", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    // Whole-frame state: input resolution is twice the working frame (row
    // 100, column 150 of the working frame).
    int row = 0, column = 0;
    // Both integers must parse after the tag; the tolerance of 8 is the 4 px match tolerance
    // doubled with the resolution.
    ASSERT_EQ(std::sscanf(text.c_str(), "FCD_M,%d,%d,", &row, &column), 2) << text;
    EXPECT_NEAR(row, 200, 8) << text;
    EXPECT_NEAR(column, 300, 8) << text;
}

// Block size 5 is expected to give an aligned block of 80; the crop's width must be a multiple of
// 80 and its height a multiple of 5.
TEST(TemplateMatcherInterface, PredictionCropIsBlockAlignedAndClampedAtTheLeftBorder)
{
    CapturingSink sink;
    ParameterSet params = detectorParams(smallDatabase(), 5);
    params.set("crop_image_based_on_prediction", true);
    DetectorRig rig(params);
    ASSERT_EQ(rig.initResult, RESULT_OK);
    EXPECT_EQ(rig.tmi().getAlignedBlock(), 80);

    // Feedback at x 12, near the left border, with a 6 by 4 uncertainty ellipse; the finger is
    // drawn at (20, 110) so there is something to match inside the crop. The crop must start at
    // column 0 instead of going negative and still be narrower than the frame.
    data_abstraction::TrackerCandidate near = trackerAt(12.0f, 100.0f, 0.0f);
    near.uncertainty.ellipseWidth = 6.0f;
    near.uncertainty.ellipseHeight = 4.0f;
    setFeedback(*rig.rc.cache, {near}, 10);
    drawFingerInto(imageOf(rig.owned.frame, 0), cv::Point2f(20.0f, 110.0f));
    ASSERT_EQ(rig.run(), RESULT_OK);
    const cv::Rect crop = rig.tmi().getCropRect();
    EXPECT_EQ(crop.x, 0);
    EXPECT_EQ(crop.width % 80, 0);
    EXPECT_EQ(crop.height % 5, 0);
    EXPECT_LT(crop.width, kWorkCols);
    EXPECT_LE(crop.y + crop.height, kWorkRows);

    // A feedback candidate outside the image gives the whole frame back.
    setFeedback(*rig.rc.cache, {trackerAt(-3.0f, 100.0f, 0.0f)}, 10);
    ASSERT_EQ(rig.run(), RESULT_OK);
    EXPECT_EQ(rig.tmi().getCropRect(), cv::Rect(0, 0, kWorkCols, kWorkRows));

    // A selected track without a predicted gate narrows nothing.
    setFeedback(*rig.rc.cache, {trackerAt(160.0f, 100.0f, 0.0f)}, 10);
    ASSERT_EQ(rig.run(), RESULT_OK);
    EXPECT_EQ(rig.tmi().getCropRect(), cv::Rect(0, 0, kWorkCols, kWorkRows));
}

// The refused rig differs from the good one only in width: 636 is not a multiple of block size 8
// (79.5 blocks), while 640 is (80 blocks). The refused size must fail on each of three frames, not
// only the first, and the matcher's imageCols must stay 0; 640 then matches over the whole window
// with a positive, increasing scale range.
TEST(TemplateMatcherInterface, RefusedZoneFailsEveryFrameUntilTheZoneChanges)
{
    CapturingSink sink;
    DetectorRig rig(detectorParams(smallDatabase(), 8), 480, 636);
    ASSERT_EQ(rig.initResult, RESULT_OK);
    rig.rc.enterWindow();
    for (int frame = 0; frame < 3; ++frame) {
        // Cleared each frame, so the message must be logged anew every time.
        sink.clear();
        EXPECT_EQ(rig.run(), RESULT_FAILURE) << frame;
        EXPECT_TRUE(sink.has("Invalid bounding box", 1)) << frame;
        EXPECT_EQ(rig.tmi().getMatcher()->imageCols, 0) << "matched a refused size";
    }

    DetectorRig good(detectorParams(smallDatabase(), 8), 480, 640);
    ASSERT_EQ(good.initResult, RESULT_OK);
    good.rc.enterWindow();
    EXPECT_EQ(good.run(), RESULT_OK);
    EXPECT_EQ(good.tmi().getRegionRect(), cv::Rect(0, 0, 640, 480));
    const auto [minScale, maxScale] = good.tmi().getScaleRange();
    EXPECT_GT(minScale, 0.0f);
    EXPECT_GT(maxScale, minScale);
}

// Both cameras share one cache, one frame and one intermediates set. A serial pass gives the
// reference positions; three rounds then run camera 1 on a second thread while camera 0 runs on
// this one, and each must reproduce its serial list exactly, order included.
TEST(ObjectDetectionConcurrency, BothCamerasAtOnceGiveTheSerialResults)
{
    CapturingSink sink;
    RectifiedCache rc;
    OwnedFrame owned(makeRawFrame(kWorkRows, kWorkCols, 10));
    for (int camera = 0; camera < 2; ++camera) {
        imageOf(owned.frame, camera).setTo(cv::Scalar(40, 40, 40));
        // Camera 1's finger sits 20 px further left and is turned 10 degrees, so the two reference
        // lists differ.
        drawFingerInto(imageOf(owned.frame, camera), cv::Point2f(150.0f - 20.0f * camera, 100.0f), 10.0f * camera);
    }
    // The frame cache is set once, before either camera runs; runCamera never sets it.
    ASSERT_EQ(rc.cache->m_frameCache->setFrame(owned.frame), RESULT_OK);
    const std::string folder = smallDatabase();

    struct Camera {
        std::unique_ptr<zarun::Segmentor> segmentor;
        std::unique_ptr<CandidateDetector> detector;
        std::unique_ptr<ICandidates2D> output;
        std::vector<std::pair<float, float>> found;
        RESULT result = RESULT_FAILURE;
    };
    std::array<Camera, 2> cameras;
    for (int c = 0; c < 2; ++c) {
        const auto camera = static_cast<data_abstraction::VC_CAMERA>(c);
        cameras[c].segmentor = zarun::Segmentor::create("STACKED_FGC", zarun::TRACKING, camera, *rc.cache);
        ParameterSet chain = chainParams({{"Empty", emptyElement()}});
        ASSERT_EQ(cameras[c].segmentor->init(chain), RESULT_OK);
        cameras[c].detector = CandidateDetector::create("TEMPLATE_MATCHER", zarun::TRACKING, camera, *rc.cache);
        ParameterSet params = detectorParams(folder);
        ASSERT_EQ(cameras[c].detector->init(params), RESULT_OK);
    }
    ParameterSet intermediates;
    const auto runCamera = [&](Camera& cam) {
        ICandidates2D* mask = nullptr;
        cam.result = cam.segmentor->process(owned.frame, &mask, &intermediates, true);
        if (cam.result != RESULT_OK) return;
        // As in the rig: out is null on the first call, so the detector allocates the list and
        // cam.output takes it; later calls refill the same list.
        ICandidates2D* out = cam.output.get();
        cam.result = cam.detector->process(owned.frame, *mask, &out, &intermediates);
        if (!cam.output) cam.output.reset(out);
        // found is cleared first so each run records only its own candidates, and a null iterator
        // leaves the list empty.
        cam.found.clear();
        std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate2D>> it(out->createIterator());
        for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) cam.found.emplace_back(c->x, c->y);
    };
    for (Camera& cam : cameras) runCamera(cam);
    const auto serial0 = cameras[0].found;
    const auto serial1 = cameras[1].found;
    ASSERT_FALSE(serial0.empty());
    ASSERT_FALSE(serial1.empty());
    for (int round = 0; round < 3; ++round) {
        // Both threads write into the shared intermediates set and read the shared cache at the
        // same time.
        std::thread slave([&] { runCamera(cameras[1]); });
        runCamera(cameras[0]);
        slave.join();
        EXPECT_EQ(cameras[0].result, RESULT_OK);
        EXPECT_EQ(cameras[1].result, RESULT_OK);
        EXPECT_EQ(cameras[0].found, serial0);
        EXPECT_EQ(cameras[1].found, serial1);
    }
}

} // namespace
} // namespace halvern_sdk::test

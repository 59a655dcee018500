/*
 * Writes a finger template file into a folder named after the process id and loads it into a
 * master TemplateMatcher. Both images of a 640 x 480 frame are filled with seeded noise, and the
 * frame is handed to a new cache's frame cache. The matcher is published under
 * "master_template_matcher". Benchmarks check valid() first and reach the templates through
 * database(). The destructor releases the frame and then removes the folder.
 */
#pragma once
// What the prioritisers' benchmarks share: the generator's finger database
// behind a master matcher, as the detectors publish it, and a 640 x 480
// frame pair of textured pixels in the frame cache.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>

#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::bench {

struct PrioritizerFixture {
    std::filesystem::path folder;
    std::unique_ptr<zarun::linemod::TemplateMatcher> matcher;
    std::shared_ptr<zarun::ZarunCache> cache;
    data_abstraction::ZarunFrame frame;
    data_abstraction::ParameterSet published;

    PrioritizerFixture()
    {
        // A failed frame is a skipped benchmark, never a wait for a key.
        data_abstraction::setLogSink([](const char*, const char*, int) {});
        // The process id keeps two benchmark processes from writing into the same folder.
        folder = std::filesystem::temp_directory_path() /
                 ("prioritizer_bench_" + std::to_string(static_cast<long long>(::getpid())));
        std::filesystem::create_directories(folder);
        fixtures::FingerTemplateOptions options;
        options.rotations = {-30, 0, 30};
        options.scales = {100};
        const auto file = folder / "fingers.yml";
        fixtures::writeFingerTemplates(file, options);
        matcher = std::make_unique<zarun::linemod::TemplateMatcher>(
            data_abstraction::VC_MASTER, std::vector<std::string>{file.string()}, 4,
            std::vector<std::pair<std::string, float>>{{"finger", 80.0f}},
            static_cast<const zarun::ZarunCache*>(nullptr));
        cache = std::make_shared<zarun::ZarunCache>(
            nullptr, std::make_shared<zarun::FeedbackCand>(), std::make_shared<zarun::FrameCache>(), nullptr, nullptr,
            nullptr, nullptr, nullptr);
        frame.allocate(480, 640, 480 * 640 * 3);
        for (int camera = 0; camera < 2; ++camera) {
            cv::Mat image;
            frame.getImage(image, camera);
            // A fresh generator seeded with 7 for each camera, so both images get the same pixels,
            // uniform from 30 up to but not including 200.
            cv::RNG rng(7);
            rng.fill(image, cv::RNG::UNIFORM, 30, 200);
        }
        // Handed to the cache only after both images have been filled.
        cache->m_frameCache->setFrame(frame);
        published.set("master_template_matcher", static_cast<const zarun::linemod::TemplateMatcher*>(matcher.get()));
    }
    ~PrioritizerFixture()
    {
        frame.release();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // database() reads through the matcher's LineMod, so call it only while this returns true.
    bool valid() const { return matcher && matcher->isValid(); }
    const data_abstraction::Database& database() const { return matcher->getLineMod()->getDatabase(0); }
};

} // namespace halvern_sdk::bench

#pragma once
// A pipeline cache with a loaded calibration for the segmentation tests, frame
// pairs of the working-frame size, and the parameter sets of a chain.

#include <memory>
#include <string>
#include <vector>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "data_abstraction/PipelineParams.h"
#include "platform/capture/SceneRenderer.h"
#include "tools/fixtures/capture/RoomScenes.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "zarun/object_detection/segmentor/ForegroundContour.h"

namespace halvern_sdk::test {

// The whole-frame working size of the 640 x 480 calibration.
inline constexpr int kWorkRows = 240;
inline constexpr int kWorkCols = 320;

inline data_abstraction::ParameterSet emptyElement(bool writeMask = false)
{
    data_abstraction::ParameterSet p;
    p.set("write_mask_result", writeMask);
    return p;
}

inline data_abstraction::ParameterSet depthElement(int resetFrames = 3, float alpha = 0.5f,
                                                  const std::string& omit = "")
{
    data_abstraction::ParameterSet p;
    const auto put = [&](const std::string& key, const auto& value) {
        if (key != omit) p.set(key, value);
    };
    put("write_mask_result", false);
    put("dilation_size_short", 3);
    put("dilation_vert_increment_short", 0);
    put("dilation_size_long", 5);
    put("dilation_vert_increment_long", 2);
    put("alpha_z", alpha);
    put("use_predicted_disparity_noise", false);
    put("zfocus_depth_slack", 0);
    put("zfocus_width_slack", 30);
    put("zfocus_height_slack", 30);
    put("zfocus_reset_frames", resetFrames);
    put("use_localisation_mask", false);
    put("localize_fgc_mask", false);
    put("disparity_resolution", 1.0f);
    put("max_speckle_size", 0);
    return p;
}

// The builder's keys with one element entry per (type, parameters).
inline data_abstraction::ParameterSet chainParams(
    const std::vector<std::pair<std::string, data_abstraction::ParameterSet>>& elements, bool useFlow = false,
    float threshold = 0.0f, const std::string& colorSpace = "111")
{
    data_abstraction::ParameterSet p;
    p.set("use_optical_flow_extrapolation", useFlow);
    p.set("fb_extrapolation_error_thresh", threshold);
    p.set("color_space", colorSpace);
    for (size_t i = 0; i < elements.size(); ++i) {
        p.set("additional_module_" + std::to_string(i + 1),
              moduleEntry("element", elements[i].first, elements[i].second));
    }
    return p;
}

inline data_abstraction::TrackerCandidate trackerAt(float u, float v, float d, bool selected = true)
{
    data_abstraction::TrackerCandidate c;
    c.u = u;
    c.v = v;
    c.d = d;
    c.selected = selected;
    return c;
}

// Puts `candidates` into the cache's feedback module as the prioritised
// candidates of time `stamp`, at `frameRate` frames per second.
inline void setFeedback(zarun::ZarunCache& cache, const std::vector<data_abstraction::TrackerCandidate>& candidates,
                        uint64_t stamp, int frameRate = 25)
{
    data_abstraction::ListTrackerCandidates list;
    for (const auto& c : candidates) list.add(c);
    cache.m_feedbackCand->update(list, stamp);
    EXPECT_EQ(cache.m_feedbackCand->reset(*cache.m_physicalRoiHandler,
                                          data_abstraction::INVALID_DB_ENTRY_REF::InvalidDatabase::instance(),
                                          frameRate),
              RESULT_OK);
    // reset projects the kept candidates: put the image positions back.
    cache.m_feedbackCand->update(list, stamp);
}

// Pictures with real texture at `size` (BGR): "baboon.jpg" and
// "building.jpg" of Debian's opencv-doc package, a frame of its "vtest.avi",
// and a rendered frame of a user pointing in a furnished room. A file that is
// missing (or a video that cannot be decoded here) is left out.
inline std::vector<std::pair<std::string, cv::Mat>> sampleFrames(cv::Size size = {kWorkCols, kWorkRows})
{
    const std::filesystem::path dir = "/usr/share/doc/opencv-doc/examples/data";
    std::vector<std::pair<std::string, cv::Mat>> out;
    const auto add = [&](const std::string& name, const cv::Mat& picture) {
        if (picture.empty()) return;
        cv::Mat sized;
        cv::resize(picture, sized, size, 0.0, 0.0, cv::INTER_AREA);
        out.emplace_back(name, sized);
    };
    for (const char* name : {"baboon.jpg", "building.jpg"}) {
        if (std::filesystem::exists(dir / name)) add(name, cv::imread((dir / name).string(), cv::IMREAD_COLOR));
    }
    if (std::filesystem::exists(dir / "vtest.avi")) {
        cv::VideoCapture video((dir / "vtest.avi").string());
        cv::Mat frame;
        for (int i = 0; i < 20 && video.isOpened() && video.read(frame); ++i) {
        }
        add("vtest.avi", frame);
    }
    platform::SceneRenderer renderer(fixtures::buildRoomScene(fixtures::RoomSceneKind::PointingHold, 3),
                                     platform::StereoCalibration::builtIn());
    cv::Mat rendered;
    renderer.render(0, 1.0, size, platform::SensorResponse{}, 0, rendered);
    add("rendered room", rendered);
    return out;
}

// Copies a BGR image into the frame's buffer of `camera` (same size).
inline void putImage(data_abstraction::ZarunFrame& frame, int camera, const cv::Mat& bgr)
{
    cv::Mat target;
    frame.getImage(target, camera);
    ASSERT_EQ(target.size(), bgr.size());
    bgr.copyTo(target);
}

// The three planes of the frame's image of `camera`, as the builder hands
// them to its elements.
inline std::vector<cv::Mat> planesOf(const data_abstraction::ZarunFrame& frame, int camera)
{
    std::vector<cv::Mat> planes;
    cv::split(imageOf(frame, camera), planes);
    return planes;
}

// One mask element on a frame of rows x cols, initialised with the fixture's
// settings of its type (or `params`) and "color_space".
struct ElementRig {
    RectifiedCache rc;
    OwnedFrame owned;
    data_abstraction::VC_CAMERA cameraOf;
    std::unique_ptr<zarun::ForegroundContour> element;
    data_abstraction::ParameterSet intermediates;
    data_abstraction::ListTrackerCandidates feedback;

    ElementRig(const std::string& type, data_abstraction::ParameterSet params, int rows = kWorkRows,
               int cols = kWorkCols, data_abstraction::VC_CAMERA camera = data_abstraction::VC_MASTER,
               const std::string& colorSpace = "111", int ringSize = 3)
        : rc(ringSize), owned(makeRawFrame(rows, cols, 1000)), cameraOf(camera)
    {
        element = zarun::ForegroundContour::create(type, camera, *rc.cache);
        EXPECT_TRUE(element) << type;
        params.set("color_space", colorSpace);
        if (element) {
            EXPECT_EQ(element->init(params), RESULT_OK) << type;
        }
    }
    ElementRig(const std::string& type, int rows = kWorkRows, int cols = kWorkCols,
               data_abstraction::VC_CAMERA camera = data_abstraction::VC_MASTER,
               const std::string& colorSpace = "111")
        : ElementRig(type, fixtures::maskElementSettings(type), rows, cols, camera, colorSpace)
    {
    }

    // Runs the element on its camera's planes with `mask` as the running
    // mask; `planesOut` gets the planes as the element left them.
    RESULT run(cv::Mat& mask, std::vector<cv::Mat>* planesOut = nullptr)
    {
        std::vector<cv::Mat> planes = planesOf(owned.frame, cameraIndex());
        const RESULT r = element->process(owned.frame, planes, mask, feedback, intermediates);
        if (planesOut) *planesOut = planes;
        return r;
    }
    // Runs the element on `bgr` (the frame's size) put into its camera.
    cv::Mat runOn(const cv::Mat& bgr, cv::Mat mask = {})
    {
        putImage(owned.frame, cameraIndex(), bgr);
        if (mask.empty()) mask = cv::Mat(bgr.size(), CV_8UC1, cv::Scalar(255));
        EXPECT_EQ(run(mask), RESULT_OK);
        return mask;
    }
    int cameraIndex() const { return cameraOf == data_abstraction::VC_SLAVE ? 1 : 0; }
};

} // namespace halvern_sdk::test

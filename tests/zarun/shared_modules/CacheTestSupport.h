#pragma once
// A pipeline cache as a managed pipeline builds it, with a rectification
// loaded from a generated calibration and an interaction-zone handler set up
// from that rectification's records.

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/ParameterSet.h"
#include "data_abstraction/PipelineParams.h"
#include "tests/support/TempDir.h"
#include "tests/zarun/shared_modules/HandlerTestSupport.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::test {

using zarun::HalvRectification;
using zarun::ZarunCache;

// The cache of a new managed pipeline: default modules and empty rings.
inline std::shared_ptr<ZarunCache> makeCache(std::shared_ptr<zarun::DescriptorBuilder> descriptors = nullptr)
{
    if (!descriptors) {
        descriptors = std::make_shared<zarun::DescriptorBuilder>();
    }
    return std::make_shared<ZarunCache>(
        std::make_shared<zarun::PhysicalROIHandler>(), std::make_shared<zarun::FeedbackCand>(),
        std::make_shared<zarun::FrameCache>(), std::make_shared<zarun::IColorModel>("UNDEFINED"), descriptors,
        std::make_shared<zarun::RawFrameBuffer>(), std::make_shared<zarun::RemappedBandedFrameBuffer>(),
        std::make_shared<zarun::RemappedFrameBuffer>());
}

inline data_abstraction::ParameterSet ringParams(int size, int history)
{
    data_abstraction::ParameterSet p;
    p.set("remapped_frame_buffer_size", size);
    p.set("remapped_frame_buffer_history", history);
    return p;
}

inline data_abstraction::PIPELINE_MODULE_PARAMS moduleEntry(const std::string& name, const std::string& type,
                                                            const data_abstraction::ParameterSet& params = {})
{
    data_abstraction::PIPELINE_MODULE_PARAMS entry;
    entry.name = name;
    entry.type = type;
    entry.params = params;
    return entry;
}

// The handler's keys for the records of a loaded rectification.
inline data_abstraction::ParameterSet handlerParamsFor(const HalvRectification& rectification)
{
    TestCalibrations calib;
    calib.full = rectification.getCalibData();
    calib.half = rectification.getCalibDataHalf();
    data_abstraction::ParameterSet p = handlerParams(calib);
    p.set("input_frame_size_row_col",
          std::vector<unsigned int>{static_cast<unsigned>(rectification.rows()),
                                    static_cast<unsigned>(rectification.cols())});
    return p;
}

// A cache initialised with `rectification` (loaded), rings of `ringSize`
// entries and its handler in the whole-frame state.
inline std::shared_ptr<ZarunCache> initCache(const std::shared_ptr<HalvRectification>& rectification, int ringSize)
{
    auto cache = makeCache();
    std::map<std::string, data_abstraction::PIPELINE_MODULE_PARAMS> modules{
        {"color_model", moduleEntry("color_model", "BACKPROJECT", fixtures::backProjectParameters())},
        {"interaction_zone_handler", moduleEntry("interaction_zone_handler", "", handlerParamsFor(*rectification))},
    };
    EXPECT_EQ(cache->init(rectification, ringParams(ringSize, ringSize), modules), RESULT_OK);
    data_abstraction::PhysicalROI none;
    EXPECT_EQ(cache->m_physicalRoiHandler->update(none, zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
    return cache;
}

// A loaded 640 x 480 rectification and an initialised cache with rings of
// `ringSize` entries whose handler is in the whole-frame state.
struct RectifiedCache {
    TempDir dir;
    data_abstraction::GEOMETRICAL_CALIB_DATA written;
    std::shared_ptr<HalvRectification> rectification;
    std::shared_ptr<ZarunCache> cache;

    explicit RectifiedCache(int ringSize = 3, fixtures::StereoCalibrationOptions options = {})
    {
        EXPECT_EQ(fixtures::writeStereoCalibration(dir.path(), options, &written), RESULT_OK);
        rectification = std::make_shared<HalvRectification>(options.height, options.width);
        EXPECT_EQ(rectification->LoadGeomCalib(dir.str() + data_abstraction::CALIBRATION_FILE_NAME), RESULT_OK);
        cache = initCache(rectification, ringSize);
    }

    // Moves the handler to the window state around a zone in front of the
    // cameras.
    void enterWindow(float x0 = -60.0f, float x1 = 60.0f, float z0 = 350.0f, float z1 = 450.0f)
    {
        data_abstraction::PhysicalROI zone;
        zone.box3D = box(x0, x1, -50.0f, 50.0f, z0, z1);
        ASSERT_EQ(cache->m_physicalRoiHandler->update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    }
};

// A raw frame pair of rows x cols with its own buffers (freed by the owner
// with release()): smooth, distinct content per camera so that remapping
// errors show.
inline data_abstraction::ZarunFrame makeRawFrame(int rows, int cols, uint64_t timestamp, int seed = 0)
{
    data_abstraction::ZarunFrame frame;
    frame.allocate(rows, cols, static_cast<size_t>(rows) * cols * 3);
    for (int camera = 0; camera < 2; ++camera) {
        cv::Mat image;
        frame.getImage(image, camera);
        for (int r = 0; r < rows; ++r) {
            auto* p = image.ptr<cv::Vec3b>(r);
            for (int c = 0; c < cols; ++c) {
                p[c] = cv::Vec3b(static_cast<uint8_t>((c * 3 + seed) & 0xff),
                                 static_cast<uint8_t>((r * 2 + 40 * camera) & 0xff),
                                 static_cast<uint8_t>(((r + c) / 4 + seed * 7) & 0xff));
            }
        }
        frame.timeStamp[camera] = timestamp;
    }
    return frame;
}

// Owns a frame's buffers for the duration of a test.
struct OwnedFrame {
    data_abstraction::ZarunFrame frame;
    explicit OwnedFrame(data_abstraction::ZarunFrame f) : frame(f) {}
    ~OwnedFrame() { frame.release(); }
    OwnedFrame(const OwnedFrame&) = delete;
    OwnedFrame& operator=(const OwnedFrame&) = delete;
};

inline cv::Mat imageOf(const data_abstraction::ZarunFrame& frame, int camera)
{
    cv::Mat image;
    frame.getImage(image, camera);
    return image;
}

inline double maxDifference(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type()) {
        return 1e9;
    }
    return cv::norm(a, b, cv::NORM_INF);
}

} // namespace halvern_sdk::test

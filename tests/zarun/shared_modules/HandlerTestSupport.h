#pragma once
// A handler set up from a generated calibration. The derived parts of the
// records (back-projection, masks, valid areas) are filled here the way the
// rectification fills them, with valid areas chosen by the test.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "data_abstraction/GeometricalCalibData.h"
#include "data_abstraction/ParameterSet.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/shared_modules/PhysicalROIHandler.h"

namespace halvern_sdk::test {

using data_abstraction::GEOMETRICAL_CALIB_DATA;

// Valid areas of the full-resolution record: master rows, master columns,
// slave rows, slave columns (start, end each).
inline constexpr std::array<int32_t, 8> kFullValidBox{8, 471, 10, 629, 8, 471, 4, 623};

inline void deriveCalibration(GEOMETRICAL_CALIB_DATA& calib, const cv::Size& size)
{
    zarun::HalvRectification::computeBackProjection(calib);
    calib.Mask_master = cv::Mat(size, CV_8UC1, cv::Scalar(255));
    calib.Mask_slave = cv::Mat(size, CV_8UC1, cv::Scalar(255));
}

struct TestCalibrations {
    GEOMETRICAL_CALIB_DATA full;
    GEOMETRICAL_CALIB_DATA half;
};

inline TestCalibrations makeTestCalibrations()
{
    TestCalibrations out;
    fixtures::StereoCalibrationOptions options;
    EXPECT_EQ(fixtures::makeStereoCalibration(options, out.full), RESULT_OK);
    deriveCalibration(out.full, cv::Size(options.width, options.height));
    out.full.ValidBox = kFullValidBox;

    out.half = out.full;
    for (cv::Mat* m : {&out.half.K_master, &out.half.K_slave, &out.half.P_master, &out.half.P_slave}) {
        m->row(0) *= 0.5;
        m->row(1) *= 0.5;
    }
    deriveCalibration(out.half, cv::Size(options.width / 2, options.height / 2));
    for (size_t i = 0; i < kFullValidBox.size(); ++i) {
        out.half.ValidBox[i] = kFullValidBox[i] / 2;
    }
    return out;
}

// Every key the handler reads, with a 640 x 480 input frame, except `omit`.
inline data_abstraction::ParameterSet handlerParams(const TestCalibrations& calib,
                                                    const std::vector<std::string>& omit = {})
{
    data_abstraction::ParameterSet p;
    const auto put = [&](const std::string& key, const auto& value) {
        for (const std::string& o : omit) {
            if (o == key) {
                return;
            }
        }
        p.set(key, value);
    };
    put("calibration_data", calib.full);
    put("calibration_data_half_resolution", calib.half);
    put("output_height_iz_height_ratio", 1.0f);
    put("finger_height_mm", 20.0f);
    put("interpolation_method", 1);
    put("block_size", 16);
    put("min_blob_distance", 250);
    put("max_blob_distance", 650);
    put("supported_distance_tracking_slack", 50);
    put("input_frame_size_row_col", std::vector<unsigned int>{480u, 640u});
    put("dense_stereo_disp_resolution", 2.0f);
    put("roi_width_xyz", std::vector<float>{200.0f, 180.0f, 160.0f});
    put("roi_increase_x", 10.0f);
    put("roi_increase_y", 20.0f);
    put("roi_increase_z", 30.0f);
    return p;
}

inline BoundingBox3D box(float x0, float x1, float y0, float y1, float z0, float z1)
{
    BoundingBox3D b;
    b.xRange = {x0, x1};
    b.yRange = {y0, y1};
    b.zRange = {z0, z1};
    return b;
}

} // namespace halvern_sdk::test

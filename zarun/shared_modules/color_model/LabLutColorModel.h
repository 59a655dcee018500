#pragma once
// Lookup-table colour models: "LUT" classifies a pixel by its 24-bit colour
// through a table read from a colour calibration file; "LABLUT" is a
// registered type without behaviour of its own.

#include <cstddef>
#include <memory>
#include <string>

#include "zarun/shared_modules/color_model/ColorModel.h"

namespace halvern_sdk::zarun {

// One mask byte per colour: the entry of pixel bytes (b0, b1, b2), in memory
// order, lies at b0 + 256 * b1 + 65536 * b2.
constexpr size_t LUT_COLOR_TABLE_SIZE = size_t(1) << 24;
// The colour calibration file the fixture tools write into CALIB_DATA.
constexpr const char* LUT_COLOR_CALIBRATION_FILE = "ColorLUT.bin";

class LutColorModel : public IColorModel {
public:
    // `tableFile` empty: the table is read from CALIB_DATA's
    // LUT_COLOR_CALIBRATION_FILE when initModel runs.
    explicit LutColorModel(std::string tableFile = std::string());
    ~LutColorModel() override = default;

    // Loads the table; the zone is ignored.
    RESULT initModel(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const cv::Mat& image, cv::Mat& mask, data_abstraction::VC_CAMERA camera) override;

    bool isLoaded() const { return m_table != nullptr; }

private:
    std::string m_tableFile;
    std::unique_ptr<unsigned char[]> m_table;
};

class LabLutColorModel : public IColorModel {
public:
    LabLutColorModel();
    ~LabLutColorModel() override = default;
};

} // namespace halvern_sdk::zarun

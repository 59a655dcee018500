/*
 * Implements the byte lookup-table colour model, which loads a table from a binary file in
 * initModel. It then classifies each BGR pixel by reading the table entry that the pixel's three
 * bytes address. The LabLut model here only sets its training set size to 5. After a failed load
 * the table is null, and process then refuses to run.
 */
#include "zarun/shared_modules/color_model/LabLutColorModel.h"

#include <fstream>
#include <iostream>

#include "zarun/scales/utils/Environment.h"

namespace halvern_sdk::zarun {

using data_abstraction::PhysicalROI;
using data_abstraction::VC_CAMERA;

LutColorModel::LutColorModel(std::string tableFile)
    : IColorModel("LUT"), m_tableFile(std::move(tableFile))
{
}

RESULT LutColorModel::initModel(const PhysicalROI&)
{
    // An empty file name falls back to the calibration data path joined with the standard file
    // name; the ROI argument is ignored.
    const std::string file =
        m_tableFile.empty() ? utils::getCalibDataPath() + LUT_COLOR_CALIBRATION_FILE : m_tableFile;

    m_table.reset(new unsigned char[LUT_COLOR_TABLE_SIZE]);
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
        data_abstraction::reportMessage("LutColorMdel::init()", "Color calibration file not found", 2,
                                        std::cerr);
        m_table.reset();
        return RESULT_DATA_FILE_MISSING;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    // Seeking to the end measures the file, so a file shorter or longer than the table is rejected
    // before anything is read.
    if (length != static_cast<std::streamoff>(LUT_COLOR_TABLE_SIZE)) {
        data_abstraction::reportMessage("LutColorModel::init()", "Error reading color calibration file",
                                        2, std::cerr);
        m_table.reset();
        return RESULT_DATA_FILE_MISSING;
    }
    in.seekg(0, std::ios::beg);
    in.read(reinterpret_cast<char*>(m_table.get()), static_cast<std::streamsize>(LUT_COLOR_TABLE_SIZE));
    if (in.gcount() != static_cast<std::streamsize>(LUT_COLOR_TABLE_SIZE)) {
        data_abstraction::reportMessage("LutColorModel::init()", "Error reading color calibration file",
                                        2, std::cerr);
        m_table.reset();
        return RESULT_DATA_FILE_MISSING;
    }
    return RESULT_OK;
}

RESULT LutColorModel::process(const cv::Mat& image, cv::Mat& mask, VC_CAMERA)
{
    const cv::Mat& inImg = image;
    // Anything other than a non-empty 8-bit three-channel image makes cv::error throw a
    // cv::Exception.
    if (!(inImg.depth() == CV_8U && inImg.channels() == 3 && !inImg.empty())) {
        cv::error(cv::Error::StsAssert, "inImg.depth() == CV_8U && inImg.channels()==3 && !inImg.empty()",
                  "halvern_sdk::zarun::LutColorModel::process", __FILE__, __LINE__);
    }
    if (!m_table) {
        // A table that failed to load must not be read.
        ZARUN_REPORT_ERROR("Color lookup table not loaded");
        return RESULT_NO_IMAGE;
    }
    mask.create(inImg.rows, inImg.cols, CV_8UC1);
    const unsigned char* table = m_table.get();
    for (int r = 0; r < inImg.rows; ++r) {
        const unsigned char* src = inImg.ptr<unsigned char>(r);
        unsigned char* dst = mask.ptr<unsigned char>(r);
        for (int c = 0; c < inImg.cols; ++c, src += 3) {
            // Blue is the low byte, so B=10, G=20, R=30 reads index 10 + 5120 + 1966080 = 1971210,
            // and a white pixel reaches 16777215.
            dst[c] = table[src[0] + 256u * src[1] + 65536u * src[2]];
        }
    }
    return RESULT_OK;
}

LabLutColorModel::LabLutColorModel() : IColorModel("LABLUT") { m_trainingSetSize = 5; }

} // namespace halvern_sdk::zarun

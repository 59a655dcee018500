/*
 * Exercises the pipeline configuration records (module entries, whole pipelines and their
 * calibration data) as default-built values, as copies, as map keys and as values stored in and
 * streamed back out of a ParameterSet. Three builders make filled records whose parts carry
 * distinct numbers, so a test can tell which part or copy a value came from. The read helper pulls
 * a typed value out of a set in one expression. The three tests that copy, nest or store records
 * hold a CapturingSink and end by checking that nothing was reported to it.
 */
#include "data_abstraction/PipelineParams.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tests/support/TestSink.h"

namespace halvern_sdk::data_abstraction {
namespace {

using test::CapturingSink;

// The int under "value" is how later checks tell one module entry, or one copy of it, from
// another.
PIPELINE_MODULE_PARAMS module(const std::string& name, const std::string& type, int value)
{
    PIPELINE_MODULE_PARAMS m;
    m.name = name;
    m.type = type;
    m.params.set("value", value);
    return m;
}

// fx goes to both focal entries, at (0,0) and (1,1), of a 3x3 double matrix. pipeline() uses 500
// for calibData and 250 for calibDataHalf, so K_master(0,0) shows which of the two a value came
// from. ValidBox gets 1..8, so index 0 reads 1 rather than a default.
GEOMETRICAL_CALIB_DATA calibration(double fx)
{
    GEOMETRICAL_CALIB_DATA c;
    c.K_master = (cv::Mat_<double>(3, 3) << fx, 0, 320, 0, fx, 240, 0, 0, 1);
    c.ValidBox = {1, 2, 3, 4, 5, 6, 7, 8};
    return c;
}

// Every part of the record is given a value (one module, one shared module, one pipeline and one
// camera parameter, and both calibrations), so a copy test can change each part and check the
// source for each.
PIPELINE_PARAMS pipeline(const std::string& name)
{
    PIPELINE_PARAMS p;
    p.name = name;
    p.modules["segmentor"] = module("segmentor", "STACKED_FGC", 1);
    p.sharedModules["color_model"] = module("color_model", "BACKPROJECTION", 2);
    p.params.set("frame_rate", 60u);
    p.cameraParams.set("frame_width", 640u);
    p.calibData = calibration(500);
    p.calibDataHalf = calibration(250);
    return p;
}

// Streams set[key] into a value-initialised T and returns it, so an assertion can compare a stored
// value inline.
template <typename T>
T read(const ParameterSet& set, const std::string& key)
{
    T out{};
    set[key] >> out;
    return out;
}

TEST(PipelineParams, DefaultRecords)
{
    const PIPELINE_MODULE_PARAMS m;
    EXPECT_TRUE(m.name.empty());
    EXPECT_TRUE(m.type.empty());
    EXPECT_FALSE(m.params.isDefined("value"));

    const PIPELINE_PARAMS p;
    EXPECT_TRUE(p.name.empty());
    EXPECT_TRUE(p.modules.empty());
    EXPECT_TRUE(p.sharedModules.empty());
    EXPECT_TRUE(p.calibData.K_master.empty());
    // A default ValidBox holds -1 at its last index, unlike the 1..8 that calibration() writes.
    EXPECT_EQ(p.calibDataHalf.ValidBox[7], -1);
}

// A copy made by construction or by assignment shares nothing with its
// source: changing any part of it leaves the source as it was.
TEST(PipelineParams, CopiesAreDeep)
{
    CapturingSink sink;
    const PIPELINE_PARAMS source = pipeline("TRACKING");

    PIPELINE_PARAMS constructed(source);
    PIPELINE_PARAMS assigned = pipeline("OTHER");
    assigned = source;
    // Both copies get the same checks and the same edits, so construction and assignment meet one
    // rule. assigned was first filled from another pipeline, so the assignment has to replace
    // existing content rather than fill an empty record.
    for (PIPELINE_PARAMS* copy : {&constructed, &assigned}) {
        EXPECT_EQ(copy->name, "TRACKING");
        EXPECT_EQ(read<int>(copy->modules.at("segmentor").params, "value"), 1);
        EXPECT_EQ(read<unsigned>(copy->cameraParams, "frame_width"), 640u);

        copy->name = "changed";
        copy->modules["segmentor"].type = "changed";
        copy->modules["segmentor"].params.set("value", 99);
        // Adding a key here and clearing sharedModules change map sizes, which the size and count
        // checks on the source catch if the maps were shared.
        copy->modules["extra"] = module("extra", "", 0);
        copy->sharedModules.clear();
        copy->params.set("frame_rate", 1u);
        copy->cameraParams.set("frame_width", 1u);
        // A plain cv::Mat copy shares its data buffer, so this element write shows the record copy
        // gave K_master a buffer of its own.
        copy->calibData.K_master.at<double>(0, 0) = 1.0;
        copy->calibDataHalf.ValidBox[0] = 0;
    }
    EXPECT_EQ(source.name, "TRACKING");
    EXPECT_EQ(source.modules.size(), 1u);
    EXPECT_EQ(source.modules.at("segmentor").type, "STACKED_FGC");
    EXPECT_EQ(read<int>(source.modules.at("segmentor").params, "value"), 1);
    EXPECT_EQ(source.sharedModules.count("color_model"), 1u);
    EXPECT_EQ(read<unsigned>(source.params, "frame_rate"), 60u);
    EXPECT_EQ(read<unsigned>(source.cameraParams, "frame_width"), 640u);
    EXPECT_EQ(source.calibData.K_master.at<double>(0, 0), 500.0);
    EXPECT_EQ(source.calibDataHalf.ValidBox[0], 1);
    // Copying records, nested maps and matrices included, reports nothing through the sink.
    EXPECT_TRUE(sink.reports().empty());
}

// Keys order byte by byte: digits as text, upper case before lower case and
// bytes above 0x7F after every ASCII byte.
TEST(PipelineParams, ModuleKeysIterateInByteOrder)
{
    PIPELINE_PARAMS p;
    const std::vector<std::string> inserted = {
        "additional_pipeline_2", "additional_pipeline_10", "additional_pipeline_1", "cache",
        "Cache",                 "\xC3\xA9tage",           "additional_pipeline_11"};
    // Keys go in out of order, and each module is named after its key, so the loop below also
    // checks that key and value stay paired.
    for (const std::string& key : inserted)
        p.modules[key] = module(key, "", 0);

    std::vector<std::string> visited;
    for (const auto& [key, m] : p.modules) {
        visited.push_back(key);
        EXPECT_EQ(m.name, key);
    }
    // Worked order: "Cache" comes first because 'C' is below 'a'. "additional_pipeline_10" and
    // "_11" come before "_2" because their first differing byte is '1' against '2'.
    const std::vector<std::string> expected = {
        "Cache", "additional_pipeline_1", "additional_pipeline_10", "additional_pipeline_11",
        "additional_pipeline_2", "cache", "\xC3\xA9tage"};
    EXPECT_EQ(visited, expected);
}

// A sub-pipeline travels as a module entry whose set holds its whole record
// under "pipeline_params"; what comes out is a complete, independent copy.
TEST(PipelineParams, SubPipelineRecordComesBackWhole)
{
    CapturingSink sink;
    PIPELINE_PARAMS outer = pipeline("FLOW_CONTROL");
    PIPELINE_MODULE_PARAMS entry;
    entry.name = "additional_pipeline_1";
    entry.type = "ADDITIONAL_PIPELINE";
    entry.params.set("pipeline_params", pipeline("LISTENING"));
    outer.modules[entry.name] = entry;

    const PIPELINE_PARAMS copyOfOuter = outer;  // the nested record is copied too
    // Emptying outer after the copy shows copyOfOuter does not share the nested module entries
    // with it.
    outer.modules.clear();

    PIPELINE_PARAMS inner;
    // The nested record comes out of the copy's entry whole: its modules, shared modules, params
    // and half calibration are all checked below.
    copyOfOuter.modules.at("additional_pipeline_1").params["pipeline_params"] >> inner;
    EXPECT_EQ(inner.name, "LISTENING");
    EXPECT_EQ(inner.modules.at("segmentor").type, "STACKED_FGC");
    EXPECT_EQ(inner.sharedModules.at("color_model").type, "BACKPROJECTION");
    EXPECT_EQ(read<unsigned>(inner.params, "frame_rate"), 60u);
    // 250 is the focal term pipeline() puts in calibDataHalf, so this also shows the two
    // calibrations were not swapped.
    EXPECT_EQ(inner.calibDataHalf.K_master.at<double>(0, 0), 250.0);
    EXPECT_TRUE(sink.reports().empty());
}

TEST(PipelineParams, ChangingARecordTakenOutOfASetLeavesTheStoredOne)
{
    CapturingSink sink;
    ParameterSet set;
    set.set("additional_module_1", module("additional_module_1", "SUB", 7));
    set.set("pipeline_params", pipeline("TRACKING"));

    PIPELINE_MODULE_PARAMS m;
    // Streaming a record out gives the caller a value of its own. The edits below, including the
    // matrix element, must not reach the record held in the set.
    set["additional_module_1"] >> m;
    m.type = "changed";
    m.params.set("value", 8);

    PIPELINE_PARAMS p;
    set["pipeline_params"] >> p;
    p.name = "changed";
    p.modules.clear();
    p.calibData.K_master.at<double>(0, 0) = 1.0;

    // Reading the keys again must give the stored values: type SUB and value 7 for the module, and
    // the name, one module and focal term 500 for the pipeline.
    const auto storedModule = read<PIPELINE_MODULE_PARAMS>(set, "additional_module_1");
    EXPECT_EQ(storedModule.type, "SUB");
    EXPECT_EQ(read<int>(storedModule.params, "value"), 7);
    const auto storedPipeline = read<PIPELINE_PARAMS>(set, "pipeline_params");
    EXPECT_EQ(storedPipeline.name, "TRACKING");
    EXPECT_EQ(storedPipeline.modules.size(), 1u);
    EXPECT_EQ(storedPipeline.calibData.K_master.at<double>(0, 0), 500.0);
    EXPECT_TRUE(sink.reports().empty());
}

} // namespace
} // namespace halvern_sdk::data_abstraction

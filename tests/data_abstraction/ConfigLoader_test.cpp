/*
 * Tests the parameter-file loader: how splitText cuts text, how each type attribute turns element
 * text into a typed Parameter, how a whole file maps onto a PIPELINE_PARAMS record, how param_file
 * includes are found, and when the ".bin" enciphered form beside a file is read instead. Each test
 * writes its files into a fresh TempDir and gathers the loader's reports in a CapturingSink, then
 * reads the record back through Parameter's extraction operator. A load merges into the record it
 * is given: params kept from before survive, while a failed load must leave every field exactly as
 * it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "data_abstraction/ConfigLoader.h"
#include "data_abstraction/Encryption.h"
#include "tests/platform/crypto/ScopedCipherEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"

using namespace halvern_sdk::data_abstraction;
using halvern_sdk::test::CapturingSink;
using halvern_sdk::test::TempDir;
using halvern_sdk::test::writeFile;

namespace {

// True when `parameter` holds exactly a T equal to `expected`.
template <typename T>
bool holdsValue(const Parameter& parameter, const T& expected)
{
    // The holds<T> check comes first, so a value stored as another type fails instead of being
    // converted; an int 1 never passes as bool true.
    if (!parameter.holds<T>()) return false;
    T value{};
    parameter >> value;
    return value == expected;
}

template <typename T>
T read(const ParameterSet& set, const std::string& key)
{
    // Also used with PIPELINE_MODULE_PARAMS and PIPELINE_PARAMS as T, since sub-modules and
    // sub-pipelines are stored as Parameters inside their parent's set.
    T value{};
    set[key] >> value;
    return value;
}

std::string pathOf(const std::filesystem::path& file)
{
    // generic_string gives forward slashes on every platform, so the loader always gets the path
    // in the same form.
    return file.generic_string();
}

// A record with something in every field the loader may touch, to show what
// a load keeps and what it replaces.
PIPELINE_PARAMS prefilledRecord()
{
    // Exactly one entry per container, so expectPrefilled's size checks catch both an added entry
    // and a cleared field.
    PIPELINE_PARAMS record;
    record.name = "before";
    record.modules["old_module"].type = "OLD";
    record.sharedModules["old_shared"].type = "OLD";
    record.params.set("kept", 1);
    record.cameraParams.set("kept_camera", 2);
    return record;
}

void expectPrefilled(const PIPELINE_PARAMS& record)
{
    EXPECT_EQ(record.name, "before");
    EXPECT_EQ(record.modules.size(), 1u);
    EXPECT_EQ(record.modules.count("old_module"), 1u);
    EXPECT_EQ(record.sharedModules.size(), 1u);
    EXPECT_EQ(record.params.size(), 1u);
    EXPECT_EQ(record.cameraParams.size(), 1u);
}

} // namespace

TEST(ConfigLoader, SplitText)
{
    // A trailing comma adds no part ("1,2," gives two), yet a lone "," gives one empty part rather
    // than none; spaces around a comma stay in the parts.
    const struct {
        const char* text;
        std::vector<std::string> parts;
    } cases[] = {
        {"1,2,3", {"1", "2", "3"}},
        {"1,,3", {"1", "", "3"}},
        {"1,2,", {"1", "2"}},
        {",", {""}},
        {",1", {"", "1"}},
        {"a , b", {"a ", " b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitText(c.text), c.parts) << c.text;
}

TEST(ConfigLoader, TypedValuesByTypeTable)
{
    using UChars = std::vector<unsigned char>;
    // The type name is matched without regard to case. BYTE and CHAR keep only the first character
    // ("65" gives '6'); UCHAR skips leading blanks but CHAR does not. BOOL is true only for the
    // word "true" in any case, so "1" and " true" are false. Numbers read their leading digits
    // ("1.5" gives 1, "abc" gives 0), and a SHORT out of range gives 0. STRING takes the text
    // between the first quote and the next one, or up to the end when there is only one quote;
    // without quotes the whole text is kept, blanks included.
    const struct {
        const char* type;
        const char* text;
        // In the vector rows every element goes through the scalar rule on its own after
        // splitText: in "true, true" the second element is " true" and so false, and "\"a,b\""
        // splits into "\"a" and "b\"", which give "a" and "".
        std::function<bool(const Parameter&)> check;
    } cases[] = {
        {"BYTE", "65", [](const Parameter& p) { return holdsValue<unsigned char>(p, '6'); }},
        {"BYTE", "", [](const Parameter& p) { return holdsValue<unsigned char>(p, 0); }},
        {"UCHAR", "  A", [](const Parameter& p) { return holdsValue<unsigned char>(p, 'A'); }},
        {"CHAR", "xyz", [](const Parameter& p) { return holdsValue<char>(p, 'x'); }},
        {"CHAR", "   ", [](const Parameter& p) { return holdsValue<char>(p, ' '); }},
        {"BOOL", "True", [](const Parameter& p) { return holdsValue<bool>(p, true); }},
        {"bool", "TRUE", [](const Parameter& p) { return holdsValue<bool>(p, true); }},
        {"BOOL", "1", [](const Parameter& p) { return holdsValue<bool>(p, false); }},
        {"BOOL", "yes", [](const Parameter& p) { return holdsValue<bool>(p, false); }},
        {"BOOL", " true", [](const Parameter& p) { return holdsValue<bool>(p, false); }},
        {"SHORT", "-12", [](const Parameter& p) { return holdsValue<short>(p, -12); }},
        {"SHORT", "70000", [](const Parameter& p) { return holdsValue<short>(p, 0); }},
        {"USHORT", "65535", [](const Parameter& p) { return holdsValue<unsigned short>(p, 65535); }},
        {"int", "7", [](const Parameter& p) { return holdsValue<int>(p, 7); }},
        {"Int", "1.5", [](const Parameter& p) { return holdsValue<int>(p, 1); }},
        {"INT", " 12abc", [](const Parameter& p) { return holdsValue<int>(p, 12); }},
        {"INT", "abc", [](const Parameter& p) { return holdsValue<int>(p, 0); }},
        {"UINT", "4000000000", [](const Parameter& p) { return holdsValue<unsigned int>(p, 4000000000u); }},
        {"LONG", "-5", [](const Parameter& p) { return holdsValue<long>(p, -5L); }},
        {"ULONG", "5", [](const Parameter& p) { return holdsValue<unsigned long>(p, 5UL); }},
        {"FLOAT", "2.5", [](const Parameter& p) { return holdsValue<float>(p, 2.5f); }},
        {"DOUBLE", "0.125", [](const Parameter& p) { return holdsValue<double>(p, 0.125); }},
        {"STRING", "\"abc\"", [](const Parameter& p) { return holdsValue<std::string>(p, "abc"); }},
        {"STRING", "abc", [](const Parameter& p) { return holdsValue<std::string>(p, "abc"); }},
        {"STRING", " spaced ", [](const Parameter& p) { return holdsValue<std::string>(p, " spaced "); }},
        {"STRING", "x\"a b\"y", [](const Parameter& p) { return holdsValue<std::string>(p, "a b"); }},
        {"STRING", "\"", [](const Parameter& p) { return holdsValue<std::string>(p, ""); }},
        {"STRING", "say \"hi", [](const Parameter& p) { return holdsValue<std::string>(p, "hi"); }},
        // Vectors: any comma makes one.
        {"int", "1,2,3", [](const Parameter& p) { return holdsValue(p, std::vector<int>{1, 2, 3}); }},
        {"INT", "1,,3", [](const Parameter& p) { return holdsValue(p, std::vector<int>{1, 0, 3}); }},
        {"INT", "1,2,", [](const Parameter& p) { return holdsValue(p, std::vector<int>{1, 2}); }},
        {"INT", ",", [](const Parameter& p) { return holdsValue(p, std::vector<int>{0}); }},
        {"BOOL", "true, true", [](const Parameter& p) { return holdsValue(p, std::vector<bool>{true, false}); }},
        {"BYTE", "65,B", [](const Parameter& p) { return holdsValue(p, UChars{'6', 'B'}); }},
        {"UCHAR", "1,2", [](const Parameter& p) { return holdsValue(p, UChars{'1', '2'}); }},
        {"DOUBLE", "0.5, 1e3", [](const Parameter& p) { return holdsValue(p, std::vector<double>{0.5, 1000.0}); }},
        {"STRING", "\"a,b\"", [](const Parameter& p) { return holdsValue(p, std::vector<std::string>{"a", ""}); }},
        {"STRING", "a, b", [](const Parameter& p) { return holdsValue(p, std::vector<std::string>{"a", " b"}); }},
    };
    // One folder for all cases; typed.xml is overwritten by each case.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " [" + c.text + "]");
        CapturingSink sink;
        // The value sits in the pipeline's parameters section, so it lands in record.params under
        // "v".
        const auto file = writeFile(dir / "typed.xml", std::string("<zarun><pipeline name=\"p\"><parameters><v type=\"") +
                                                           c.type + "\">" + c.text + "</v></parameters></pipeline></zarun>");
        PIPELINE_PARAMS record;
        ASSERT_EQ(LoadConfigFile(pathOf(file), record), RESULT_OK);
        ASSERT_TRUE(record.params.isDefined("v"));
        EXPECT_TRUE(c.check(record.params["v"]));
        // Even unparseable or out-of-range text such as "abc" or 70000 yields no report:
        // conversion falls back silently.
        EXPECT_EQ(sink.count(), 0u);
    }
}

TEST(ConfigLoader, WholeConfiguration)
{
    CapturingSink sink;
    TempDir dir;
    // The comment before the root, unknown_section, ignored_child and the module without a name
    // attribute must all load without any report; the empty frame_cache still makes an entry.
    const auto file = writeFile(dir / "ParametersFile.xml", R"(<?xml version="1.0"?>
<!-- comment before the root -->
<zarun>
  <shared_modules>
    <color_model name="GAUSSIAN"><threshold type="FLOAT">0.5</threshold></color_model>
    <frame_cache/>
  </shared_modules>
  <unknown_section><x type="INT">1</x></unknown_section>
  <pipeline name="TRACKING">
    <modules>
      <detector name="TEMPLATE">
        <levels type="INT">3</levels>
        <modules>
          <first name="A"><w type="INT">1</w></first>
          <second name="B">
            <modules><inner name="C"><z type="STRING">deep</z></inner></modules>
          </second>
          <third name="D"/>
        </modules>
      </detector>
      <untyped><k type="BOOL">true</k></untyped>
    </modules>
    <parameters><mode type="STRING">"fast"</mode></parameters>
    <camera>
      <default_camera_name type="STRING">OV9726</default_camera_name>
      <frame_height type="UINT">480</frame_height>
    </camera>
    <ignored_child/>
  </pipeline>
</zarun>
)");
    PIPELINE_PARAMS record;
    // Set before the load to show that params are merged, not replaced.
    record.params.set("kept", 1);
    ASSERT_EQ(LoadConfigFile(pathOf(file), record), RESULT_OK);
    EXPECT_EQ(sink.count(), 0u);

    EXPECT_EQ(record.name, "TRACKING");
    ASSERT_EQ(record.sharedModules.size(), 2u);
    // A module's name is its element name and its type is the name attribute.
    EXPECT_EQ(record.sharedModules["color_model"].name, "color_model");
    EXPECT_EQ(record.sharedModules["color_model"].type, "GAUSSIAN");
    EXPECT_EQ(read<float>(record.sharedModules["color_model"].params, "threshold"), 0.5f);
    // A missing name attribute on a top-level or shared module gives an empty type; only
    // sub-modules need one, as the failure cases show.
    EXPECT_EQ(record.sharedModules["frame_cache"].type, "");

    ASSERT_EQ(record.modules.size(), 2u);
    const PIPELINE_MODULE_PARAMS& detector = record.modules["detector"];
    EXPECT_EQ(detector.name, "detector");
    EXPECT_EQ(detector.type, "TEMPLATE");
    EXPECT_EQ(read<int>(detector.params, "levels"), 3);
    EXPECT_EQ(record.modules["untyped"].type, "");

    // Sub-modules are stored in the parent's params as additional_module_1, _2, ... in document
    // order; numbering restarts at each level, so inner is _1 inside second.
    const auto first = read<PIPELINE_MODULE_PARAMS>(detector.params, "additional_module_1");
    const auto second = read<PIPELINE_MODULE_PARAMS>(detector.params, "additional_module_2");
    const auto third = read<PIPELINE_MODULE_PARAMS>(detector.params, "additional_module_3");
    EXPECT_EQ(first.name, "first");
    EXPECT_EQ(first.type, "A");
    EXPECT_EQ(read<int>(first.params, "w"), 1);
    EXPECT_EQ(second.type, "B");
    EXPECT_EQ(third.type, "D");
    // Exactly three sub-modules: numbering stops at the last one present.
    EXPECT_FALSE(detector.params.isDefined("additional_module_4"));
    const auto inner = read<PIPELINE_MODULE_PARAMS>(second.params, "additional_module_1");
    EXPECT_EQ(inner.name, "inner");
    EXPECT_EQ(read<std::string>(inner.params, "z"), "deep");

    EXPECT_EQ(read<std::string>(record.params, "mode"), "fast");
    EXPECT_EQ(read<int>(record.params, "kept"), 1);
    EXPECT_EQ(read<std::string>(record.cameraParams, "default_camera_name"), "OV9726");
    EXPECT_EQ(read<unsigned int>(record.cameraParams, "frame_height"), 480u);
    // configFolder ends up holding the folder of the file that was loaded.
    EXPECT_EQ(configFolder, dir.str());
}

TEST(ConfigLoader, SectionsWithoutRootAndRepeatedPipelines)
{
    CapturingSink sink;
    TempDir dir;
    // No root element: two pipeline sections side by side are still read.
    const auto file = writeFile(dir / "bare.xml", R"(
<pipeline name="FIRST">
  <modules><a name="A"/></modules>
  <parameters><p1 type="INT">1</p1><shared type="INT">1</shared></parameters>
  <camera><c1 type="INT">1</c1></camera>
</pipeline>
<pipeline name="SECOND">
  <modules><b name="B"/></modules>
  <parameters><shared type="INT">2</shared></parameters>
</pipeline>
)");
    // The last pipeline's name wins and its modules replace all earlier ones (old_module and a are
    // gone), while params merge across both with later values winning (shared becomes 2). Camera
    // values from the first pipeline and the untouched shared modules stay.
    PIPELINE_PARAMS record = prefilledRecord();
    ASSERT_EQ(LoadConfigFile(pathOf(file), record), RESULT_OK);
    EXPECT_EQ(record.name, "SECOND");
    ASSERT_EQ(record.modules.size(), 1u);
    EXPECT_EQ(record.modules.count("b"), 1u);
    EXPECT_EQ(read<int>(record.params, "p1"), 1);
    EXPECT_EQ(read<int>(record.params, "shared"), 2);
    EXPECT_EQ(read<int>(record.params, "kept"), 1);
    EXPECT_EQ(read<int>(record.cameraParams, "c1"), 1);
    EXPECT_EQ(record.sharedModules.count("old_shared"), 1u);
}

TEST(ConfigLoader, SubPipelinesNumberedInDocumentOrder)
{
    CapturingSink sink;
    TempDir dir;
    writeFile(dir / "sub" / "listening.xml",
              R"(<pipeline name="LISTENING"><parameters><rate type="INT">15</rate></parameters></pipeline>)");
    // Inline and included sub-pipelines are numbered together, additional_pipeline_1 and _2, in
    // document order; together with m they make the three modules.
    const auto file = writeFile(dir / "main.xml", R"(<zarun>
<pipeline name="FLOW">
  <pipeline name="TRACKING"><parameters><rate type="INT">60</rate></parameters></pipeline>
  <modules><m name="M"/></modules>
  <pipeline param_file="sub/listening.xml"/>
</pipeline>
</zarun>)");
    PIPELINE_PARAMS record;
    ASSERT_EQ(LoadConfigFile(pathOf(file), record), RESULT_OK);
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_EQ(record.name, "FLOW");
    ASSERT_EQ(record.modules.size(), 3u);

    const struct {
        const char* key;
        const char* name;
        int rate;
    } cases[] = {{"additional_pipeline_1", "TRACKING", 60}, {"additional_pipeline_2", "LISTENING", 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const PIPELINE_MODULE_PARAMS& module = record.modules[c.key];
        EXPECT_EQ(module.name, c.key);
        EXPECT_EQ(module.type, "ADDITIONAL_PIPELINE");
        // Each sub-pipeline is a whole PIPELINE_PARAMS record of its own, held in the module's
        // params under pipeline_params.
        const auto sub = read<PIPELINE_PARAMS>(module.params, "pipeline_params");
        EXPECT_EQ(sub.name, c.name);
        EXPECT_EQ(read<int>(sub.params, "rate"), c.rate);
    }
    // The sub-pipeline's values stay in the sub-pipeline.
    EXPECT_FALSE(record.params.isDefined("rate"));
}

TEST(ConfigLoader, IncludesResolveAgainstTheIncludingFilesFolder)
{
    CapturingSink sink;
    TempDir dir;
    writeFile(dir / "inc" / "shared.xml", R"(<zarun>
<shared_modules><color_model name="HIST"/></shared_modules>
<pipeline param_file="deeper/pipe.xml"/>
</zarun>)");
    writeFile(dir / "inc" / "deeper" / "pipe.xml",
              R"(<pipeline name="INCLUDED"><camera><frame_rate type="UINT">30</frame_rate></camera></pipeline>)");
    // deeper/pipe.xml is named from inc/shared.xml, so it is found as inc/deeper/pipe.xml. An
    // included pipeline without a root can still set the main record's camera values.
    const auto file = writeFile(dir / "ParametersFile.xml", R"(<zarun>
<shared_modules param_file="inc/shared.xml"/>
<pipeline name="OWN"><parameters><after type="INT">1</after></parameters></pipeline>
</zarun>)");
    PIPELINE_PARAMS record;
    ASSERT_EQ(LoadConfigFile(pathOf(file), record), RESULT_OK);
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_EQ(record.sharedModules["color_model"].type, "HIST");
    EXPECT_EQ(read<unsigned int>(record.cameraParams, "frame_rate"), 30u);
    // Sections after an include are read against the restored folder.
    EXPECT_EQ(record.name, "OWN");
    EXPECT_EQ(read<int>(record.params, "after"), 1);
    EXPECT_EQ(configFolder, dir.str());
}

TEST(ConfigLoader, FailuresLeaveTheRecordUnchanged)
{
    const struct {
        const char* name;
        const char* content;
        std::vector<std::pair<const char*, const char*>> others;  // (file, content)
        const char* message;  // expected report, or nullptr for none of the loader's texts
    } cases[] = {
        {"unknown type", R"(<pipeline name="p"><parameters><v type="integer">1</v></parameters></pipeline>)", {},
         "Wrong data type: INTEGER"},
        {"unknown vector type", R"(<pipeline name="p"><parameters><v type="int8">1,2</v></parameters></pipeline>)", {},
         "Wrong data type: INT8"},
        {"module value without type", R"(<pipeline name="p"><modules><tracker name="T"><v>1</v></tracker></modules></pipeline>)",
         {}, "Missing attribute in: tracker"},
        {"parameter without type", R"(<pipeline name="p"><parameters><v>1</v></parameters></pipeline>)", {},
         "Missing attribute in: parameters"},
        {"camera value without type", R"(<pipeline name="p"><camera><v>1</v></camera></pipeline>)", {},
         "Missing attribute in: camera"},
        {"shared module value without type", R"(<shared_modules><color_model><v>1</v></color_model></shared_modules>)", {},
         "Missing attribute in: color_model"},
        {"sub-module without name",
         R"(<pipeline name="p"><modules><m name="M"><modules><sub/></modules></m></modules></pipeline>)", {},
         "Missing attribute in: sub"},
        {"sub-module value without type",
         R"(<pipeline name="p"><modules><m name="M"><modules><sub name="S"><v>1</v></sub></modules></m></modules></pipeline>)",
         {}, "Missing attribute in: sub"},
        {"pipeline without name", R"(<pipeline><parameters><v type="INT">1</v></parameters></pipeline>)", {}, nullptr},
        {"sub-pipeline without name", R"(<pipeline name="p"><pipeline/></pipeline>)", {}, nullptr},
        {"missing include", R"(<pipeline param_file="nowhere.xml"/>)", {}, "Invalid file: -3"},
        {"failing include", R"(<zarun><pipeline name="p"><parameters><ok type="INT">1</ok></parameters></pipeline><shared_modules param_file="bad.xml"/></zarun>)",
         {{"bad.xml", R"(<pipeline name="q"><parameters><v type="QUAD">1</v></parameters></pipeline>)"}},
         "Wrong data type: QUAD"},
        {"file includes itself", R"(<pipeline param_file="config.xml"/>)", {}, "Invalid file: -3"},
        {"include cycle", R"(<shared_modules param_file="sub/a.xml"/>)",
         {{"sub/a.xml", R"(<pipeline param_file="../config.xml"/>)"}}, "Invalid file: -3"},
        {"malformed", R"(<zarun><pipeline name="p"></zarun>)", {}, nullptr},
        {"truncated", R"(<zarun><pipeline name=)", {}, nullptr},
        {"white space only", "  \n\t ", {}, nullptr},
        {"not XML at all", "\x01\x02garbage", {}, nullptr},
    };
    // Each case gets its own folder, so files one case writes are never seen by another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSink sink;
        TempDir dir;
        for (const auto& [name, content] : c.others) writeFile(dir / name, content);
        const auto file = writeFile(dir / "config.xml", c.content);
        PIPELINE_PARAMS record = prefilledRecord();
        // In the failing-include case a valid pipeline comes before the bad include, yet none of
        // its values may reach the record.
        EXPECT_EQ(LoadConfigFile(pathOf(file), record), RESULT_CONFIG_NOT_LOADABLE);
        expectPrefilled(record);
        if (c.message) {
            EXPECT_TRUE(sink.has(c.message)) << c.message;
        }
        // Whatever else is reported, no case may produce a report at level 2.
        for (const auto& report : sink.reports()) EXPECT_NE(report.level, 2) << report.message;
    }
}

TEST(ConfigLoader, MissingFileAndFolderFail)
{
    CapturingSink sink;
    TempDir dir;
    PIPELINE_PARAMS record = prefilledRecord();
    // An absent file, a folder and an empty path all fail, one after another, on the same record,
    // which must stay as it was throughout.
    EXPECT_EQ(LoadConfigFile(pathOf(dir / "absent.xml"), record), RESULT_CONFIG_NOT_LOADABLE);
    EXPECT_EQ(LoadConfigFile(dir.path().string(), record), RESULT_CONFIG_NOT_LOADABLE);
    EXPECT_EQ(LoadConfigFile("", record), RESULT_CONFIG_NOT_LOADABLE);
    expectPrefilled(record);
    EXPECT_TRUE(sink.contains("absent.xml"));
}

TEST(ConfigLoader, EmptyFileIsAnEmptyConfiguration)
{
    CapturingSink sink;
    TempDir dir;
    // An empty file loads as an empty configuration, unlike a file of only white space, which is
    // refused.
    const auto file = writeFile(dir / "ParametersFile.xml", "");
    // Not a valid enciphered file: reading it would fail the load.
    writeFile(dir / "ParametersFile.bin", "not enciphered");
    PIPELINE_PARAMS record = prefilledRecord();
    EXPECT_EQ(LoadConfigFile(pathOf(file), record), RESULT_OK);
    expectPrefilled(record);
    EXPECT_EQ(sink.count(), 0u);

    // A lone root element also loads and changes nothing.
    const auto rootOnly = writeFile(dir / "root.xml", "<zarun/>");
    EXPECT_EQ(LoadConfigFile(pathOf(rootOnly), record), RESULT_OK);
    expectPrefilled(record);
}

namespace {

// A test key of our own, set for the life of the fixture.
class EncipheredConfig : public ::testing::Test {
protected:
    // Set for each test, so writeEnciphered and the loader work with the same cipher settings.
    halvern_sdk::test::ScopedCipherEnvironment m_key{"00112233445566778899aabbccddeeff",
                                                     "0f0e0d0c0b0a09080706050403020100"};

    // Because of the ASSERT, a failed encryption ends only this helper; the calling test carries
    // on and fails later on its own checks.
    static void writeEnciphered(const std::filesystem::path& file, const std::string& plain)
    {
        std::istringstream in(plain);
        std::ostringstream out;
        ASSERT_EQ(Encryption::encrypt(in, out), RESULT_OK);
        writeFile(file, out.str());
    }

    // The name FROM_BIN and v = 5 show that a record came from the enciphered file.
    static constexpr const char* kEncipheredConfig =
        R"(<zarun><pipeline name="FROM_BIN"><parameters><v type="INT">5</v></parameters></pipeline></zarun>)";
};

} // namespace

// A malformed, blank or missing XML file makes the loader read ParametersFile.bin beside it, and a
// good .bin then loads without any report.
TEST_F(EncipheredConfig, UnreadableXmlFallsBackToTheBinFile)
{
    const struct {
        const char* name;
        const char* xml;  // nullptr: no XML file at all
    } cases[] = {
        {"malformed", "<zarun><pipeline"},
        {"white space only", "   \n"},
        {"missing", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSink sink;
        TempDir dir;
        const auto xml = dir / "ParametersFile.xml";
        if (c.xml) writeFile(xml, c.xml);
        writeEnciphered(dir / "ParametersFile.bin", kEncipheredConfig);
        PIPELINE_PARAMS record;
        ASSERT_EQ(LoadConfigFile(pathOf(xml), record), RESULT_OK);
        EXPECT_EQ(record.name, "FROM_BIN");
        EXPECT_EQ(read<int>(record.params, "v"), 5);
        EXPECT_EQ(sink.count(), 0u);
    }
}

// Valid XML is used as it stands: the .bin is not read at all, so v stays undefined.
TEST_F(EncipheredConfig, ValidXmlWinsOverTheBinFile)
{
    CapturingSink sink;
    TempDir dir;
    const auto xml = writeFile(dir / "ParametersFile.xml", R"(<pipeline name="FROM_XML"/>)");
    writeEnciphered(dir / "ParametersFile.bin", kEncipheredConfig);
    PIPELINE_PARAMS record;
    ASSERT_EQ(LoadConfigFile(pathOf(xml), record), RESULT_OK);
    EXPECT_EQ(record.name, "FROM_XML");
    EXPECT_FALSE(record.params.isDefined("v"));
}

// "<broken" forces the fallback, so each of these .bin files is what gets read, and each must fail
// the load without touching the record.
TEST_F(EncipheredConfig, BadBinFileFails)
{
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> write;
    } cases[] = {
        {"not enciphered", [](const std::filesystem::path& f) { writeFile(f, std::string(32, 'x')); }},
        {"truncated",
         [](const std::filesystem::path& f) {
             writeEnciphered(f, kEncipheredConfig);
             // Dropping the last 5 bytes leaves cipher text whose length no longer matches what
             // was written.
             std::string bytes = halvern_sdk::test::readFile(f);
             writeFile(f, bytes.substr(0, bytes.size() - 5));
         }},
        {"deciphers to malformed XML", [](const std::filesystem::path& f) { writeEnciphered(f, "<zarun><pipe"); }},
        {"a folder", [](const std::filesystem::path& f) { std::filesystem::create_directories(f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSink sink;
        TempDir dir;
        const auto xml = writeFile(dir / "ParametersFile.xml", "<broken");
        c.write(dir / "ParametersFile.bin");
        PIPELINE_PARAMS record = prefilledRecord();
        EXPECT_EQ(LoadConfigFile(pathOf(xml), record), RESULT_CONFIG_NOT_LOADABLE);
        expectPrefilled(record);
    }
}

// "params" has no extension of its own; the .bin path is built from it as data.v2/params.bin, not
// from the text before the folder's dot, which would give data.bin and the WRONG_FILE record.
TEST_F(EncipheredConfig, BinNameReplacesOnlyTheFileExtension)
{
    CapturingSink sink;
    TempDir dir;
    const auto folder = dir / "data.v2";
    writeEnciphered(folder / "params.bin", kEncipheredConfig);
    // The text before the folder's dot must not name a file that gets read.
    writeEnciphered(dir / "data.bin", R"(<pipeline name="WRONG_FILE"/>)");
    PIPELINE_PARAMS record;
    ASSERT_EQ(LoadConfigFile(pathOf(folder / "params"), record), RESULT_OK);
    EXPECT_EQ(record.name, "FROM_BIN");
}

TEST_F(EncipheredConfig, IncludedFileMayBeEnciphered)
{
    CapturingSink sink;
    TempDir dir;
    // Only inc/pipe.bin exists; the include names inc/pipe.xml, so the fallback applies to
    // included files as well.
    writeEnciphered(dir / "inc" / "pipe.bin", kEncipheredConfig);
    const auto xml = writeFile(dir / "ParametersFile.xml", R"(<pipeline param_file="inc/pipe.xml"/>)");
    PIPELINE_PARAMS record;
    ASSERT_EQ(LoadConfigFile(pathOf(xml), record), RESULT_OK);
    EXPECT_EQ(record.name, "FROM_BIN");
}

// Damaged parameter files (plain and enciphered) must fail with -3 and a
// report, leave the record as it was, and never crash the loader.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "data_abstraction/ConfigLoader.h"
#include "data_abstraction/Encryption.h"
#include "tests/data_abstraction/MutationSupport.h"
#include "tests/platform/crypto/ScopedCipherEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"

using namespace halvern_sdk::data_abstraction;
using halvern_sdk::test::CapturingSink;
using halvern_sdk::test::TempDir;
using halvern_sdk::test::writeFile;
namespace mutation = halvern_sdk::test::mutation;

namespace {

// A parameter file as shipped: shared modules, a pipeline with nested
// sub-modules and sub-pipelines, vectors of several types and an include.
constexpr const char* kMainFile = R"(<?xml version="1.0"?>
<zarun>
  <shared_modules>
    <color_model name="BACK_PROJECT"><threshold type="FLOAT">0.5</threshold><bins type="INT">30,32</bins></color_model>
    <frame_cache><size type="UINT">8</size></frame_cache>
  </shared_modules>
  <shared_modules param_file="inc/shared.xml"/>
  <pipeline name="TRACKING">
    <pipeline name="LISTENING"><parameters><rate type="INT">15</rate></parameters></pipeline>
    <modules>
      <detector name="TEMPLATE">
        <levels type="INT">3</levels>
        <thresholds type="FLOAT">80.5, 75.0, 60</thresholds>
        <modules>
          <first name="A"><w type="SHORT">1</w><flags type="BOOL">true,false,true</flags></first>
          <second name="B">
            <modules><inner name="C"><z type="STRING">deep</z><q type="DOUBLE">1e-3</q></inner></modules>
          </second>
        </modules>
      </detector>
      <tracker name="KALMAN"><noise type="DOUBLE">0.25,0.5</noise><ids type="ULONG">1,2,3</ids></tracker>
    </modules>
    <parameters><mode type="STRING">"fast"</mode><byte type="UCHAR">7</byte><long type="LONG">-5</long></parameters>
    <camera>
      <default_camera_name type="STRING">OV9726</default_camera_name>
      <frame_height type="UINT">480</frame_height>
      <frame_width type="UINT">640</frame_width>
      <frame_rate type="INT">60</frame_rate>
    </camera>
    <pipeline param_file="inc/pipe.xml"/>
  </pipeline>
</zarun>
)";

// Reached from the main file through inc/shared.xml; its hand_model is what TheUndamagedFilesLoad
// looks for to prove the include was read.
constexpr const char* kSharedInclude = R"(<zarun>
<shared_modules><hand_model name="SKELETON"><joints type="USHORT">21</joints></hand_model></shared_modules>
</zarun>
)";

// A pipeline without a root element, included from inside the main file's TRACKING pipeline.
constexpr const char* kPipeInclude = R"(<pipeline name="INCLUDED">
  <modules><m name="M"><v type="CHAR">1,2</v></m></modules>
  <camera><frame_rate type="UINT">30</frame_rate></camera>
</pipeline>
)";

// Put into the record before each load, so a failed load that wrote into the record shows up as a
// changed name.
constexpr const char* kSentinel = "UNTOUCHED";

// Only the name is set; modules and sharedModules start empty, so expectCleanOutcome can check
// that both stay empty.
PIPELINE_PARAMS sentinelRecord()
{
    PIPELINE_PARAMS record;
    record.name = kSentinel;
    return record;
}

// Loads `file` and checks the contract: 0, or -3 with a report and the
// record as it was.
void expectCleanOutcome(const std::filesystem::path& file, const mutation::Mutant& m)
{
    // Read after the load to tell whether a failure left at least one report.
    CapturingSink sink;
    PIPELINE_PARAMS record = sentinelRecord();
    const RESULT result = LoadConfigFile(file.string(), record);
    // A mutant may still be a loadable file, for example when only a value's text changed, so
    // success is accepted and only failures are checked.
    if (result == RESULT_OK) return;
    // ASSERT, so a wrong result code is a fatal failure that the calling loops stop on.
    ASSERT_EQ(result, RESULT_CONFIG_NOT_LOADABLE) << m.what;
    EXPECT_GT(sink.count(), 0u) << "failure without a report: " << m.what;
    EXPECT_EQ(record.name, kSentinel) << m.what;
    EXPECT_TRUE(record.modules.empty()) << m.what;
    EXPECT_TRUE(record.sharedModules.empty()) << m.what;
}

// Every test starts from a fresh folder holding both include files, with one cipher setting held
// for the fixture's life.
class ConfigLoaderMutation : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The main file names these paths relative to its own folder; without them even the
        // undamaged main file would fail.
        writeFile(m_dir / "inc" / "shared.xml", kSharedInclude);
        writeFile(m_dir / "inc" / "pipe.xml", kPipeInclude);
    }

    // Uses EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
    // value.
    static std::string encipher(const std::string& plain)
    {
        std::istringstream in(plain);
        std::ostringstream out;
        EXPECT_EQ(Encryption::encrypt(in, out), RESULT_OK);
        return out.str();
    }

    halvern_sdk::test::ScopedCipherEnvironment m_key{"00112233445566778899aabbccddeeff",
                                                     "0f0e0d0c0b0a09080706050403020100"};
    TempDir m_dir;
};

} // namespace

// The baseline for the mutation tests: both the plain file and its enciphered form must load
// cleanly, or accepting RESULT_OK for mutants would prove little.
TEST_F(ConfigLoaderMutation, TheUndamagedFilesLoad)
{
    CapturingSink sink;
    const auto file = writeFile(m_dir / "ParametersFile.xml", kMainFile);
    PIPELINE_PARAMS record;
    ASSERT_EQ(LoadConfigFile(file.string(), record), RESULT_OK);
    EXPECT_EQ(record.name, "TRACKING");
    EXPECT_EQ(record.sharedModules.count("hand_model"), 1u);
    EXPECT_EQ(sink.count(), 0u);

    // Once the XML is removed, loading the same .xml path must fall back to ParametersFile.bin.
    std::filesystem::remove(file);
    writeFile(m_dir / "ParametersFile.bin", encipher(kMainFile));
    PIPELINE_PARAMS fromBin;
    ASSERT_EQ(LoadConfigFile(file.string(), fromBin), RESULT_OK);
    EXPECT_EQ(fromBin.name, "TRACKING");
}

TEST_F(ConfigLoaderMutation, DamagedMainFile)
{
    const auto file = m_dir / "ParametersFile.xml";
    // Mutants are drawn from kMainFile with count 400 and seed 1; a fixed seed gives the same
    // mutants on every run.
    for (const auto& m : mutation::mutants(kMainFile, 400, 1u)) {
        writeFile(file, m.bytes);
        expectCleanOutcome(file, m);
        // Stops at the first fatal failure, so one wrong result code does not repeat across
        // hundreds of mutants.
        if (HasFatalFailure()) return;
    }
}

TEST_F(ConfigLoaderMutation, DamagedIncludedFiles)
{
    // The main file stays intact, so every failure here comes through include handling.
    const auto file = writeFile(m_dir / "ParametersFile.xml", kMainFile);
    const struct {
        const char* name;
        const char* content;
        uint32_t seed;
    } includes[] = {{"inc/shared.xml", kSharedInclude, 2u}, {"inc/pipe.xml", kPipeInclude, 3u}};
    for (const auto& include : includes) {
        SCOPED_TRACE(include.name);
        // Short files: every truncation as well.
        for (const auto& m : mutation::mutants(include.content, 150, include.seed, 512)) {
            writeFile(m_dir / include.name, m.bytes);
            expectCleanOutcome(file, m);
            if (HasFatalFailure()) return;
        }
        // Restored before the next include is damaged, so each run has only one broken file and
        // its failures can be traced to it.
        writeFile(m_dir / include.name, include.content);
    }
}

// Structural damage a byte mutant rarely makes: includes that lead back,
// nesting far beyond any real file, includes that are not files.
TEST_F(ConfigLoaderMutation, StructuralDamage)
{
    std::string deep;
    // 20000 unclosed pairs, 40000 open elements, appended to the main text in the "nesting without
    // end" case.
    for (int i = 0; i < 20000; ++i) deep += "<modules><m name=\"M\">";
    const struct {
        const char* name;
        std::string main;
        std::vector<std::pair<const char*, std::string>> others;
    } cases[] = {
        {"includes itself", R"(<zarun><pipeline param_file="ParametersFile.xml"/></zarun>)", {}},
        {"includes lead back",
         R"(<zarun><shared_modules param_file="inc/a.xml"/></zarun>)",
         {{"inc/a.xml", R"(<zarun><pipeline param_file="b.xml"/></zarun>)"},
          {"inc/b.xml", R"(<zarun><shared_modules param_file="../ParametersFile.xml"/></zarun>)"}}},
        {"include is a folder", R"(<zarun><pipeline param_file="inc"/></zarun>)", {}},
        {"include with an empty name", R"(<zarun><pipeline param_file=""/></zarun>)", {}},
        {"nesting without end", "<zarun><pipeline name=\"P\">" + deep, {}},
        {"modules nested deeply but closed",
         [] {
             // 300 closed pairs make a well-formed file 600 elements deep; it may load or be
             // refused, but with a report if refused.
             std::string open, close;
             for (int i = 0; i < 300; ++i) {
                 open += "<modules><m name=\"M\">";
                 close += "</m></modules>";
             }
             return "<pipeline name=\"P\">" + open + close + "</pipeline>";
         }(),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the main file; "b.xml" named from inc/a.xml is found as inc/b.xml because
        // includes resolve against the including file's folder.
        for (const auto& [name, content] : c.others) writeFile(m_dir / name, content);
        const auto file = writeFile(m_dir / "ParametersFile.xml", c.main);
        // The Mutant is built from the main text as its bytes and the case name as its
        // description.
        expectCleanOutcome(file, {c.main, c.name});
        if (HasFatalFailure()) return;
    }
}

// Files that are no parameter files, and include chains without end: each
// is refused with -3 and a report, at once (a device or a pipe is never read).
TEST_F(ConfigLoaderMutation, FilesThatAreNotParameterFiles)
{
    // A named pipe inside the temp folder, made with POSIX mkfifo.
    const std::string fifo = (m_dir / "pipe.xml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The folder.xml case names a file that does not exist, so the loader turns to folder.bin,
    // which is this folder.
    std::filesystem::create_directories(m_dir / "folder.bin");
    std::string chain;
    // Files 0 to 39 each include the next one and 40.xml ends the chain: 41 files, 40 include
    // steps, which must be refused with "nest deeper".
    for (int i = 0; i < 40; ++i) {
        writeFile(m_dir / "chain" / (std::to_string(i) + ".xml"),
                  "<zarun><pipeline param_file=\"" + std::to_string(i + 1) + ".xml\"/></zarun>");
    }
    writeFile(m_dir / "chain" / "40.xml", "<pipeline name=\"END\"/>");
    const struct {
        const char* name;
        std::string path;
        const char* fragment;
    } cases[] = {
        {"a device that never ends", "/dev/zero", "not a regular file"},
        {"a pipe", fifo, "not a regular file"},
        {"a read error", "/proc/self/mem", "cannot be read"},
        {"an enciphered form that is a folder", (m_dir / "folder.xml").string(), "not a regular file"},
        {"an include of a device",
         writeFile(m_dir / "device.xml", "<zarun><pipeline param_file=\"/dev/zero\"/></zarun>").string(),
         "not a regular file"},
        {"an include of a pipe",
         writeFile(m_dir / "includesPipe.xml", "<zarun><shared_modules param_file=\"pipe.xml\"/></zarun>").string(),
         "not a regular file"},
        {"an include chain without end", (m_dir / "chain" / "0.xml").string(), "nest deeper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSink sink;
        PIPELINE_PARAMS record = sentinelRecord();
        RESULT result = RESULT_OK;
        // result starts as RESULT_OK, so if the call throws, the result check below fails as well.
        EXPECT_NO_THROW(result = LoadConfigFile(c.path, record));
        EXPECT_EQ(result, RESULT_CONFIG_NOT_LOADABLE);
        EXPECT_TRUE(sink.contains(c.fragment));
        EXPECT_EQ(record.name, kSentinel);
    }

    // A chain of a sane length still loads.
    writeFile(m_dir / "chain" / "30.xml", "<pipeline name=\"SHORT\"/>");
    CapturingSink sink;
    PIPELINE_PARAMS record;
    EXPECT_EQ(LoadConfigFile((m_dir / "chain" / "10.xml").string(), record), RESULT_OK);
    EXPECT_EQ(record.name, "SHORT");
}

// A file cut anywhere inside its root element is no XML document (cut
// before, it is an empty one); without an enciphered form beside it, it can
// only be refused.
TEST_F(ConfigLoaderMutation, CutFilesAreRefused)
{
    const std::string text = kMainFile;
    // Cutting starts just after the root's "<" and stops before the last character of "</zarun>",
    // so every length from begin + 1 lacks at least its closing '>'.
    const size_t begin = text.find("<zarun>");
    const size_t end = text.rfind("</zarun>");
    ASSERT_NE(end, std::string::npos);
    const auto file = m_dir / "ParametersFile.xml";
    // A step of 3 keeps the number of loads low while still cutting inside tags, attribute values
    // and text.
    for (size_t length = begin + 1; length < end + 7; length += 3) {
        writeFile(file, text.substr(0, length));
        CapturingSink sink;
        PIPELINE_PARAMS record = sentinelRecord();
        EXPECT_EQ(LoadConfigFile(file.string(), record), RESULT_CONFIG_NOT_LOADABLE) << "cut to " << length;
        EXPECT_EQ(record.name, kSentinel);
        EXPECT_GT(sink.count(), 0u);
    }
}

TEST_F(ConfigLoaderMutation, DamagedEncipheredFile)
{
    // No XML beside it: the ".bin" form is what gets read.
    const auto xml = m_dir / "ParametersFile.xml";
    const auto bin = m_dir / "ParametersFile.bin";
    // Enciphered once and reused as the base for the cipher-text mutants and truncations below.
    const std::string cipherText = encipher(kMainFile);

    // Damage before enciphering reaches the parser; damage after it hits the
    // cipher's padding check and block structure.
    for (const auto& m : mutation::mutants(kMainFile, 150, 4u)) {
        // Each mutant is enciphered again, so it deciphers cleanly and the damage reaches the
        // parser.
        writeFile(bin, encipher(m.bytes));
        expectCleanOutcome(xml, m);
        if (HasFatalFailure()) return;
    }
    for (const auto& m : mutation::mutants(cipherText, 150, 5u)) {
        writeFile(bin, m.bytes);
        expectCleanOutcome(xml, m);
        if (HasFatalFailure()) return;
    }
    // Lengths 0, 7, 14 and so on, each short of the full size, so every .bin written is a proper
    // prefix, the first one empty.
    for (size_t length = 0; length < cipherText.size(); length += 7) {
        writeFile(bin, cipherText.substr(0, length));
        // The bytes field is left empty because the truncated text was already written above; only
        // the description is reported.
        expectCleanOutcome(xml, {"", "cipher text truncated to " + std::to_string(length)});
        if (HasFatalFailure()) return;
    }
}

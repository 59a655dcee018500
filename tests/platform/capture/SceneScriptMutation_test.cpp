// Damaged scene files must be refused with an error text and leave the
// scene as it was; a scene that is accepted must be usable by the renderer's
// queries without crashing or looping forever.

#include "platform/capture/SceneScript.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <string>

#include "tests/data_abstraction/MutationSupport.h"
#include "tests/support/TempDir.h"

namespace halvern_sdk::platform {
namespace {

namespace mutation = test::mutation;

SceneScript richScene()
{
    SceneScript s = defaultScene();
    s.faults = {{FaultKind::Drop, 0, 30, 0, 0.5, 0},
                {FaultKind::Delay, 1, 40, 80, 0.5, 0},
                {FaultKind::Corrupt, 0, 50, 0, 0.5, 0},
                {FaultKind::Truncate, 1, 60, 0, 0.25, 0},
                {FaultKind::CounterJump, -1, 70, 0, 0.5, 5}};
    s.pacing = Pacing::Free;
    s.groundTruthFile = "/tmp/ground_truth.csv";
    return s;
}

// A scene no file would produce, to see whether a refused load touched it.
SceneScript sentinelScene()
{
    SceneScript s;
    s.fingerLength = 12.5;
    s.path.clear();
    s.faults.clear();
    return s;
}

void expectCleanOutcome(const std::string& file, const mutation::Mutant& m)
{
    SceneScript scene = sentinelScene();
    std::string error;
    if (!loadSceneScript(file, scene, error)) {
        EXPECT_FALSE(error.empty()) << m.what;
        EXPECT_EQ(scene.fingerLength, 12.5) << "refused load changed the scene: " << m.what;
        EXPECT_TRUE(scene.path.empty()) << m.what;
        EXPECT_TRUE(scene.faults.empty()) << m.what;
        return;
    }
    // What the renderer asks of an accepted scene, at and around the path.
    const double duration = scene.pathDuration();
    for (double t : {0.0, 0.5, 1.0, 10.0, 1e6, std::isfinite(duration) ? duration : 0.0}) {
        HandKeyframe k;
        (void)scene.handAt(t, k);
    }
}

class SceneScriptMutation : public ::testing::TestWithParam<const char*> {
protected:
    test::TempDir m_dir;
};

} // namespace

TEST_P(SceneScriptMutation, DamagedSceneFile)
{
    const auto original = m_dir / (std::string("original") + GetParam());
    std::string error;
    ASSERT_TRUE(saveSceneScript(original.string(), richScene(), error)) << error;
    const std::string text = test::readFile(original);
    SceneScript check;
    ASSERT_TRUE(loadSceneScript(original.string(), check, error)) << error;

    const auto file = (m_dir / (std::string("mutant") + GetParam())).string();
    for (const auto& m : mutation::mutants(text, 400, 101u)) {
        test::writeFile(file, m.bytes);
        expectCleanOutcome(file, m);
    }
}

// Mutants that once escaped the reader, kept as regular cases, and one the
// storage guard refuses (the guard's own cases are tested with it).
TEST(SceneScriptMutants, AreRefusedWithAnError)
{
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        // The storage library's YAML reader fails on this with a standard
        // library exception rather than its own.
        {"mapping key without a name", "%YAML:1.0\n---\nhand:\n   finger_length: 75\n   : 15\n"},
        {"flow mapping key without a name", "%YAML:1.0\n---\nhand: { finger_length: 75, : 3 }\n"},
        {"truncated path", "%YAML:1.0\n---\npath:\n  - { t: 0, tip: [ 1, 2"},
        {"XML truncated", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<loop>1</lo"},
        // The storage library's XML parser crashes on a text cut right after
        // an attribute's "=".
        {"XML cut after an attribute", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<path type_id="},
        // The storage library's YAML reader never returns on this one.
        {"document that the YAML reader cannot follow", "%YAML:1.0\n" + std::string(18, ' ') + "-[4,5,7]\n-\n\n"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = test::writeFile(dir / "scene.yml", c.text);
        SceneScript scene = sentinelScene();
        std::string error;
        EXPECT_FALSE(loadSceneScript(file.string(), scene, error));
        EXPECT_NE(error.find("scene file"), std::string::npos) << error;
        EXPECT_NE(error.find(file.string()), std::string::npos) << error;
        EXPECT_EQ(scene.fingerLength, 12.5);
    }
}

// A pipe waits for a writer: it is refused before it is opened (the other
// kinds of file that are no scene files are tested with the bounded reader).
TEST(SceneScriptMutants, PipeIsRefusedUnread)
{
    test::TempDir dir;
    const std::string fifo = (dir / "scene.yml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SceneScript scene = sentinelScene();
    std::string error;
    EXPECT_FALSE(loadSceneScript(fifo, scene, error));
    EXPECT_EQ(error, "scene file cannot be read: " + fifo + ": not a regular file");
    EXPECT_EQ(scene.fingerLength, 12.5);
}

INSTANTIATE_TEST_SUITE_P(Formats, SceneScriptMutation, ::testing::Values(".yml", ".xml"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param + 1);
                         });

} // namespace halvern_sdk::platform

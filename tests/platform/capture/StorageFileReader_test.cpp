// The simulated camera's storage files (scenes, calibrations) open through
// the guard: a text the storage library's reader would never finish is
// refused with the file's name and the reason, and a sound one opens.

#include "platform/capture/StorageFileReader.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::platform {
namespace {

// Every case is written to the same scene.yml, replacing the one before, and must be refused with
// an error made of the label, "cannot be parsed: ", the path and the reason; the last, sound file
// shows the guard does not refuse everything.
TEST(StorageFileReader, RefusesWhatTheReaderNeverFinishesNamingTheFile)
{
    test::CapturingSink sink;
    test::TempDir dir;
    const struct {
        const char* name;
        std::string text;
        std::string why;
    } cases[] = {
        {"flow root, then a dash", "%YAML:1.0\n---\n[1]\nxx -\n\n",
         "the storage reader would not finish on it: a \"-\" after the end of a document opens no new one (line 4)"},
        {"the same behind a byte-order mark", "\xEF\xBB\xBF%YAML:1.0\n---\n[1]\nxx -\n\n",
         "the storage reader would not finish on it: a \"-\" after the end of a document opens no new one (line 4)"},
        {"binary data that reads nothing",
         "<?xml version=\"1.0\"?>\n<opencv_storage>\n<a type_id=\"binary\">\n"
         "ICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg\n</a>\n</opencv_storage>\n",
         "the storage reader would not finish on it: binary data whose header names no element to read (line 4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = test::writeFile(dir / "scene.yml", c.text).string();
        cv::FileStorage fs;
        std::string error;
        // A refusal must also leave fs closed, so a caller cannot go on reading a half-opened
        // storage.
        EXPECT_FALSE(openStorageFile(path, "scene file", fs, error));
        EXPECT_EQ(error, "scene file cannot be parsed: " + path + ": " + c.why);
        EXPECT_FALSE(fs.isOpened());
    }
    // The "-2" inside a flow sequence is a dash that must still be accepted, unlike the stray one
    // after the document ends.
    const std::string sound = test::writeFile(dir / "scene.yml", "%YAML:1.0\n---\na: [1, -2]\n").string();
    cv::FileStorage fs;
    std::string error;
    ASSERT_TRUE(openStorageFile(sound, "scene file", fs, error)) << error;
    // Reading the sequence's second element back as -2 shows the file was really parsed, not
    // merely opened.
    EXPECT_EQ(static_cast<int>(fs["a"][1]), -2);
}

} // namespace
} // namespace halvern_sdk::platform

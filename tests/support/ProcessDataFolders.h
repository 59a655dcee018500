#pragma once
// The data folders of a test process. The engine reads ZARUN_DATA and
// CALIB_DATA once per process, so every test of an executable that needs
// them shares one pair of fresh folders, set before the engine first reads
// them and kept until the process ends.

#include <cstdlib>
#include <filesystem>

#include "tests/support/TempDir.h"

namespace halvern_sdk::test {

// ZARUN_DATA of this process.
inline const std::filesystem::path& zarunDataRoot()
{
    static TempDir* zarun = new TempDir;  // lives as long as the process
    static TempDir* calib = new TempDir;
    static const bool set = [] {
        setenv("ZARUN_DATA", zarun->str().c_str(), 1);
        setenv("CALIB_DATA", calib->str().c_str(), 1);
        return true;
    }();
    (void)set;
    return zarun->path();
}

} // namespace halvern_sdk::test

/*
 * Makes a fresh temporary directory holding zarun and calib folders on the first call of
 * dataFolders. It points ZARUN_DATA and CALIB_DATA at them, each with a trailing slash. The static
 * holder removes the directory and everything in it when it is destroyed at exit. Any failed step
 * leaves ok false.
 */
#include "bench/support/DataFolders.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace halvern_sdk::bench {

namespace {

class ProcessFolders {
public:
    ProcessFolders()
    {
        const std::string pattern = (std::filesystem::temp_directory_path() / "zarun_bench_XXXXXX").string();
        std::string name = pattern;
        // mkdtemp rewrites the X's in place, so it gets a writable copy of the pattern; on failure
        // the root stays empty and the destructor removes nothing.
        if (mkdtemp(name.data()) == nullptr) return;
        m_root = name;
        m_folders.zarun = m_root / "zarun";
        m_folders.calib = m_root / "calib";
        std::error_code error;
        std::filesystem::create_directories(m_folders.zarun, error);
        if (!error) std::filesystem::create_directories(m_folders.calib, error);
        if (error) return;
        // Trailing separators, as the data-folder settings carry them.
        m_folders.ok = setenv("ZARUN_DATA", (m_folders.zarun.string() + "/").c_str(), 1) == 0 &&
                       setenv("CALIB_DATA", (m_folders.calib.string() + "/").c_str(), 1) == 0;
    }
    ~ProcessFolders()
    {
        std::error_code ignored;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ignored);
    }
    ProcessFolders(const ProcessFolders&) = delete;
    ProcessFolders& operator=(const ProcessFolders&) = delete;

    const DataFolders& folders() const { return m_folders; }

private:
    std::filesystem::path m_root;
    DataFolders m_folders;
};

} // namespace

const DataFolders& dataFolders()
{
    // A function-local static, made once on the first call, even when several threads make that
    // call.
    static const ProcessFolders folders;
    return folders.folders();
}

} // namespace halvern_sdk::bench

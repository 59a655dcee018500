/*
 * Makes a uniquely named scratch folder per test under the system temp directory, removes it with
 * its contents on destruction, and writes or reads whole files as raw bytes.
 */
#include "tests/support/TempDir.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace halvern_sdk::test {

TempDir::TempDir()
{
    // Shared by every TempDir in the process, so two folders made in one process get different
    // names even when the random draws match.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("zarun_test_" + std::to_string(::getpid()) + "_" +
                                 std::to_string(counter++) + "_" + std::to_string(rd() % 100000));
        std::error_code ec;
        // create_directories returns false when the candidate already exists, so the loop draws a
        // new name rather than reuse a folder.
        if (std::filesystem::create_directories(candidate, ec)) {
            m_path = candidate;
            break;
        }
    }
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the folder is already gone.
    std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path writeFile(const std::filesystem::path& file, const std::string& text)
{
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
    return file;
}

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace halvern_sdk::test

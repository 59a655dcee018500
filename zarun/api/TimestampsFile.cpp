#include "zarun/api/TimestampsFile.h"

namespace halvern_sdk::zarun::api::debug {

bool TimestampsFile::open(const std::string& path)
{
    release();
    m_file.clear();
    m_file.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!m_file.is_open()) return false;
    m_file << "%YAML:1.0\n---\n" << std::flush;
    if (!m_file) {
        m_file.close();
        return false;
    }
    return true;
}

void TimestampsFile::write(const std::string& key, int32_t value)
{
    if (!m_file.is_open()) return;
    // One write of the whole line, so that a line is on disk whole or not at all.
    const std::string line = key + ": " + std::to_string(value) + "\n";
    m_file.write(line.data(), static_cast<std::streamsize>(line.size()));
    m_file.flush();
}

void TimestampsFile::release()
{
    if (m_file.is_open()) m_file.close();
}

} // namespace halvern_sdk::zarun::api::debug

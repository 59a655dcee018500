#pragma once
// "timestamps.yml" of a recording, written as the recording goes: the text
// the storage library writes for one integer per key ("%YAML:1.0", "---",
// then "key: value" lines), each line handed to the system as soon as it is
// made. A process that ends abruptly so leaves a file the library reads up
// to its last line, where the library's own writer would have left an empty
// file or one cut inside a line.
//
// Threads: one caller at a time (the recording record's mutex).

#include <cstdint>
#include <fstream>
#include <string>

namespace halvern_sdk::zarun::api::debug {

class TimestampsFile {
public:
    // Creates or empties `path` and writes the header; false when the file
    // cannot be written (it stays closed).
    bool open(const std::string& path);
    bool isOpened() const { return m_file.is_open(); }
    // Appends `key`: `value` and writes it out; nothing when closed.
    void write(const std::string& key, int32_t value);
    void release();

private:
    std::ofstream m_file;
};

} // namespace halvern_sdk::zarun::api::debug

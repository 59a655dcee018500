#pragma once
// The data folders of a benchmark process. The engine reads ZARUN_DATA and
// CALIB_DATA once per process and keeps them, so every benchmark of an
// executable must write its files into the one pair the engine read first:
// a fixture that pointed the variables at folders of its own would leave
// every later fixture's files where the engine never looks. The pair is made
// and set on first use and removed with everything in it when the process
// ends. Fixtures that write a file of the same name write the same content
// (the generators' defaults).

#include <filesystem>

namespace halvern_sdk::bench {

struct DataFolders {
    std::filesystem::path zarun; // ZARUN_DATA
    std::filesystem::path calib; // CALIB_DATA
    bool ok = false;             // both made and set
};

const DataFolders& dataFolders();

} // namespace halvern_sdk::bench

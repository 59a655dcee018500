#pragma once
// The one guard in front of the storage library (cv::FileStorage) for every
// outside storage file: data files, calibrations, scene scripts.
//
// The library's readers are not safe on damaged text: they recurse once per
// nesting level (some ten thousand levels overflow the stack: XML elements,
// flow brackets, block indentation and one-line block sequences "- - - ...")
// and the XML reader runs past the end of a text cut inside a tag (right
// after an attribute's "=") and crashes. So a file is read whole, within a
// size the caller sets and only when it is an ordinary file, and its text is
// checked (nesting bounded, XML well-formed, YAML documents that end where the
// reader can follow) before the library parses it from memory.
//
// The YAML reader never returns on one class of text. It reads one line at a
// time into a buffer, and a block collection that ends because a line is
// less indented than the document's first line leaves it reading on at the
// column it expected, in what remains there of an earlier, longer line. Its
// loop between documents then waits, without moving on, for a "---" when it
// meets a "-" that opens none. So the reader spins on a text whose document
// is followed, at that stale column or after a document end "...", by such
// a "-" ("%YAML:1.0", 18 spaces and "-[4,5,7]", "-", an empty line), and
// where the stale column holds anything else it silently drops or reads
// again the lines after it.
//
// Thread-safe: no shared state, no lock.

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvern_sdk::platform {

enum class FileReadStatus {
    Ok,
    Missing,     // does not exist, or cannot be opened
    NotRegular,  // a folder, device, pipe or socket
    TooLarge,    // more than the caller's limit
    ReadError,   // the system failed while reading
};

// Fills `text` with the file's bytes (emptied on any failure). Symbolic links
// are followed. A device that never ends or a pipe that waits for a writer
// is refused before it is opened. Nothing is thrown.
FileReadStatus readBoundedFile(const std::string& path, std::uint64_t maxBytes, std::string& text);

// A short English description of a status, for reports ("not a regular file").
const char* describe(FileReadStatus status);

// Deepest nesting accepted; the storage files nest a handful deep.
inline constexpr std::size_t STORAGE_NESTING_LIMIT = 512;

enum class StorageTextStatus {
    Ok,
    NestedTooDeeply,
    MalformedXml,
    // YAML: a line less indented than the first line of its document.
    IndentedBelowDocument,
    // YAML: a "-" after a document's end that opens no new one ("---").
    DashAfterDocument,
};

// True when the storage library would read `text` as XML: its first
// character past a byte-order mark and white space is "<".
bool looksLikeXml(const std::string& text);

// An upper bound of the depth the library's reader recurses to on `text`:
// for XML the element nesting; otherwise (YAML, JSON) the flow bracket
// nesting plus the deepest line's indentation and block markers ("- ", "? ").
// Markers and brackets inside strings count too, which only overstates it.
std::size_t storageNestingBound(const std::string& text, bool xml);

// Which of the two YAML texts above `text` is, read as the library's YAML
// reader sees it (up to a zero byte; a carriage return ends a line's
// content), or Ok.
StorageTextStatus checkYamlDocuments(const std::string& text);

// Whether `text` may be handed to the library's reader, which reads it as
// XML when `xml` is set. On refusal `message` says why ("nested too deeply",
// "not well-formed XML (...)", "a line less indented than its document's
// first line", "a \"-\" after the end of a document"); it is emptied when
// the text is accepted.
StorageTextStatus checkStorageText(const std::string& text, bool xml, std::string& message);

} // namespace halvern_sdk::platform

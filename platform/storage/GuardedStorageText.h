#pragma once
// The one guard in front of the storage library (cv::FileStorage) for every
// outside storage file: data files, calibrations, scene scripts.
//
// The library's readers are not safe on damaged text: they recurse once per
// nesting level (some ten thousand levels overflow the stack: XML elements,
// flow brackets, block indentation and one-line block sequences "- - - ...")
// and the XML reader runs past the end of a text cut inside a tag (right
// after an attribute's "=") and crashes. Some texts they never finish: the
// YAML reader's document loop waits for ever at a "-" after a document, and
// every reader loops for ever on binary data whose header names no element
// type. So a file is read whole, within a size the caller sets and only when
// it is an ordinary file, and its text is checked (nesting bounded, XML
// well-formed, and a walk of the very reader the library will choose, step
// by step over its own line buffer: StorageReaderWalk.h argues it) before
// the library parses that same text from memory.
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
    // YAML: after a document the reader steps over three bytes that are no
    // "..." or "---" without reading them (a line less indented than its
    // document's first line, text after a flow collection).
    SkipsTextAfterDocument,
    // YAML: past the first document, a "-" that opens no new document: the
    // reader waits there for ever.
    DashAfterDocument,
    // The reader would never return on it (binary data that reads nothing,
    // or far more steps than the text's size allows).
    WouldNotFinish,
    // The reader would read outside its line buffer.
    ReadsOutsideBuffer,
};

// True when the storage library would read `text` as XML: its first
// character past a byte-order mark and white space is "<".
bool looksLikeXml(const std::string& text);

// An upper bound of the depth the library's reader recurses to on `text`:
// for XML the element nesting; otherwise (YAML, JSON) the flow bracket
// nesting plus the deepest line's indentation and block markers ("- ", "? ").
// Markers and brackets inside strings count too, which only overstates it.
std::size_t storageNestingBound(const std::string& text, bool xml);

// Whether `text` may be handed to the library's reader. `xml` asks for the
// XML checks (nesting by elements, well-formedness), as for a text the
// caller reads as XML; the walk takes the reader the library itself picks
// from the text's first bytes. On refusal `message` says why ("nested too
// deeply", "not well-formed XML (...)", "the storage reader would not finish
// on it: ... (line N)", "text after the end of a document that the storage
// reader would skip unread (line N)", "the storage reader would read
// outside its line buffer (line N)"); it is emptied when the text is
// accepted. A text on which the reader stops with its own error is
// accepted: the reader reports it.
StorageTextStatus checkStorageText(const std::string& text, bool xml, std::string& message);

} // namespace halvern_sdk::platform

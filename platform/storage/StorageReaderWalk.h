#pragma once
// A walk of the storage library's readers (OpenCV 4.6's cv::FileStorage
// opened for reading from memory) over a text, without building any node:
// the same line buffer, the same pointer moves and the same loops, so that
// a text on which a reader would never return is known before the reader
// sees it.
//
// How the library reads (persistence.cpp). open() copies up to 16 bytes of
// the first line into its buffer, skips a UTF-8 byte-order mark and picks
// the reader by what follows: "%YAML" YAML, "{" JSON, "<?xml" XML, anything
// else an error. It then starts over past the mark, with the first three
// bytes of its buffer cleared. Reading from memory stops at the first zero
// byte (strlen). gets() copies one line, its "\n" included, to the start of
// one std::vector<char> that only grows (to the longest line plus 8, at
// least 40 bytes, new bytes zero) and ends it with a zero byte; what earlier,
// longer lines left behind that zero stays there ("stale" bytes). At the end
// of the text gets() answers null and clears the buffer's first byte. The
// readers also write into the buffer: YAML a zero over every "%" directive
// and "#" comment it meets, "..." and a zero at the start for the end of the
// stream, a space over the ">" of a "!<tag:yaml.org,2002:...>" tag; others
// (a ',' tried in place of a '.' in strtod, a zero after a "\x" escape, a
// zero after a tag's name) are put back at once.
//
// Why each loop ends, or when it does not.
//
// YAML (YAMLParser). skipSpaces moves over spaces, turns a comment into the
// end of its line, and at a line's end reads the next line (gets consumes
// text) or, at the end of the text, puts the "..." mark and stops; anything
// else returns or throws. parseKey scans forward to ':' within printable
// bytes, then back over spaces: bounded by the zero byte ending the bytes
// it scans. parseValue: a tag scans forward over printable bytes; a
// "!!binary" tag then steps two bytes past the tag's end without looking,
// which can be past the line's zero byte, into stale bytes. Numbers end
// where strtol or the library's strtod end; strings move one byte per round
// or throw (a "\" escape takes the next byte whatever it is, so a "\" before
// the line's zero byte walks on into stale bytes); flow collections read one
// element per round or throw; block collections read one element per round
// and end at a line less indented than their first. Every one of these
// moves forward, consumes a line or throws, and the stale bytes it may
// reach lie before the buffer's zero-filled tail, which stops every scan.
// parse(), the document loop, is the exception. Before the first document
// it skips directives, "---" and comments and leaves at the first value.
// After a document it steps three bytes on blindly, taking them for "..."
// or "---": when the document did not end at a marker (a block collection
// indented under a less indented line, a flow collection followed by more
// text, "[1,]" leaving its "]" unread) those three bytes are text skipped
// unread, possibly past the line's zero byte into stale bytes. Then, past
// the first document, a "-" that does not start "---" matches a branch
// that does not move: skipSpaces hands back the same "-" for ever. That is
// the state the walk names ("a "-" after the end of a document opens no new
// one"), whether the "-" is on a line of its own, at a stale column, or
// after a document read to its end.
//
// Binary data (parseBase64, shared by the three readers, and its decoder's
// readMore). The decoder reads encoded rows on demand; each row read
// consumes text or ends the data. parseBase64 reads a 24-byte header, takes
// its bytes up to the first white space as the element types
// (decodeFormat), then loops: for every type, as many elements as its
// count, until the data ends. When no type is read in a round (the header
// is empty, starts with white space, holds digits only, or counts whose sum
// wrapped to zero or below), the round reads nothing, the data never ends
// and the loop never returns. All three readers reach it: YAML with a
// "!!binary" value, JSON with a "$base64$" string, XML with an element whose
// type_id is "binary" (well-formed XML included).
//
// JSON (JSONParser). skipSpaces moves one byte per round over blanks and
// comments, or reads a line; at the end of the text it throws. Strings,
// numbers and names move forward or throw; parseSeq and parseMap read one
// element per round (or step over a ',') or throw. Only the binary data loop
// above stalls. No byte after a zero byte is read.
//
// XML (XMLParser). skipSpaces moves over blanks and comments and reads a
// line at each line's end, one move or line per round; parseTag reads one
// name (at least one byte) and its value per round; parseValue reads one
// element or literal (at least one byte) per round; parse() one
// <opencv_storage> per round. Only the binary data loop above stalls. An
// unknown entity right before a line's zero byte is scanned past it, and an
// attribute's "=" at the end of the text makes the reader read through a
// null pointer: the walk refuses both as reads outside the buffer (the
// well-formedness check in front refuses the second already).
//
// So the walk follows the reader step by step, counts its steps and gives
// up after a budget linear in the text's size (runs of bytes a loop of the
// reader passes over, and numbers in their plain decimal form, it scans
// itself, one step per byte, ending where the reader's loop, strtol or
// strtod would end; any other number form it hands to the C library's own
// call, as the reader does): a text on which the reader
// would stop advancing (the dash state, the binary round that reads
// nothing) or would read on far longer than its text (stale bytes read
// again line after line) is refused; one where the reader throws is handed
// over for the reader's own error. Recursion is bounded as the readers'
// own: the walk refuses nesting beyond STORAGE_NESTING_LIMIT before the
// reader would recurse that deep.
//
// Thread-safe: no shared state. Reads and writes only its own copy of the
// buffer.

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvern_sdk::platform {

// The walk's step budget: this many steps per byte of text, plus a base.
// The readers take a few steps per byte on ordinary text (each byte is
// looked at by the scan that reads it and the check that ends it).
inline constexpr std::uint64_t READER_WALK_STEPS_PER_BYTE = 32;
inline constexpr std::uint64_t READER_WALK_BASE_STEPS = 1u << 20;

// The detail of the YAML document loop's state that never moves on.
inline constexpr const char* READER_DASH_AFTER_DOCUMENT = "a \"-\" after the end of a document opens no new one";

enum class ReaderFormat { None, Yaml, Json, Xml };

enum class ReaderVerdict {
    Reads,                  // the reader returns with what it read
    Fails,                  // the reader stops with its own error (detail), or finds no document
    WouldNotFinish,         // the reader would never return (detail: why)
    NestedTooDeeply,        // deeper than STORAGE_NESTING_LIMIT
    ReadsOutsideItsBuffer,  // the reader would read outside its line buffer
};

struct ReaderWalk {
    ReaderFormat format = ReaderFormat::None;
    ReaderVerdict verdict = ReaderVerdict::Reads;
    std::string detail;
    // The reader's own line count when the walk stopped (the line the
    // library's error names).
    int line = 0;
    // YAML: the document loop stepped over three bytes that were no "..."
    // or "---" (the first time, at skipLine).
    bool skipsTextAfterDocument = false;
    int skipLine = 0;
    std::uint64_t steps = 0;
};

// The walk of the reader the library would choose for `text` (opened with
// cv::FileStorage::READ | cv::FileStorage::MEMORY).
ReaderWalk walkStorageReader(const std::string& text);

} // namespace halvern_sdk::platform

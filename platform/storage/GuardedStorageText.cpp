#include "platform/storage/GuardedStorageText.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include <tinyxml2.h>

#include "platform/storage/StorageReaderWalk.h"

namespace halvern_sdk::platform {

namespace fs = std::filesystem;

FileReadStatus readBoundedFile(const std::string& path, std::uint64_t maxBytes, std::string& text)
{
    text.clear();
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) return FileReadStatus::Missing;
    // Checked before opening: opening a pipe for reading waits for a writer.
    if (!fs::is_regular_file(status)) return FileReadStatus::NotRegular;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return FileReadStatus::ReadError;
    if (size > maxBytes) return FileReadStatus::TooLarge;

    // The standard library's file buffer throws on a read error whatever the
    // stream's exception mask.
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) return FileReadStatus::Missing;
        // The file may grow between the size check and the read: read at
        // most one byte beyond the limit to notice.
        std::string data;
        data.resize(static_cast<std::size_t>(size) + 1);
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        if (in.bad()) return FileReadStatus::ReadError;
        const auto got = static_cast<std::uint64_t>(in.gcount());
        if (got > maxBytes) return FileReadStatus::TooLarge;
        data.resize(static_cast<std::size_t>(got));
        text = std::move(data);
    } catch (const std::bad_alloc&) {
        text.clear();
        return FileReadStatus::TooLarge;
    } catch (const std::exception&) {
        text.clear();
        return FileReadStatus::ReadError;
    }
    return FileReadStatus::Ok;
}

const char* describe(FileReadStatus status)
{
    switch (status) {
    case FileReadStatus::Ok: return "read";
    case FileReadStatus::Missing: return "missing or cannot be opened";
    case FileReadStatus::NotRegular: return "not a regular file";
    case FileReadStatus::TooLarge: return "too large";
    case FileReadStatus::ReadError: return "cannot be read";
    }
    return "cannot be read";
}

bool looksLikeXml(const std::string& text)
{
    const std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const std::size_t first = text.find_first_not_of(" \t\r\n", start);
    return first != std::string::npos && text[first] == '<';
}

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

// XML elements nest by pairs: an opening "<name", closed by "</" or "/>".
std::size_t elementDepth(const std::string& text)
{
    std::size_t open = 0, deepest = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '<' && (std::isalpha(static_cast<unsigned char>(next)) || next == '_')) {
            deepest = std::max(deepest, ++open);
        } else if (((c == '<' && next == '/') || (c == '/' && next == '>')) && open > 0) {
            --open;
        }
    }
    return deepest;
}

// YAML and JSON nest by flow brackets, and YAML by block structure too: a
// block nested inside another is indented further, or opened by a further
// marker on the same line ("- - - x" is three sequences deep, "key: - x"
// one below the key). So a line's indentation plus its markers (a "-" or
// "?" between white space, or after a key's ":") bounds the block depth it
// reaches; flow collections may nest inside the deepest block on top.
std::size_t flowAndBlockDepth(const std::string& text)
{
    std::size_t flows = 0, deepestFlow = 0;
    std::size_t block = 0, deepestBlock = 0;
    bool indenting = true;
    char previous = '\n';
    // Bytes that change no count: a run of them only ends the indentation.
    static const auto plain = [] {
        std::array<bool, 256> table{};
        table.fill(true);
        for (const unsigned char c : std::string("\n\r \t-?[]{}")) table[c] = false;
        return table;
    }();
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        if (plain[static_cast<unsigned char>(text[i])]) {
            while (i + 1 < size && plain[static_cast<unsigned char>(text[i + 1])]) ++i;
            indenting = false;
            previous = text[i];
            continue;
        }
        const char c = text[i];
        if (isBlank(c) && i + 1 < size && isBlank(text[i + 1])) {
            // A run of blanks but its last: each adds to the indentation.
            std::size_t last = i + 1;
            while (last + 1 < size && isBlank(text[last + 1])) ++last;
            if (indenting) block += last - i;
            deepestBlock = std::max(deepestBlock, block);
            i = last - 1;
            previous = text[i];
            continue;
        }
        const char next = i + 1 < size ? text[i + 1] : '\n';
        if (isLineEnd(c)) {
            block = 0;
            indenting = true;
        } else if (isBlank(c)) {
            if (indenting) ++block;
        } else {
            indenting = false;
            const bool afterGap = isLineEnd(previous) || isBlank(previous) || previous == ':';
            if ((c == '-' || c == '?') && afterGap && (isBlank(next) || isLineEnd(next))) ++block;
            if (c == '[' || c == '{') {
                deepestFlow = std::max(deepestFlow, ++flows);
            } else if ((c == ']' || c == '}') && flows > 0) {
                --flows;
            }
        }
        deepestBlock = std::max(deepestBlock, block);
        previous = c;
    }
    return deepestFlow + deepestBlock;
}

} // namespace

std::size_t storageNestingBound(const std::string& text, bool xml)
{
    return xml ? elementDepth(text) : flowAndBlockDepth(text);
}

StorageTextStatus checkStorageText(const std::string& text, bool xml, std::string& message)
{
    message.clear();
    if (storageNestingBound(text, xml) > STORAGE_NESTING_LIMIT) {
        message = "nested too deeply";
        return StorageTextStatus::NestedTooDeeply;
    }
    if (xml) {
        // Only well-formed XML reaches the library's reader. The checking
        // parser refuses nesting beyond its own limit of a hundred elements,
        // far beyond any storage file.
        tinyxml2::XMLDocument check;
        if (check.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
            const char* detail = check.ErrorStr();
            message = std::string("not well-formed XML (") + (detail ? detail : "") + ")";
            return StorageTextStatus::MalformedXml;
        }
    }
    const ReaderWalk walk = walkStorageReader(text);
    const std::string at = " (line " + std::to_string(walk.line) + ")";
    switch (walk.verdict) {
    case ReaderVerdict::WouldNotFinish:
        message = "the storage reader would not finish on it: " + walk.detail + at;
        return walk.format == ReaderFormat::Yaml && walk.detail == READER_DASH_AFTER_DOCUMENT
                   ? StorageTextStatus::DashAfterDocument
                   : StorageTextStatus::WouldNotFinish;
    case ReaderVerdict::NestedTooDeeply:
        message = "nested too deeply";
        return StorageTextStatus::NestedTooDeeply;
    case ReaderVerdict::ReadsOutsideItsBuffer:
        message = "the storage reader would read outside its line buffer" + at;
        return StorageTextStatus::ReadsOutsideBuffer;
    case ReaderVerdict::Reads:
    case ReaderVerdict::Fails:
        break;
    }
    if (walk.skipsTextAfterDocument) {
        message = "text after the end of a document that the storage reader would skip unread (line " +
                  std::to_string(walk.skipLine) + ")";
        return StorageTextStatus::SkipsTextAfterDocument;
    }
    return StorageTextStatus::Ok;
}

} // namespace halvern_sdk::platform

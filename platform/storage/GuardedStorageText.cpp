#include "platform/storage/GuardedStorageText.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include <tinyxml2.h>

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
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\n';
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

bool startsWith(const std::string& line, std::size_t at, const char* prefix)
{
    return line.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Follows the YAML reader's view of the documents, line by line: before a
// document's first line (directives, "---"), inside the document (every
// line at least as indented as its first) and after a document's end
// ("...").
class YamlDocuments {
public:
    StorageTextStatus line(const std::string& text, std::size_t begin, std::size_t end)
    {
        end = static_cast<std::size_t>(std::find(text.begin() + static_cast<std::ptrdiff_t>(begin),
                                                 text.begin() + static_cast<std::ptrdiff_t>(end), '\r') -
                                       text.begin());
        m_text = &text;
        m_end = end;
        std::size_t at = skipBlanks(begin);
        while (at < end) {
            const std::size_t column = at - begin;
            if (text[at] == '#') break;
            switch (m_phase) {
            case Phase::InDocument:
                if (column < m_indent) return StorageTextStatus::IndentedBelowDocument;
                if (marker(at, "---") || marker(at, "...")) {
                    m_phase = Phase::AfterDocument;
                    continue;
                }
                return StorageTextStatus::Ok;
            case Phase::AfterDocument:
                if (marker(at, "...")) {
                    at = skipBlanks(at + 3);
                    continue;
                }
                if (marker(at, "---")) {
                    m_phase = Phase::BeforeDocument;
                    at = skipBlanks(at + 3);
                    continue;
                }
                if (text[at] == '%') return StorageTextStatus::Ok;
                // Anything but a "-" makes the reader fail with its own error.
                if (text[at] == '-') return StorageTextStatus::DashAfterDocument;
                m_done = true;
                return StorageTextStatus::Ok;
            default:  // BeforeDocument
                if (text[at] == '%') return StorageTextStatus::Ok;
                if (marker(at, "---")) {
                    at = skipBlanks(at + 3);
                    continue;
                }
                if (marker(at, "...")) {
                    m_phase = Phase::AfterDocument;
                    at = skipBlanks(at + 3);
                    continue;
                }
                m_indent = column;
                m_phase = Phase::InDocument;
                return StorageTextStatus::Ok;
            }
        }
        return StorageTextStatus::Ok;
    }

    // Past a document's end the reader stopped with an error: nothing after
    // it matters.
    bool done() const { return m_done; }

private:
    enum class Phase { BeforeDocument, InDocument, AfterDocument };

    std::size_t skipBlanks(std::size_t at) const
    {
        while (at < m_end && (*m_text)[at] == ' ') ++at;
        return at;
    }

    bool marker(std::size_t at, const char* which) const
    {
        return at + 3 <= m_end && startsWith(*m_text, at, which);
    }

    Phase m_phase = Phase::BeforeDocument;
    std::size_t m_indent = 0;
    bool m_done = false;
    const std::string* m_text = nullptr;
    std::size_t m_end = 0;
};

} // namespace

StorageTextStatus checkYamlDocuments(const std::string& text)
{
    // The reader takes its lines up to a zero byte and no further.
    const std::size_t size = std::min(text.size(), text.find('\0'));
    YamlDocuments documents;
    std::size_t begin = 0;
    while (begin < size && !documents.done()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos || end > size) end = size;
        const StorageTextStatus status = documents.line(text, begin, end);
        if (status != StorageTextStatus::Ok) return status;
        begin = end + 1;
    }
    return StorageTextStatus::Ok;
}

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
        return StorageTextStatus::Ok;
    }
    const StorageTextStatus documents = checkYamlDocuments(text);
    if (documents == StorageTextStatus::IndentedBelowDocument)
        message = "a line less indented than its document's first line";
    else if (documents == StorageTextStatus::DashAfterDocument)
        message = "a \"-\" after the end of a document";
    return documents;
}

} // namespace halvern_sdk::platform

/*
 * Loads parameter files into a PIPELINE_PARAMS record. Each file is read as XML, or failing that
 * deciphered from its ".bin" form, and its top-level sections are then walked by
 * ParseConfigSections. That function hands shared_modules and pipeline sections to the parsers
 * below and follows "param_file" includes back through loadInto. Every typed leaf element ends in
 * ParseTypedValue, which maps the type name to a C++ type and stores one value, or a vector when
 * the text holds commas. The recursion shares two globals, configFolder and the stack of files
 * being loaded, and guard objects restore both as each include returns.
 */
#include "data_abstraction/ConfigLoader.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <locale>
#include <sstream>
#include <system_error>
#include <utility>

#include "data_abstraction/Encryption.h"
#include "platform/storage/GuardedStorageText.h"
#include "zarun/scales/utils/Environment.h"

namespace halvern_sdk::data_abstraction {

// Rewritten by each loadInto and put back by FolderRestore after each include, so during parsing
// it names the folder of the innermost file.
std::string configFolder;

namespace {

namespace fs = std::filesystem;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// Every failure in this file returns this one code, so the warning text is the only finer reason a
// caller gets.
constexpr RESULT kNotLoadable = RESULT_CONFIG_NOT_LOADABLE;

// The files whose load is under way, outermost first: an include that
// returns to one of them would recurse without end.
std::vector<std::string> g_filesBeingLoaded;

// Loader messages are warnings: the load's -3 result is what the caller
// reports as an error.
void loaderMessage(const std::string& message)
{
    ZARUN_REPORT_WARNING(message);
}

// Type names are matched case-insensitively by upper-casing them; the cast through unsigned char
// keeps std::toupper defined for bytes above 127.
std::string upperCased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Used for booleans, so "TRUE" and "True" read as true as well.
std::string lowerCased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// --- reading one value ------------------------------------------------------

// Formatted input of T from the first 32 characters: leading white space is
// skipped, the longest valid prefix taken, `fallback` when nothing fits.
template <typename T>
T readFormatted(const std::string& text, T fallback)
{
    std::istringstream in(text.substr(0, 32));
    // The classic locale keeps the decimal point '.' whatever the global locale is.
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    // Overflow and a text with no valid prefix both set failbit: "abc" read as int gives the
    // fallback, while "12abc" gives 12.
    if (in.fail()) return fallback;
    return value;
}

template <typename T>
struct Reader {
    // Numbers fall back to zero and text that does not start with a number stores 0.
    static T read(const std::string& text) { return readFormatted<T>(text, T{}); }
};

template <>
struct Reader<char> {
    // Formatted char input skips white space and takes the first other character; an empty or
    // all-blank text gives a space.
    static char read(const std::string& text) { return readFormatted<char>(text, ' '); }
};

template <>
struct Reader<bool> {
    // No trimming is done, so "1", "yes" or " true" with a leading space all read as false.
    static bool read(const std::string& text) { return lowerCased(text) == "true"; }
};

template <>
struct Reader<std::string> {
    // Takes the text between the first and last double quote, e.g. `say "hi" now` gives `hi`. A
    // single quote mark keeps everything after it, so `"abc` gives `abc`. With no quote the text
    // is kept whole, white space included.
    static std::string read(const std::string& text)
    {
        const size_t first = text.find('"');
        if (first == std::string::npos) return text;
        const size_t last = text.rfind('"');
        if (last == first) return text.substr(first + 1);
        return text.substr(first + 1, last - first - 1);
    }
};

// Carries a type as a value so the generic lambdas passed to withStoredType can recover it with
// decltype.
template <typename T>
struct TypeTag {
    using type = T;
};

// Calls fn(TypeTag<T>{}) with the stored type of an upper-cased type name;
// false for an unknown name.
template <typename Fn>
bool withStoredType(const std::string& type, Fn&& fn)
{
    // The comma operator runs fn and then yields true; fn's own result is discarded, so fn may
    // return void.
    if (type == "BYTE") return fn(TypeTag<unsigned char>{}), true;
    if (type == "CHAR") return fn(TypeTag<char>{}), true;
    if (type == "UCHAR") return fn(TypeTag<unsigned char>{}), true;
    if (type == "BOOL") return fn(TypeTag<bool>{}), true;
    if (type == "SHORT") return fn(TypeTag<short>{}), true;
    if (type == "USHORT") return fn(TypeTag<unsigned short>{}), true;
    if (type == "INT") return fn(TypeTag<int>{}), true;
    if (type == "UINT") return fn(TypeTag<unsigned int>{}), true;
    if (type == "LONG") return fn(TypeTag<long>{}), true;
    if (type == "ULONG") return fn(TypeTag<unsigned long>{}), true;
    if (type == "FLOAT") return fn(TypeTag<float>{}), true;
    if (type == "DOUBLE") return fn(TypeTag<double>{}), true;
    if (type == "STRING") return fn(TypeTag<std::string>{}), true;
    return false;
}

// --- documents --------------------------------------------------------------

// Parameter files are kilobytes; anything near this size is not one.
constexpr uint64_t MAX_FILE_BYTES = uint64_t{16} << 20;

// Includes nest a level or two; a chain this deep is damage, whether or not
// it returns to a file already being loaded.
constexpr size_t MAX_INCLUDE_DEPTH = 32;

// The file's bytes. A missing file is no message (the enciphered form may
// exist); a special file, an oversized one or a read error is reported.
bool readWholeFile(const std::string& path, std::string& data)
{
    using platform::FileReadStatus;
    const FileReadStatus status = platform::readBoundedFile(path, MAX_FILE_BYTES, data);
    if (status == FileReadStatus::Ok) return true;
    if (status != FileReadStatus::Missing)
        loaderMessage("Parameter file " + path + " is " + platform::describe(status));
    return false;
}

// An empty text is an empty document; anything else must parse.
bool parseDocument(const std::string& data, XMLDocument& document)
{
    if (data.empty()) return true;
    return document.Parse(data.data(), data.size()) == tinyxml2::XML_SUCCESS;
}

// The enciphered form: the file name's extension replaced by ".bin". Only the
// file name counts, so a dot in a folder name never picks another file.
std::string encipheredName(const std::string& path)
{
    // For example "conf.d/params.xml" becomes "conf.d/params.bin", and "conf.d/params" with no
    // extension gains ".bin"; separators come out as '/'.
    fs::path name(path);
    name.replace_extension(".bin");
    return name.generic_string();
}

// The XML file, or when it cannot be read or parsed, its enciphered form.
bool loadDocument(const std::string& path, XMLDocument& document)
{
    std::string data;
    if (readWholeFile(path, data) && parseDocument(data, document)) return true;

    // Clears anything a failed parse left behind, so the deciphered text is parsed into an empty
    // document.
    document.Clear();
    std::string cipherText;
    if (!readWholeFile(encipheredName(path), cipherText)) return false;
    // decrypt works on streams, so the cipher bytes are wrapped in one string stream and the plain
    // text is collected in another before parsing.
    std::istringstream enciphered(cipherText);
    std::ostringstream plain;
    // A decrypt failure gives no message here; loadInto then reports the file as unreadable.
    if (Encryption::decrypt(enciphered, plain) != RESULT_OK) return false;
    return parseDocument(plain.str(), document);
}

// The identity of a file for the include-cycle check.
std::string fileIdentity(const std::string& path)
{
    // weakly_canonical resolves links and '..' in the existing part of the path, so "a/../p.xml"
    // and "p.xml" share one identity. When it reports an error, the lexical normal form is used
    // instead.
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(fs::path(path), error);
    if (error) return fs::path(path).lexically_normal().generic_string();
    return canonical.generic_string();
}

// Pushes the identity for the lifetime of one loadInto call and pops it on every return path,
// failures included, so the stack matches the active include chain.
class LoadingFile {
public:
    explicit LoadingFile(std::string identity) { g_filesBeingLoaded.push_back(std::move(identity)); }
    ~LoadingFile() { g_filesBeingLoaded.pop_back(); }
    LoadingFile(const LoadingFile&) = delete;
    LoadingFile& operator=(const LoadingFile&) = delete;
};

// loadInto overwrites configFolder with the included file's folder. Without this guard, later
// includes in the outer file would resolve against the inner file's folder.
class FolderRestore {
public:
    FolderRestore() : m_saved(configFolder) {}
    ~FolderRestore() { configFolder = std::move(m_saved); }
    FolderRestore(const FolderRestore&) = delete;
    FolderRestore& operator=(const FolderRestore&) = delete;

private:
    std::string m_saved;
};

// Loads `path` into `params` directly (the top-level call protects the
// caller's record).
RESULT loadInto(const std::string& path, PIPELINE_PARAMS& params)
{
    // The cycle check runs before the depth check, so a self-include at the depth limit is
    // reported as a cycle.
    const std::string identity = fileIdentity(path);
    if (std::find(g_filesBeingLoaded.begin(), g_filesBeingLoaded.end(), identity) !=
        g_filesBeingLoaded.end()) {
        loaderMessage("Parameter file includes itself: " + path);
        return kNotLoadable;
    }
    if (g_filesBeingLoaded.size() >= MAX_INCLUDE_DEPTH) {
        loaderMessage("Parameter file includes nest deeper than " + std::to_string(MAX_INCLUDE_DEPTH) +
                      " files: " + path);
        return kNotLoadable;
    }
    // Pushed only after both checks pass, so a refused file never enters the stack.
    const LoadingFile loading(identity);

    XMLDocument document;
    if (!loadDocument(path, document)) {
        loaderMessage("Parameter file cannot be read: " + path);
        return kNotLoadable;
    }

    // Only '/' counts as a separator: "cfg/main.xml" gives "cfg/", and a bare "main.xml" gives an
    // empty folder.
    const size_t slash = path.rfind('/');
    configFolder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);

    // Sections are the children of a "zarun" root element, or else the root element itself. A file
    // whose root is <pipeline name="x"> is therefore parsed as one pipeline section.
    const XMLElement* first = nullptr;
    if (const XMLElement* root = document.FirstChildElement("zarun"))
        first = root->FirstChildElement();
    else
        first = document.FirstChildElement();
    // A document with no elements, an empty file included, succeeds and changes nothing.
    if (first == nullptr) return RESULT_OK;
    return ParseConfigSections(first, params, nullptr);
}

// An included file, resolved against the including file's folder.
RESULT include(const char* name, PIPELINE_PARAMS& params)
{
    const FolderRestore restore;
    // configFolder "cfg/" and name "sub/a.xml" give "cfg/sub/a.xml"; by the rules of path's
    // operator/, an absolute name replaces the folder.
    const std::string path = (fs::path(configFolder) / fs::path(name)).generic_string();
    const RESULT result = loadInto(path, params);
    if (result != RESULT_OK) loaderMessage("Invalid file: " + std::to_string(result));
    return result;
}

// A missing attribute yields the fallback, converted to std::string.
std::string attributeOr(const XMLElement* element, const char* name, const char* fallback)
{
    const char* value = element->Attribute(name);
    return value ? value : fallback;
}

// One typed value; a missing "type" is reported against `owner`.
RESULT parseTypedElement(const XMLElement* element, ParameterSet& target, const std::string& owner)
{
    const char* type = element->Attribute("type");
    if (type == nullptr) {
        loaderMessage("Missing attribute in: " + owner);
        return kNotLoadable;
    }
    // An element without text reads as an empty text.
    const char* text = element->GetText();
    // The element's tag is the key, so <gain type="float">1.5</gain> stores 1.5 under "gain".
    return ParseTypedValue(element->Name(), type, text ? text : "", target);
}

// Stops at the first bad child; values stored before it stay in target.
RESULT parseTypedChildren(const XMLElement* owner, ParameterSet& target, const std::string& ownerName)
{
    for (const XMLElement* child = owner->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        if (parseTypedElement(child, target, ownerName) != RESULT_OK) return kNotLoadable;
    }
    return RESULT_OK;
}

// The children of one module element: its typed values and its "modules"
// element of sub-modules.
RESULT parseModuleValues(const XMLElement* element, PIPELINE_MODULE_PARAMS& module)
{
    for (const XMLElement* value = element->FirstChildElement(); value;
         value = value->NextSiblingElement()) {
        // Only a child named exactly "modules" holds sub-modules. Every other child is a typed
        // value keyed by its tag, and messages name the module.
        const RESULT result = std::strcmp(value->Name(), "modules") == 0
                                  ? ParseSubmodules(value, module)
                                  : parseTypedElement(value, module.params, module.name);
        if (result != RESULT_OK) return kNotLoadable;
    }
    return RESULT_OK;
}

// Each child is one shared module keyed by its tag, with its "name" attribute as the type (empty
// when absent).
RESULT parseSharedModules(const XMLElement* section, PIPELINE_PARAMS& params)
{
    for (const XMLElement* child = section->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        const std::string tag = child->Name();
        // operator[] creates the entry or reuses one with the same tag, so a repeated tag replaces
        // the earlier definition.
        PIPELINE_MODULE_PARAMS& entry = params.sharedModules[tag];
        entry.type = attributeOr(child, "name", "");
        // Values are gathered apart and then replace the entry's set whole, so keys from an
        // earlier definition of the same tag do not survive.
        ParameterSet values;
        if (parseTypedChildren(child, values, tag) != RESULT_OK) return kNotLoadable;
        entry.name = tag;
        entry.params = std::move(values);
    }
    return RESULT_OK;
}

// A nested pipeline is either inline (it has a name) or an included file; it is parsed into a
// fresh record and stored as one module of the outer pipeline.
RESULT parseSubPipeline(const XMLElement* element, PIPELINE_PARAMS& params)
{
    PIPELINE_PARAMS sub;
    if (element->Attribute("name") != nullptr) {
        // With the next sibling as stop, ParseConfigSections handles only this element, and
        // because it is a named "pipeline" it goes to parsePipeline.
        if (ParseConfigSections(element, sub, element->NextSiblingElement()) != RESULT_OK)
            return kNotLoadable;
    } else if (const char* file = element->Attribute("param_file")) {
        if (include(file, sub) != RESULT_OK) return kNotLoadable;
    } else {
        // An element with neither attribute fails without a message.
        return kNotLoadable;
    }

    // Keys are numbered by counting existing ADDITIONAL_PIPELINE modules: with two present, the
    // new one becomes "additional_pipeline_3".
    const auto count = std::count_if(params.modules.begin(), params.modules.end(), [](const auto& entry) {
        return entry.second.type == "ADDITIONAL_PIPELINE";
    });
    const std::string key = "additional_pipeline_" + std::to_string(count + 1);
    PIPELINE_MODULE_PARAMS module;
    module.name = key;
    module.type = "ADDITIONAL_PIPELINE";
    module.params.set("pipeline_params", sub);
    params.modules[key] = std::move(module);
    return RESULT_OK;
}

// A missing "name" attribute gives an empty type rather than an error. A repeated tag overwrites
// the earlier module.
RESULT parseModules(const XMLElement* section, PIPELINE_PARAMS& params)
{
    for (const XMLElement* child = section->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        PIPELINE_MODULE_PARAMS module;
        module.name = child->Name();
        module.type = attributeOr(child, "name", "");
        if (parseModuleValues(child, module) != RESULT_OK) return kNotLoadable;
        params.modules[module.name] = std::move(module);
    }
    return RESULT_OK;
}

RESULT parsePipeline(const XMLElement* section, PIPELINE_PARAMS& params)
{
    // The only caller checks that "name" exists first, so the attribute is never null here.
    params.name = section->Attribute("name");
    // Only modules is emptied, so a later pipeline section replaces earlier modules while params
    // and cameraParams accumulate.
    params.modules.clear();
    for (const XMLElement* child = section->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        const std::string tag = child->Name();
        RESULT result = RESULT_OK;
        // Unknown child tags are skipped with success.
        if (tag == "pipeline")
            result = parseSubPipeline(child, params);
        else if (tag == "modules")
            result = parseModules(child, params);
        else if (tag == "parameters")
            result = parseTypedChildren(child, params.params, "parameters");
        else if (tag == "camera")
            result = parseTypedChildren(child, params.cameraParams, "camera");
        if (result != RESULT_OK) return kNotLoadable;
    }
    return RESULT_OK;
}

// Each part goes through the same Reader as a single value, untrimmed, so " 1" as int gives 1 and
// an empty part gives the fallback.
template <typename T>
void storeVector(const std::string& key, const std::vector<std::string>& parts, ParameterSet& target)
{
    std::vector<T> values;
    values.reserve(parts.size());
    for (const std::string& part : parts) values.push_back(Reader<T>::read(part));
    target.set(key, values);
}

} // namespace

RESULT LoadConfigFile(const std::string& path, PIPELINE_PARAMS& params)
{
    // Filled aside and handed over whole: a failed load leaves the caller's
    // record as it was.
    PIPELINE_PARAMS loaded = params;
    const RESULT result = loadInto(path, loaded);
    if (result == RESULT_OK) params = std::move(loaded);
    return result;
}

RESULT ParseConfigSections(const XMLElement* first, PIPELINE_PARAMS& params, const XMLElement* stop)
{
    // Tags other than shared_modules and pipeline are skipped.
    for (const XMLElement* section = first; section && section != stop;
         section = section->NextSiblingElement()) {
        const std::string tag = section->Name();
        if (tag == "shared_modules") {
            // A param_file attribute takes precedence: the section's own children are then not
            // read.
            if (const char* file = section->Attribute("param_file")) {
                if (include(file, params) != RESULT_OK) return kNotLoadable;
            } else if (parseSharedModules(section, params) != RESULT_OK) {
                return kNotLoadable;
            }
        } else if (tag == "pipeline") {
            if (const char* file = section->Attribute("param_file")) {
                if (include(file, params) != RESULT_OK) return kNotLoadable;
            } else if (section->Attribute("name") == nullptr) {
                return kNotLoadable;
            } else if (parsePipeline(section, params) != RESULT_OK) {
                return kNotLoadable;
            }
        }
    }
    return RESULT_OK;
}

RESULT ParseSubmodules(const XMLElement* modules, PIPELINE_MODULE_PARAMS& parent)
{
    if (modules == nullptr || std::strcmp(modules->Name(), "modules") != 0) return RESULT_OK;
    // Children are numbered from 1 in document order, so the third child is stored under
    // submoduleKey(3).
    int number = 1;
    for (const XMLElement* child = modules->FirstChildElement(); child;
         child = child->NextSiblingElement(), ++number) {
        PIPELINE_MODULE_PARAMS sub;
        sub.name = child->Name();
        // Unlike a top-level module, a sub-module without a name attribute is an error.
        const char* type = child->Attribute("name");
        if (type == nullptr) {
            loaderMessage("Missing attribute in: " + sub.name);
            return kNotLoadable;
        }
        sub.type = type;
        if (parseModuleValues(child, sub) != RESULT_OK) return kNotLoadable;
        // Sub-modules can nest, since parseModuleValues calls back into ParseSubmodules for a
        // "modules" child.
        parent.params.set(utils::submoduleKey(number), sub);
    }
    return RESULT_OK;
}

RESULT ParseTypedValue(const std::string& key, const std::string& type, const std::string& text,
                       ParameterSet& target)
{
    // Any comma makes a vector, even for STRING, so "a,b" becomes two strings; the type name is
    // then checked in ParseTypedVector.
    if (text.find(',') != std::string::npos) return ParseTypedVector(key, type, splitText(text), target);
    const std::string name = upperCased(type);
    // The generic lambda is instantiated once per stored type, and T selects the matching Reader
    // specialization.
    const bool known = withStoredType(name, [&](auto tag) {
        using T = typename decltype(tag)::type;
        target.set(key, Reader<T>::read(text));
    });
    if (!known) {
        loaderMessage("Wrong data type: " + name);
        return kNotLoadable;
    }
    return RESULT_OK;
}

RESULT ParseTypedVector(const std::string& key, const std::string& type,
                        const std::vector<std::string>& parts, ParameterSet& target)
{
    const std::string name = upperCased(type);
    const bool known = withStoredType(name, [&](auto tag) {
        using T = typename decltype(tag)::type;
        storeVector<T>(key, parts, target);
    });
    if (!known) {
        loaderMessage("Wrong data type: " + name);
        return kNotLoadable;
    }
    return RESULT_OK;
}

// Examples: "a,,b" gives "a", "", "b"; "a,b," gives "a", "b"; "," gives one empty part; "" gives
// one empty part.
std::vector<std::string> splitText(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            // A comma at the very end adds no further part.
            if (start < text.size() || parts.empty()) parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

} // namespace halvern_sdk::data_abstraction

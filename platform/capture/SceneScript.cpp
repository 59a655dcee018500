#include "platform/capture/SceneScript.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <opencv2/core/persistence.hpp>

#include "platform/capture/StorageFileReader.h"

namespace halvern_sdk::platform {

double SceneScript::pathDuration() const { return path.empty() ? 0.0 : path.back().time; }

double SceneScript::duration() const
{
    double d = pathDuration();
    if (!lightLevels.empty())
        d = std::max(d, lightLevels.back().time);
    for (const SceneInterval& i : handFree)
        d = std::max(d, i.to);
    for (const SceneLabel& l : labels)
        d = std::max(d, l.to);
    return d;
}

double SceneScript::sceneTime(double time) const
{
    const double period = duration();
    if (loop && period > 0.0 && time > period)
        return std::fmod(time, period);
    return time;
}

bool SceneScript::handAt(double time, HandKeyframe& out) const
{
    if (path.empty())
        return false;
    time = sceneTime(time);
    for (const SceneInterval& i : handFree) {
        if (i.contains(time))
            return false;
    }
    if (time <= path.front().time) {
        out = path.front();
        out.time = time;
        return true;
    }
    if (time >= path.back().time) {
        out = path.back();
        out.time = time;
        return true;
    }
    auto next = std::upper_bound(path.begin(), path.end(), time,
                                 [](double t, const HandKeyframe& k) { return t < k.time; });
    const HandKeyframe& b = *next;
    const HandKeyframe& a = *(next - 1);
    const double span = b.time - a.time;
    const double w = span > 0.0 ? (time - a.time) / span : 1.0;
    out.time = time;
    out.tip = a.tip * (1.0 - w) + b.tip * w;
    out.direction = a.direction * (1.0 - w) + b.direction * w;
    if (cv::norm(out.direction) < 1e-9)
        out.direction = b.direction;
    out.pointing = a.pointing * (1.0 - w) + b.pointing * w;
    return true;
}

double SceneScript::lightLevelAt(double time) const
{
    if (lightLevels.empty())
        return 1.0;
    time = sceneTime(time);
    if (time <= lightLevels.front().time)
        return lightLevels.front().level;
    if (time >= lightLevels.back().time)
        return lightLevels.back().level;
    auto next = std::upper_bound(lightLevels.begin(), lightLevels.end(), time,
                                 [](double t, const LightKeyframe& k) { return t < k.time; });
    const LightKeyframe& b = *next;
    const LightKeyframe& a = *(next - 1);
    const double span = b.time - a.time;
    const double w = span > 0.0 ? (time - a.time) / span : 1.0;
    return a.level * (1.0 - w) + b.level * w;
}

std::vector<std::string> SceneScript::labelsAt(double time) const
{
    time = sceneTime(time);
    std::vector<std::string> names;
    for (const SceneLabel& l : labels) {
        if (l.contains(time))
            names.push_back(l.name);
    }
    return names;
}

SceneScript defaultScene()
{
    SceneScript s;
    // The pointing finger as a camera above the screen sees it: aimed at the
    // screen below, it shows its length, about 60 degrees off the line of
    // sight (a finger aimed at the lens itself shows only its tip).
    const cv::Vec3d pointingFinger{0.0, -1.0, -0.6};
    // Open hand waving left and right at 500 mm, ...
    double t = 0.0;
    for (int i = 0; i < 4; ++i) {
        const double x = (i % 2 == 0) ? -60.0 : 60.0;
        s.path.push_back({t, {x, -20.0, 500.0}, {x * 0.004, -1.0, -0.35}, 0.0});
        t += 0.6;
    }
    // ... then pointing: closing the hand, approaching, drawing a square,
    // backing away to 650 mm and returning.
    s.path.push_back({t, {0.0, 0.0, 480.0}, pointingFinger, 1.0});
    t += 0.8;
    s.path.push_back({t, {0.0, 0.0, 380.0}, pointingFinger, 1.0});
    t += 0.8;
    s.path.push_back({t, {-50.0, -40.0, 380.0}, pointingFinger, 1.0});
    t += 0.8;
    s.path.push_back({t, {50.0, -40.0, 380.0}, pointingFinger, 1.0});
    t += 0.8;
    s.path.push_back({t, {50.0, 40.0, 380.0}, pointingFinger, 1.0});
    t += 0.8;
    s.path.push_back({t, {-50.0, 40.0, 380.0}, pointingFinger, 1.0});
    t += 1.2;
    s.path.push_back({t, {0.0, 0.0, 620.0}, pointingFinger, 1.0});
    t += 1.0;
    s.path.push_back({t, {-60.0, -20.0, 500.0}, {-0.24, -1.0, -0.35}, 0.0});
    return s;
}

namespace {

bool readVec3(const cv::FileNode& node, cv::Vec3d& out, std::string& error, const std::string& name,
              double limit = SCENE_COORDINATE_LIMIT)
{
    if (node.empty())
        return true;
    if (!node.isSeq() || node.size() != 3) {
        error = "scene: '" + name + "' must be a list of 3 numbers";
        return false;
    }
    cv::Vec3d v;
    for (int i = 0; i < 3; ++i) {
        if (!node[i].isReal() && !node[i].isInt()) {
            error = "scene: '" + name + "' must be a list of 3 numbers";
            return false;
        }
        v[i] = static_cast<double>(node[i]);
        if (!std::isfinite(v[i])) {
            error = "scene: '" + name + "' holds a number that is not finite";
            return false;
        }
        if (std::abs(v[i]) > limit) {
            error = "scene: '" + name + "' out of range";
            return false;
        }
    }
    out = v;
    return true;
}

// An empty list, also as the XML writer leaves it: an element with no
// content, which reads back as a node of no type rather than a sequence.
bool isEmptyList(const cv::FileNode& node)
{
    if (node.empty())
        return false;  // the key is absent
    return node.isNone() || (node.isSeq() && node.size() == 0) ||
           (node.isString() && static_cast<std::string>(node).empty());
}

bool readNumber(const cv::FileNode& node, double& out, std::string& error, const std::string& name,
                double low, double high)
{
    if (node.empty())
        return true;
    if (!node.isReal() && !node.isInt()) {
        error = "scene: '" + name + "' must be a number";
        return false;
    }
    const double v = static_cast<double>(node);
    if (!std::isfinite(v)) {
        error = "scene: '" + name + "' is not a finite number";
        return false;
    }
    if (v < low || v > high) {
        error = "scene: '" + name + "' out of range";
        return false;
    }
    out = v;
    return true;
}

bool readInt(const cv::FileNode& node, long long& out, std::string& error, const std::string& name,
             long long low, long long high)
{
    double v = static_cast<double>(out);
    if (!readNumber(node, v, error, name, static_cast<double>(low), static_cast<double>(high)))
        return false;
    if (!node.empty() && v != std::floor(v)) {
        error = "scene: '" + name + "' must be a whole number";
        return false;
    }
    out = static_cast<long long>(v);
    return true;
}

bool readString(const cv::FileNode& node, std::string& out, std::string& error, const std::string& name)
{
    if (node.empty())
        return true;
    if (!node.isString()) {
        error = "scene: '" + name + "' must be a string";
        return false;
    }
    out = static_cast<std::string>(node);
    return true;
}

bool readColour(const cv::FileNode& node, cv::Vec3d& out, std::string& error, const std::string& name)
{
    cv::Vec3d v = out;
    if (!readVec3(node, v, error, name))
        return false;
    for (int i = 0; i < 3; ++i) {
        if (v[i] < 0.0 || v[i] > 255.0) {
            error = "scene: '" + name + "' components must lie in 0..255";
            return false;
        }
    }
    out = v;
    return true;
}

// The names of the fault kinds in a scene file.
constexpr std::pair<FaultKind, const char*> FAULT_NAMES[] = {
    {FaultKind::Drop, "drop"},         {FaultKind::Delay, "delay"},
    {FaultKind::Corrupt, "corrupt"},   {FaultKind::Truncate, "truncate"},
    {FaultKind::CounterJump, "counter_jump"},
};

bool parseFault(const cv::FileNode& node, SensorFault& f, std::string& error)
{
    std::string kind;
    if (!readString(node["kind"], kind, error, "faults.kind"))
        return false;
    const auto named = std::find_if(std::begin(FAULT_NAMES), std::end(FAULT_NAMES),
                                    [&](const auto& entry) { return kind == entry.second; });
    if (named == std::end(FAULT_NAMES)) {
        error = "scene: unknown fault kind '" + kind + "'";
        return false;
    }
    f.kind = named->first;
    long long sensor = 0, frame = -1, ms = 0, amount = 0;
    double keep = 0.5;
    if (!readInt(node["sensor"], sensor, error, "faults.sensor", -1, 1) ||
        !readInt(node["frame"], frame, error, "faults.frame", 0, (1LL << 40)) ||
        !readInt(node["ms"], ms, error, "faults.ms", 0, 10000) ||
        !readInt(node["amount"], amount, error, "faults.amount", -65535, 65535) ||
        !readNumber(node["keep"], keep, error, "faults.keep", 0.0, 1.0))
        return false;
    if (frame < 0) {
        error = "scene: every fault needs a 'frame'";
        return false;
    }
    f.sensor = static_cast<int>(sensor);
    f.frame = frame;
    f.delayMs = static_cast<int>(ms);
    f.amount = static_cast<int>(amount);
    f.keep = keep;
    return true;
}

bool parseLight(const cv::FileNode& node, SceneScript& s, std::string& error)
{
    if (isEmptyList(node)) {
        s.lightLevels.clear();
        return true;
    }
    if (node.empty())
        return true;
    if (!node.isSeq()) {
        error = "scene: 'light_level' must be a list of keyframes";
        return false;
    }
    std::vector<LightKeyframe> levels;
    for (const cv::FileNode& k : node) {
        const std::string at = "light_level[" + std::to_string(levels.size()) + "].";
        if (!k.isMap() || k["t"].empty() || k["level"].empty()) {
            error = "scene: '" + at.substr(0, at.size() - 1) + "' must be a map with 't' and 'level'";
            return false;
        }
        LightKeyframe key;
        if (!readNumber(k["t"], key.time, error, at + "t", 0.0, SCENE_TIME_LIMIT) ||
            !readNumber(k["level"], key.level, error, at + "level", 0.0, SCENE_LIGHT_LIMIT))
            return false;
        if (!levels.empty() && key.time < levels.back().time) {
            error = "scene: light keyframes must be in time order (" + at + "t)";
            return false;
        }
        levels.push_back(key);
    }
    s.lightLevels = std::move(levels);
    return true;
}

bool readSpan(const cv::FileNode& k, const std::string& at, double& from, double& to, std::string& error)
{
    if (k["from"].empty() || k["to"].empty()) {
        error = "scene: '" + at + "' needs 'from' and 'to'";
        return false;
    }
    if (!readNumber(k["from"], from, error, at + ".from", 0.0, SCENE_TIME_LIMIT) ||
        !readNumber(k["to"], to, error, at + ".to", 0.0, SCENE_TIME_LIMIT))
        return false;
    if (to < from) {
        error = "scene: '" + at + "' ends before it starts";
        return false;
    }
    return true;
}

bool parseHandFree(const cv::FileNode& node, SceneScript& s, std::string& error)
{
    if (isEmptyList(node)) {
        s.handFree.clear();
        return true;
    }
    if (node.empty())
        return true;
    if (!node.isSeq()) {
        error = "scene: 'hand_free' must be a list of intervals";
        return false;
    }
    std::vector<SceneInterval> spans;
    for (const cv::FileNode& k : node) {
        const std::string at = "hand_free[" + std::to_string(spans.size()) + "]";
        if (!k.isMap()) {
            error = "scene: '" + at + "' must be a map with 'from' and 'to'";
            return false;
        }
        SceneInterval i;
        if (!readSpan(k, at, i.from, i.to, error))
            return false;
        spans.push_back(i);
    }
    s.handFree = std::move(spans);
    return true;
}

bool parseLabels(const cv::FileNode& node, SceneScript& s, std::string& error)
{
    if (isEmptyList(node)) {
        s.labels.clear();
        return true;
    }
    if (node.empty())
        return true;
    if (!node.isSeq()) {
        error = "scene: 'labels' must be a list";
        return false;
    }
    std::vector<SceneLabel> labels;
    for (const cv::FileNode& k : node) {
        const std::string at = "labels[" + std::to_string(labels.size()) + "]";
        if (!k.isMap()) {
            error = "scene: '" + at + "' must be a map with 'name', 'from' and 'to'";
            return false;
        }
        SceneLabel l;
        if (!readString(k["name"], l.name, error, at + ".name"))
            return false;
        if (l.name.empty()) {
            error = "scene: '" + at + ".name' must be given";
            return false;
        }
        // Names end up in the ground truth's CSV file, joined by '|'.
        const bool plain = l.name.size() <= 64 && std::all_of(l.name.begin(), l.name.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
                           });
        if (!plain) {
            error = "scene: '" + at + ".name' must be up to 64 letters, digits, '_', '-' or '.'";
            return false;
        }
        if (!readSpan(k, at, l.from, l.to, error))
            return false;
        labels.push_back(std::move(l));
    }
    s.labels = std::move(labels);
    return true;
}

bool parseScene(const cv::FileStorage& fs, SceneScript& s, std::string& error)
{
    const cv::FileNode root = fs.root();
    const cv::FileNode bg = root["background"];
    if (!bg.empty()) {
        if (!readColour(bg["colour"], s.backgroundColour, error, "background.colour") ||
            !readNumber(bg["gradient"], s.backgroundGradient, error, "background.gradient", 0.0, 1.0) ||
            !readNumber(bg["noise"], s.noise, error, "background.noise", 0.0, 64.0))
            return false;
    }
    const cv::FileNode hand = root["hand"];
    if (!hand.empty()) {
        if (!readColour(hand["skin"], s.skin, error, "hand.skin") ||
            !readNumber(hand["finger_length"], s.fingerLength, error, "hand.finger_length", 10.0, 200.0) ||
            !readNumber(hand["finger_radius"], s.fingerRadius, error, "hand.finger_radius", 2.0, 30.0) ||
            !readNumber(hand["palm_width"], s.palmWidth, error, "hand.palm_width", 20.0, 200.0) ||
            !readNumber(hand["palm_length"], s.palmLength, error, "hand.palm_length", 20.0, 200.0) ||
            !readNumber(hand["palm_thickness"], s.palmThickness, error, "hand.palm_thickness", 5.0, 100.0))
            return false;
    }
    if (!readVec3(root["light"], s.light, error, "light", 1e6))
        return false;
    if (cv::norm(s.light) < 1e-9) {
        error = "scene: 'light' must not be zero";
        return false;
    }
    const cv::FileNode path = root["path"];
    if (isEmptyList(path)) {
        s.path.clear();
    } else if (!path.empty()) {
        if (!path.isSeq()) {
            error = "scene: 'path' must be a list of keyframes";
            return false;
        }
        s.path.clear();
        for (const cv::FileNode& k : path) {
            const std::string at = "path[" + std::to_string(s.path.size()) + "].";
            if (!k.isMap()) {
                error = "scene: '" + at.substr(0, at.size() - 1) + "' must be a keyframe map";
                return false;
            }
            HandKeyframe key;
            if (!readNumber(k["t"], key.time, error, at + "t", 0.0, SCENE_TIME_LIMIT) ||
                !readVec3(k["tip"], key.tip, error, at + "tip") ||
                !readVec3(k["direction"], key.direction, error, at + "direction") ||
                !readNumber(k["pointing"], key.pointing, error, at + "pointing", 0.0, 1.0))
                return false;
            if (cv::norm(key.direction) < 1e-9) {
                error = "scene: '" + at + "direction' must not be zero";
                return false;
            }
            if (!s.path.empty() && key.time < s.path.back().time) {
                error = "scene: path keyframes must be in time order (" + at + "t)";
                return false;
            }
            s.path.push_back(key);
        }
    }
    long long loop = s.loop ? 1 : 0;
    if (!readInt(root["loop"], loop, error, "loop", 0, 1))
        return false;
    s.loop = loop != 0;
    const cv::FileNode faults = root["faults"];
    if (isEmptyList(faults)) {
        s.faults.clear();
    } else if (!faults.empty()) {
        if (!faults.isSeq()) {
            error = "scene: 'faults' must be a list";
            return false;
        }
        s.faults.clear();
        for (const cv::FileNode& f : faults) {
            SensorFault fault;
            if (!parseFault(f, fault, error))
                return false;
            s.faults.push_back(fault);
        }
    }
    const cv::FileNode stream = root["stream"];
    if (!stream.empty()) {
        long long counter = s.counterStart, quality = s.jpegQuality;
        std::string pacing = s.pacing == Pacing::Free ? "free" : "realtime";
        if (!readInt(stream["counter_start"], counter, error, "stream.counter_start", 0, 0xFFFF) ||
            !readInt(stream["jpeg_quality"], quality, error, "stream.jpeg_quality", 1, 100) ||
            !readString(stream["pacing"], pacing, error, "stream.pacing"))
            return false;
        if (pacing != "realtime" && pacing != "free") {
            error = "scene: 'stream.pacing' must be \"realtime\" or \"free\"";
            return false;
        }
        s.counterStart = static_cast<std::uint16_t>(counter);
        s.jpegQuality = static_cast<int>(quality);
        s.pacing = pacing == "free" ? Pacing::Free : Pacing::Realtime;
    }
    if (!readString(root["ground_truth_file"], s.groundTruthFile, error, "ground_truth_file"))
        return false;
    return parseLight(root["light_level"], s, error) && parseHandFree(root["hand_free"], s, error) &&
           parseLabels(root["labels"], s, error);
}

const char* faultName(FaultKind k)
{
    for (const auto& [kind, name] : FAULT_NAMES) {
        if (kind == k)
            return name;
    }
    return "drop";
}

void writeVec3(cv::FileStorage& fs, const std::string& key, const cv::Vec3d& v)
{
    fs << key << "[:" << v[0] << v[1] << v[2] << "]";
}

} // namespace

bool loadSceneScript(const std::string& path, SceneScript& scene, std::string& error)
{
    SceneScript parsed = scene;
    try {
        cv::FileStorage fs;
        if (!openStorageFile(path, "scene file", fs, error))
            return false;
        if (!parseScene(fs, parsed, error))
            return false;
    } catch (const std::exception& e) {
        // cv::Exception from a node of an unexpected type, out of memory for
        // an absurd list, or the like.
        error = "scene file cannot be parsed: " + path + ": " + e.what();
        return false;
    }
    scene = std::move(parsed);
    return true;
}

bool saveSceneScript(const std::string& path, const SceneScript& s, std::string& error)
{
    try {
        cv::FileStorage fs(path, cv::FileStorage::WRITE);
        if (!fs.isOpened()) {
            error = "scene file cannot be written: " + path;
            return false;
        }
        fs << "background" << "{";
        writeVec3(fs, "colour", s.backgroundColour);
        fs << "gradient" << s.backgroundGradient << "noise" << s.noise << "}";
        fs << "hand" << "{";
        writeVec3(fs, "skin", s.skin);
        fs << "finger_length" << s.fingerLength << "finger_radius" << s.fingerRadius << "palm_width"
           << s.palmWidth << "palm_length" << s.palmLength << "palm_thickness" << s.palmThickness << "}";
        writeVec3(fs, "light", s.light);
        fs << "path" << "[";
        for (const HandKeyframe& k : s.path) {
            fs << "{:" << "t" << k.time;
            writeVec3(fs, "tip", k.tip);
            writeVec3(fs, "direction", k.direction);
            fs << "pointing" << k.pointing << "}";
        }
        fs << "]";
        fs << "loop" << (s.loop ? 1 : 0);
        fs << "faults" << "[";
        for (const SensorFault& f : s.faults) {
            fs << "{:" << "kind" << faultName(f.kind) << "sensor" << f.sensor << "frame"
               << static_cast<int>(std::min<std::int64_t>(f.frame, INT32_MAX));
            if (f.kind == FaultKind::Delay)
                fs << "ms" << f.delayMs;
            if (f.kind == FaultKind::Truncate)
                fs << "keep" << f.keep;
            if (f.kind == FaultKind::CounterJump)
                fs << "amount" << f.amount;
            fs << "}";
        }
        fs << "]";
        fs << "stream" << "{" << "counter_start" << static_cast<int>(s.counterStart) << "pacing"
           << (s.pacing == Pacing::Free ? "free" : "realtime") << "jpeg_quality" << s.jpegQuality << "}";
        fs << "ground_truth_file" << s.groundTruthFile;
        if (!s.lightLevels.empty()) {
            fs << "light_level" << "[";
            for (const LightKeyframe& k : s.lightLevels)
                fs << "{:" << "t" << k.time << "level" << k.level << "}";
            fs << "]";
        }
        if (!s.handFree.empty()) {
            fs << "hand_free" << "[";
            for (const SceneInterval& i : s.handFree)
                fs << "{:" << "from" << i.from << "to" << i.to << "}";
            fs << "]";
        }
        if (!s.labels.empty()) {
            fs << "labels" << "[";
            for (const SceneLabel& l : s.labels)
                fs << "{:" << "name" << l.name << "from" << l.from << "to" << l.to << "}";
            fs << "]";
        }
        fs.release();
    } catch (const std::exception& e) {
        error = "scene file cannot be written: " + path + ": " + e.what();
        return false;
    }
    return true;
}

} // namespace halvern_sdk::platform

#include "platform/capture/SceneScript.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <opencv2/core/persistence.hpp>

#include "data_abstraction/EncryptedFileStorage.h"

namespace halvern_sdk::platform {

double SceneScript::pathDuration() const { return path.empty() ? 0.0 : path.back().time; }

bool SceneScript::handAt(double time, HandKeyframe& out) const
{
    if (path.empty())
        return false;
    const double duration = pathDuration();
    if (loop && duration > 0.0 && time > duration)
        time = std::fmod(time, duration);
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

SceneScript defaultScene()
{
    SceneScript s;
    const cv::Vec3d toCamera{0.0, -0.25, -1.0};
    // Open hand waving left and right at 500 mm, ...
    double t = 0.0;
    for (int i = 0; i < 4; ++i) {
        const double x = (i % 2 == 0) ? -60.0 : 60.0;
        s.path.push_back({t, {x, -20.0, 500.0}, {x * 0.004, -1.0, -0.35}, 0.0});
        t += 0.6;
    }
    // ... then pointing: closing the hand, approaching, drawing a square,
    // backing away to 650 mm and returning.
    s.path.push_back({t, {0.0, 0.0, 480.0}, toCamera, 1.0});
    t += 0.8;
    s.path.push_back({t, {0.0, 0.0, 380.0}, toCamera, 1.0});
    t += 0.8;
    s.path.push_back({t, {-50.0, -40.0, 380.0}, toCamera, 1.0});
    t += 0.8;
    s.path.push_back({t, {50.0, -40.0, 380.0}, toCamera, 1.0});
    t += 0.8;
    s.path.push_back({t, {50.0, 40.0, 380.0}, toCamera, 1.0});
    t += 0.8;
    s.path.push_back({t, {-50.0, 40.0, 380.0}, toCamera, 1.0});
    t += 1.2;
    s.path.push_back({t, {0.0, 0.0, 620.0}, toCamera, 1.0});
    t += 1.0;
    s.path.push_back({t, {-60.0, -20.0, 500.0}, {-0.24, -1.0, -0.35}, 0.0});
    return s;
}

namespace {

bool readVec3(const cv::FileNode& node, cv::Vec3d& out, std::string& error, const std::string& name)
{
    if (node.empty())
        return true;
    if (!node.isSeq() || node.size() != 3) {
        error = "scene: '" + name + "' must be a list of 3 numbers";
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (!node[i].isReal() && !node[i].isInt()) {
            error = "scene: '" + name + "' must be a list of 3 numbers";
            return false;
        }
        out[i] = static_cast<double>(node[i]);
    }
    return true;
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
    if (!std::isfinite(v) || v < low || v > high) {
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
    if (!readVec3(root["light"], s.light, error, "light"))
        return false;
    if (cv::norm(s.light) < 1e-9) {
        error = "scene: 'light' must not be zero";
        return false;
    }
    const cv::FileNode path = root["path"];
    if (!path.empty()) {
        if (!path.isSeq()) {
            error = "scene: 'path' must be a list of keyframes";
            return false;
        }
        s.path.clear();
        for (const cv::FileNode& k : path) {
            HandKeyframe key;
            if (!readNumber(k["t"], key.time, error, "path.t", 0.0, 1e6) ||
                !readVec3(k["tip"], key.tip, error, "path.tip") ||
                !readVec3(k["direction"], key.direction, error, "path.direction") ||
                !readNumber(k["pointing"], key.pointing, error, "path.pointing", 0.0, 1.0))
                return false;
            if (cv::norm(key.direction) < 1e-9) {
                error = "scene: 'path.direction' must not be zero";
                return false;
            }
            if (!s.path.empty() && key.time < s.path.back().time) {
                error = "scene: path keyframes must be in time order";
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
    if (!faults.empty()) {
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
    return readString(root["ground_truth_file"], s.groundTruthFile, error, "ground_truth_file");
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
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "scene file not found: " + path;
        return false;
    }
    SceneScript parsed = scene;
    try {
        data_abstraction::EncryptedFileStorage fs;
        if (!fs.openPlainFile(path)) {
            error = "scene file cannot be read: " + path;
            return false;
        }
        if (!parseScene(fs, parsed, error))
            return false;
    } catch (const cv::Exception& e) {
        error = "scene file cannot be parsed: " + path + ": " + e.what();
        return false;
    } catch (const std::exception& e) {
        // Out of memory for an absurd matrix or list, or the like.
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
        fs.release();
    } catch (const cv::Exception& e) {
        error = "scene file cannot be written: " + path + ": " + e.what();
        return false;
    }
    return true;
}

} // namespace halvern_sdk::platform

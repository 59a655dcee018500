/*
 * Answers questions about a scripted scene at a given time and reads and writes the scene file.
 * The query methods first turn a stream time into a scene time, wrapping it when the script loops.
 * They then interpolate the hand, second hand, clutter and light keyframes, or test the hand-free
 * and label intervals, at that time. loadSceneScript parses an OpenCV FileStorage file into a copy
 * of the caller's scene, section by section, through small typed readers. Any key the file leaves
 * out keeps the caller's value, and the caller's scene changes only when every section parses.
 * saveSceneScript writes the fixed sections every time and the optional lists only when they hold
 * something.
 */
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
#include <opencv2/imgcodecs.hpp>

#include "platform/capture/StorageFileReader.h"

namespace halvern_sdk::platform {

// An empty path lasts 0 s. Otherwise the path ends at its last keyframe's time, since the parser
// requires keyframes in time order.
double SceneScript::pathDuration() const { return path.empty() ? 0.0 : path.back().time; }

double SceneScript::duration() const
{
    // The largest end time over every timed element. With nothing timed it is 0, and sceneTime
    // then never wraps.
    double d = pathDuration();
    if (!lightLevels.empty())
        d = std::max(d, lightLevels.back().time);
    for (const SceneInterval& i : handFree)
        d = std::max(d, i.to);
    for (const SceneLabel& l : labels)
        d = std::max(d, l.to);
    if (!secondHand.path.empty())
        d = std::max(d, secondHand.path.back().time);
    for (const ClutterObject& c : clutter) {
        if (!c.path.empty())
            d = std::max(d, c.path.back().time);
    }
    return d;
}

bool ClutterObject::still() const
{
    // Times are ignored, only position and direction are compared with the first keyframe. An
    // empty path counts as still because the loop body never runs, so path.front() is never read.
    for (const ClutterKeyframe& k : path) {
        if (k.position != path.front().position || k.direction != path.front().direction)
            return false;
    }
    return true;
}

double SceneScript::sceneTime(double time) const
{
    const double period = duration();
    // Wraps only when looping, with a positive period and a time past it. For example, with a 10 s
    // duration, 23.5 s maps to 3.5 s, but exactly 10 s stays 10 s so the last keyframe is reached.
    // Negative times pass through unchanged.
    if (loop && period > 0.0 && time > period)
        return std::fmod(time, period);
    return time;
}

namespace {

// The hand of a path at a scene time: keyframes interpolated linearly, the
// first and last held.
bool interpolateHand(const std::vector<HandKeyframe>& path, double time, HandKeyframe& out)
{
    // No keyframes means no hand at any time.
    if (path.empty())
        return false;
    // Before the first keyframe or after the last, that end keyframe is held unchanged except for
    // its time, which becomes the query time.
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
    // Here time lies strictly between the first and last keyframe times. So upper_bound, which
    // finds the first keyframe strictly later, is neither begin nor end, and next - 1 is valid.
    // With keys at 0, 1, 1, 2 s and time 1.0, a is the second key at 1 s and b the key at 2 s.
    auto next = std::upper_bound(path.begin(), path.end(), time,
                                 [](double t, const HandKeyframe& k) { return t < k.time; });
    const HandKeyframe& b = *next;
    const HandKeyframe& a = *(next - 1);
    const double span = b.time - a.time;
    // w runs from 0 at a to 1 at b. For example, a at 2.4 s, b at 3.2 s and time 2.6 s give w =
    // 0.25.
    const double w = span > 0.0 ? (time - a.time) / span : 1.0;
    out.time = time;
    out.tip = a.tip * (1.0 - w) + b.tip * w;
    // Directions are blended without normalising. If two opposed directions cancel to near zero
    // length, b's direction is used, so the result always has a usable direction.
    out.direction = a.direction * (1.0 - w) + b.direction * w;
    if (cv::norm(out.direction) < 1e-9)
        out.direction = b.direction;
    // The parser keeps each keyframe's pointing and fist in 0..1, so their linear blend stays in
    // that range too.
    out.pointing = a.pointing * (1.0 - w) + b.pointing * w;
    out.fist = a.fist * (1.0 - w) + b.fist * w;
    return true;
}

} // namespace

bool SceneScript::handAt(double time, HandKeyframe& out) const
{
    if (path.empty())
        return false;
    // Hand-free intervals are tested against the wrapped time, so in a looping scene they recur on
    // every pass.
    time = sceneTime(time);
    for (const SceneInterval& i : handFree) {
        if (i.contains(time))
            return false;
    }
    return interpolateHand(path, time, out);
}

bool SceneScript::secondHandAt(double time, HandKeyframe& out) const
{
    // The second hand ignores the hand-free intervals. Only an empty second path makes it absent.
    return interpolateHand(secondHand.path, sceneTime(time), out);
}

bool SceneScript::clutterAt(std::size_t index, double time, ClutterKeyframe& out) const
{
    // An index past the clutter list or an object with an empty path yields false.
    if (index >= clutter.size() || clutter[index].path.empty())
        return false;
    const std::vector<ClutterKeyframe>& keys = clutter[index].path;
    time = sceneTime(time);
    // A single keyframe is held at every time. Otherwise the ends are held and interior times
    // blend position and direction as interpolateHand does.
    if (time <= keys.front().time || keys.size() == 1) {
        out = keys.front();
    } else if (time >= keys.back().time) {
        out = keys.back();
    } else {
        auto next = std::upper_bound(keys.begin(), keys.end(), time,
                                     [](double t, const ClutterKeyframe& k) { return t < k.time; });
        const ClutterKeyframe& b = *next;
        const ClutterKeyframe& a = *(next - 1);
        const double span = b.time - a.time;
        const double w = span > 0.0 ? (time - a.time) / span : 1.0;
        out.position = a.position * (1.0 - w) + b.position * w;
        out.direction = a.direction * (1.0 - w) + b.direction * w;
        if (cv::norm(out.direction) < 1e-9)
            out.direction = b.direction;
    }
    // The returned time is the wrapped scene time, not the stream time that was asked for.
    out.time = time;
    return true;
}

double SceneScript::lightLevelAt(double time) const
{
    // No light keyframes means a constant level of 1, the level at which the renderer leaves the
    // scene's light unchanged.
    if (lightLevels.empty())
        return 1.0;
    time = sceneTime(time);
    if (time <= lightLevels.front().time)
        return lightLevels.front().level;
    if (time >= lightLevels.back().time)
        return lightLevels.back().level;
    // Same bracketing as interpolateHand. For example, level 1.0 at 0 s and 0.2 at 4 s give 0.6 at
    // 2 s.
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
    // Every label whose interval contains the wrapped time, in file order. Overlapping labels all
    // appear, and a repeated name appears once per label holding it.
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
    // Twelve keyframes: four open-hand waves 0.6 s apart from 0 s, seven pointing keyframes from
    // 2.4 s to 7.6 s, and a closing open hand at 8.6 s.
    SceneScript s;
    // The pointing finger as a camera above the screen sees it: aimed at the
    // screen below, it shows its length, about 60 degrees off the line of
    // sight (a finger aimed at the lens itself shows only its tip).
    const cv::Vec3d pointingFinger{0.0, -1.0, -0.6};
    // Open hand waving left and right at 500 mm, ...
    double t = 0.0;
    for (int i = 0; i < 4; ++i) {
        // The hand alternates between x = -60 and x = 60, and the direction's x follows at 0.004
        // per mm (-0.24 at -60). The closing keyframe therefore repeats the first keyframe
        // exactly.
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
    // The leg back out to depth 620 is given 1.2 s, against 0.8 s for each side of the square.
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
    // An absent key succeeds and leaves out alone, so the caller's default stands. A present key
    // must be a three-element list of ints or reals, each finite and within ±limit, and out is
    // written only once all three pass.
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
    // An empty list counts as empty in three shapes: no type, a zero-length sequence, or an empty
    // string. Section parsers test this before node.empty(), so an explicit empty list clears a
    // list while an absent key keeps it.
    return node.isNone() || (node.isSeq() && node.size() == 0) ||
           (node.isString() && static_cast<std::string>(node).empty());
}

bool readNumber(const cv::FileNode& node, double& out, std::string& error, const std::string& name,
                double low, double high)
{
    // An absent key succeeds with out unchanged. A NaN fails the finite test before the range
    // test, and both bounds are inclusive.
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
    // v is seeded with out, so an absent key hands back the caller's value. Bounds are checked as
    // doubles before the whole-number test, so 2.5 against 0..10 passes the range and then fails
    // as not whole.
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
    // A number is not turned into a string; any present non-string node is an error.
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
    // Reads into a copy, so a vector that passes readVec3's coordinate limit but leaves 0..255
    // never reaches out.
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
    // A missing 'kind' key leaves kind empty. That matches no table name, so it is rejected as
    // unknown.
    if (!readString(node["kind"], kind, error, "faults.kind"))
        return false;
    const auto named = std::find_if(std::begin(FAULT_NAMES), std::end(FAULT_NAMES),
                                    [&](const auto& entry) { return kind == entry.second; });
    if (named == std::end(FAULT_NAMES)) {
        error = "scene: unknown fault kind '" + kind + "'";
        return false;
    }
    f.kind = named->first;
    // frame starts at -1 so that an absent 'frame' key is caught below. sensor may be -1, 0 or 1,
    // and keep defaults to 0.5. Every field is stored whatever the kind.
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
    // An explicit empty list clears the levels and an absent key keeps them. Each keyframe needs
    // both 't' and 'level', and times must not decrease, though equal times are accepted.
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
        // The prefix names the keyframe by index, e.g. "light_level[2].". substr drops the
        // trailing dot when the keyframe itself is faulted.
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
    // The list is replaced whole, and only after every keyframe passed.
    s.lightLevels = std::move(levels);
    return true;
}

bool readSpan(const cv::FileNode& k, const std::string& at, double& from, double& to, std::string& error)
{
    // Both ends are required here, unlike most keys. from equal to to gives a zero-length span,
    // which is accepted.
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
    // Same empty, absent and list handling as the light levels, with each span checked by
    // readSpan.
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
        // readString leaves the name empty when the key is absent, so this catches both a missing
        // and an empty name.
        if (l.name.empty()) {
            error = "scene: '" + at + ".name' must be given";
            return false;
        }
        // Names end up in the ground truth's CSV file, joined by '|'.
        const bool plain = l.name.size() <= 64 && std::all_of(l.name.begin(), l.name.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
                           });
        // Anything outside this set is refused, which keeps the '|' separator and spaces out of a
        // name. For example, "tap-1.a" passes and "tap 1" fails.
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

// A file that OpenCV recognises as a picture it can decode.
bool readableImage(const std::string& path)
{
    // The error_code overload reports a bad path as false instead of throwing. An exception from
    // OpenCV's reader lookup also counts as unreadable.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    try {
        return cv::haveImageReader(path);
    } catch (const cv::Exception&) {
        return false;
    }
}

bool parseHandPath(const cv::FileNode& node, const std::string& name, std::vector<HandKeyframe>& out,
                   std::string& error)
{
    // Every key of a hand keyframe is optional, and one that is missing keeps HandKeyframe's
    // default.
    if (isEmptyList(node)) {
        out.clear();
        return true;
    }
    if (node.empty())
        return true;
    if (!node.isSeq()) {
        error = "scene: '" + name + "' must be a list of keyframes";
        return false;
    }
    std::vector<HandKeyframe> keys;
    for (const cv::FileNode& k : node) {
        const std::string at = name + "[" + std::to_string(keys.size()) + "].";
        if (!k.isMap()) {
            error = "scene: '" + at.substr(0, at.size() - 1) + "' must be a keyframe map";
            return false;
        }
        HandKeyframe key;
        if (!readNumber(k["t"], key.time, error, at + "t", 0.0, SCENE_TIME_LIMIT) ||
            !readVec3(k["tip"], key.tip, error, at + "tip") ||
            !readVec3(k["direction"], key.direction, error, at + "direction") ||
            !readNumber(k["pointing"], key.pointing, error, at + "pointing", 0.0, 1.0) ||
            !readNumber(k["fist"], key.fist, error, at + "fist", 0.0, 1.0))
            return false;
        // The length test runs after reading, so a direction that is near zero, whether given or
        // defaulted, is rejected.
        if (cv::norm(key.direction) < 1e-9) {
            error = "scene: '" + at + "direction' must not be zero";
            return false;
        }
        // Equal times are accepted, so the interpolated hand may jump at such a time.
        if (!keys.empty() && key.time < keys.back().time) {
            error = "scene: " + name + " keyframes must be in time order (" + at + "t)";
            return false;
        }
        keys.push_back(key);
    }
    out = std::move(keys);
    return true;
}

// The names of the clutter kinds in a scene file.
constexpr std::pair<ClutterKind, const char*> CLUTTER_NAMES[] = {
    {ClutterKind::Bar, "bar"},
    {ClutterKind::Block, "block"},
    {ClutterKind::Lamp, "lamp"},
};

const char* clutterName(ClutterKind k)
{
    for (const auto& [kind, name] : CLUTTER_NAMES) {
        if (kind == k)
            return name;
    }
    // A kind missing from CLUTTER_NAMES is named "block".
    return "block";
}

bool parseClutterObject(const cv::FileNode& node, const std::string& at, ClutterObject& c, std::string& error)
{
    if (!node.isMap()) {
        error = "scene: '" + at + "' must be a map";
        return false;
    }
    // Seeding kind with the object's current kind name makes the 'kind' key optional.
    std::string kind = clutterName(c.kind);
    if (!readString(node["kind"], kind, error, at + ".kind"))
        return false;
    const auto named = std::find_if(std::begin(CLUTTER_NAMES), std::end(CLUTTER_NAMES),
                                    [&](const auto& entry) { return kind == entry.second; });
    if (named == std::end(CLUTTER_NAMES)) {
        error = "scene: unknown clutter kind '" + kind + "' (" + at + ".kind)";
        return false;
    }
    c.kind = named->first;
    if (!readColour(node["colour"], c.colour, error, at + ".colour") ||
        !readNumber(node["brightness"], c.brightness, error, at + ".brightness", 0.0, SCENE_LIGHT_LIMIT) ||
        !readNumber(node["texture"], c.texture, error, at + ".texture", 0.0, 1.0) ||
        !readVec3(node["size"], c.size, error, at + ".size", SCENE_SIZE_LIMIT))
        return false;
    // The sizes a kind uses must be positive.
    const int used = c.kind == ClutterKind::Lamp ? 1 : c.kind == ClutterKind::Bar ? 2 : 3;
    // A lamp uses only size[0], a bar the first two components and a block all three. So size [10,
    // 0, 0] passes for a lamp and fails for a block.
    for (int i = 0; i < used; ++i) {
        if (!(c.size[i] > 0.0)) {
            error = "scene: '" + at + ".size' must be positive";
            return false;
        }
    }
    const cv::FileNode path = node["path"];
    // Unlike the section lists, a clutter path must be given and hold at least one keyframe. An
    // empty list is refused here.
    if (path.empty() || !path.isSeq() || path.size() == 0) {
        error = "scene: '" + at + ".path' must be a list of at least one keyframe";
        return false;
    }
    // The path is cleared first so keyframes are appended to an empty list.
    c.path.clear();
    for (const cv::FileNode& k : path) {
        const std::string key = at + ".path[" + std::to_string(c.path.size()) + "].";
        // 'position' is required, while 't' and 'direction' may be left out and keep
        // ClutterKeyframe's defaults.
        if (!k.isMap() || k["position"].empty()) {
            error = "scene: '" + key.substr(0, key.size() - 1) + "' must be a map with a 'position'";
            return false;
        }
        ClutterKeyframe f;
        if (!readNumber(k["t"], f.time, error, key + "t", 0.0, SCENE_TIME_LIMIT) ||
            !readVec3(k["position"], f.position, error, key + "position") ||
            !readVec3(k["direction"], f.direction, error, key + "direction"))
            return false;
        if (cv::norm(f.direction) < 1e-9) {
            error = "scene: '" + key + "direction' must not be zero";
            return false;
        }
        if (!c.path.empty() && f.time < c.path.back().time) {
            error = "scene: clutter keyframes must be in time order (" + key + "t)";
            return false;
        }
        c.path.push_back(f);
    }
    return true;
}

bool parseClutter(const cv::FileNode& node, SceneScript& s, std::string& error)
{
    if (isEmptyList(node)) {
        s.clutter.clear();
        return true;
    }
    if (node.empty())
        return true;
    if (!node.isSeq()) {
        error = "scene: 'clutter' must be a list";
        return false;
    }
    // The count is checked before any object is parsed, so an overlong list fails without building
    // anything.
    if (node.size() > SCENE_CLUTTER_LIMIT) {
        error = "scene: 'clutter' holds more than " + std::to_string(SCENE_CLUTTER_LIMIT) + " objects";
        return false;
    }
    std::vector<ClutterObject> objects;
    for (const cv::FileNode& o : node) {
        ClutterObject c;
        // Each object starts from a default ClutterObject, so keys it omits take the struct's
        // defaults, not values from the scene being loaded onto.
        if (!parseClutterObject(o, "clutter[" + std::to_string(objects.size()) + "]", c, error))
            return false;
        objects.push_back(std::move(c));
    }
    s.clutter = std::move(objects);
    return true;
}

bool parseBackdrop(const cv::FileNode& node, const std::filesystem::path& folder, SceneScript& s,
                   std::string& error)
{
    if (node.empty())
        return true;
    if (!node.isMap()) {
        error = "scene: 'backdrop' must be a map";
        return false;
    }
    // Works on a copy of the current backdrop and commits it only after every key, and the image
    // check, succeeds.
    Backdrop b = s.backdrop;
    cv::Vec3d centre(b.centre[0], b.centre[1], 0.0);
    const cv::FileNode c = node["centre"];
    if (!c.empty()) {
        if (!c.isSeq() || c.size() != 2) {
            error = "scene: 'backdrop.centre' must be a list of 2 numbers";
            return false;
        }
        double xy[2] = {0.0, 0.0};
        // Each of the two elements must be a finite number within ±SCENE_COORDINATE_LIMIT, and the
        // pair replaces the centre only when both pass.
        for (int i = 0; i < 2; ++i) {
            if (!readNumber(c[i], xy[i], error, "backdrop.centre", -SCENE_COORDINATE_LIMIT, SCENE_COORDINATE_LIMIT))
                return false;
        }
        centre = cv::Vec3d(xy[0], xy[1], 0.0);
    }
    if (!readString(node["image"], b.image, error, "backdrop.image") ||
        !readNumber(node["distance"], b.distance, error, "backdrop.distance", 1.0, SCENE_SIZE_LIMIT) ||
        !readNumber(node["width"], b.width, error, "backdrop.width", 1.0, SCENE_SIZE_LIMIT) ||
        !readNumber(node["brightness"], b.brightness, error, "backdrop.brightness", 0.0, SCENE_LIGHT_LIMIT))
        return false;
    b.centre = cv::Vec2d(centre[0], centre[1]);
    if (!b.image.empty()) {
        std::filesystem::path image(b.image);
        // A relative image path resolves against the scene file's folder. The resolved path is
        // what gets stored, and later saved.
        if (image.is_relative() && !folder.empty())
            image = folder / image;
        if (!readableImage(image.string())) {
            error = "scene: 'backdrop.image' cannot be read as a picture: " + image.string();
            return false;
        }
        b.image = image.string();
    }
    s.backdrop = b;
    return true;
}

bool parseSecondHand(const cv::FileNode& node, SceneScript& s, std::string& error)
{
    if (node.empty())
        return true;
    if (!node.isMap()) {
        error = "scene: 'second_hand' must be a map";
        return false;
    }
    SecondHand h = s.secondHand;
    // Giving a skin marks the second hand as having its own. Saving writes the skin only then.
    if (!node["skin"].empty()) {
        if (!readColour(node["skin"], h.skin, error, "second_hand.skin"))
            return false;
        h.ownSkin = true;
    }
    // An explicit empty path clears the second hand and an absent one keeps it.
    if (!parseHandPath(node["path"], "second_hand.path", h.path, error))
        return false;
    s.secondHand = std::move(h);
    return true;
}

bool parseScene(const cv::FileStorage& fs, const std::filesystem::path& folder, SceneScript& s, std::string& error)
{
    // Sections are read in a fixed order and the first failure stops with its error. s may already
    // be partly changed by then, which loadSceneScript discards.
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
    // light allows components up to 1e6. The zero-length test below runs whether the key was
    // present or not.
    if (!readVec3(root["light"], s.light, error, "light", 1e6))
        return false;
    if (cv::norm(s.light) < 1e-9) {
        error = "scene: 'light' must not be zero";
        return false;
    }
    if (!parseHandPath(root["path"], "path", s.path, error))
        return false;
    // loop is read as the whole number 0 or 1, seeded from the current flag.
    long long loop = s.loop ? 1 : 0;
    if (!readInt(root["loop"], loop, error, "loop", 0, 1))
        return false;
    s.loop = loop != 0;
    const cv::FileNode faults = root["faults"];
    // A present fault list replaces the old one whole. Faults are never merged.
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
        // Seeded from the current values so each key under 'stream' is optional. A file giving
        // only pacing: free keeps the counter start and JPEG quality.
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
        // readInt has already capped counter at 0xFFFF, so it fits the 16-bit field.
        s.counterStart = static_cast<std::uint16_t>(counter);
        s.jpegQuality = static_cast<int>(quality);
        s.pacing = pacing == "free" ? Pacing::Free : Pacing::Realtime;
    }
    if (!readString(root["ground_truth_file"], s.groundTruthFile, error, "ground_truth_file"))
        return false;
    // The && chain runs the remaining sections in order and stops at the first one that fails.
    return parseLight(root["light_level"], s, error) && parseHandFree(root["hand_free"], s, error) &&
           parseLabels(root["labels"], s, error) && parseBackdrop(root["backdrop"], folder, s, error) &&
           parseClutter(root["clutter"], s, error) && parseSecondHand(root["second_hand"], s, error);
}

const char* faultName(FaultKind k)
{
    for (const auto& [kind, name] : FAULT_NAMES) {
        if (kind == k)
            return name;
    }
    // A kind missing from FAULT_NAMES is named "drop".
    return "drop";
}

void writeVec3(cv::FileStorage& fs, const std::string& key, const cv::Vec3d& v)
{
    // "[:" opens a flow sequence, so the three numbers share one line.
    fs << key << "[:" << v[0] << v[1] << v[2] << "]";
}

void writeHandPath(cv::FileStorage& fs, const std::string& key, const std::vector<HandKeyframe>& path)
{
    fs << key << "[";
    for (const HandKeyframe& k : path) {
        fs << "{:" << "t" << k.time;
        writeVec3(fs, "tip", k.tip);
        writeVec3(fs, "direction", k.direction);
        fs << "pointing" << k.pointing;
        // fist is written only when non-zero. A file without it loads back with HandKeyframe's
        // default fist.
        if (k.fist != 0.0)
            fs << "fist" << k.fist;
        fs << "}";
    }
    fs << "]";
}

} // namespace

bool loadSceneScript(const std::string& path, SceneScript& scene, std::string& error)
{
    // Parses into a copy, so on failure or exception the caller's scene is left untouched. Keys
    // the file omits keep the caller's values.
    SceneScript parsed = scene;
    try {
        cv::FileStorage fs;
        if (!openStorageFile(path, "scene file", fs, error))
            return false;
        // The file's folder is passed so that a relative backdrop image resolves against it.
        if (!parseScene(fs, std::filesystem::path(path).parent_path(), parsed, error))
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
        writeHandPath(fs, "path", s.path);
        fs << "loop" << (s.loop ? 1 : 0);
        // faults is always written, possibly as an empty list, which on loading clears the fault
        // list.
        fs << "faults" << "[";
        for (const SensorFault& f : s.faults) {
            fs << "{:" << "kind" << faultName(f.kind) << "sensor" << f.sensor << "frame"
               << static_cast<int>(std::min<std::int64_t>(f.frame, INT32_MAX));
            // Only the field the kind uses is written. On loading, the others take parseFault's
            // defaults: ms 0, keep 0.5, amount 0.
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
        // Empty optional lists are left out, so loading such a file keeps whatever the target
        // scene already holds for them.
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
        // The room's keys only when used, so that a scene without them
        // writes the file it always wrote.
        if (!s.backdrop.image.empty()) {
            fs << "backdrop" << "{" << "image" << s.backdrop.image << "distance" << s.backdrop.distance << "width"
               << s.backdrop.width;
            fs << "centre" << "[:" << s.backdrop.centre[0] << s.backdrop.centre[1] << "]";
            fs << "brightness" << s.backdrop.brightness << "}";
        }
        if (!s.clutter.empty()) {
            fs << "clutter" << "[";
            for (const ClutterObject& c : s.clutter) {
                fs << "{" << "kind" << clutterName(c.kind);
                writeVec3(fs, "colour", c.colour);
                fs << "brightness" << c.brightness << "texture" << c.texture;
                writeVec3(fs, "size", c.size);
                fs << "path" << "[";
                for (const ClutterKeyframe& k : c.path) {
                    fs << "{:" << "t" << k.time;
                    writeVec3(fs, "position", k.position);
                    writeVec3(fs, "direction", k.direction);
                    fs << "}";
                }
                fs << "]" << "}";
            }
            fs << "]";
        }
        if (!s.secondHand.path.empty()) {
            fs << "second_hand" << "{";
            if (s.secondHand.ownSkin)
                writeVec3(fs, "skin", s.secondHand.skin);
            writeHandPath(fs, "path", s.secondHand.path);
            fs << "}";
        }
        // release closes the file. Failures inside OpenCV reach the catch below as exceptions.
        fs.release();
    } catch (const std::exception& e) {
        error = "scene file cannot be written: " + path + ": " + e.what();
        return false;
    }
    return true;
}

} // namespace halvern_sdk::platform

/*
 * Runs mean shift over 2-D finger and inverted-finger candidates, each class on its own. process
 * splits the input by class, and shiftModes moves each candidate toward the score-weighted mean of
 * the points whose template-sized windows hold it, over position, angle and scale. It then picks
 * the template at the reached pose from that class's database. process then sorts all modes by the
 * criterion chosen in init, drops later same-class modes within T on x and y, and writes the
 * survivors to the output. init must succeed first, and the class table and databases must be set
 * before process.
 */
#include "zarun/object_detection/outlier_remover_2d/mean_shift/GenericMeanShift.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ICandidatesIterator;

namespace {

// What the pass needs of one data point, looked up once per pass.
struct Point2D {
    // angle and scale are the template's, angleInt its integer rotation for the angle window, and
    // weight the candidate's score.
    float x, y, angle, scale, weight;
    int32_t angleInt;
    float halfWidth, halfHeight; // the window around this point's data
};

} // namespace

GenericMeanShift::GenericMeanShift(PIPELINE_STATE state, const ZarunCache& cache) : MeanShift(state, cache) {}

GenericMeanShift::~GenericMeanShift() = default;

RESULT GenericMeanShift::init(data_abstraction::ParameterSet& params)
{
    float dist = 0.0f;
    float scale = 0.0f;
    int32_t angle = 0;
    int32_t iterations = 0;
    int32_t termination = 0;
    std::string criterion;
    data_abstraction::ParameterReader read(params);
    read("dist_bandwidth", dist)("scale_bandwidth", scale)("angle_bandwidth", angle)("max_iterations", iterations)(
        "termination_difference", termination);
    // A missing key returns before any member changes.
    if (!read.ok()) return read.result();
    m_distBandwidth = dist;
    m_angleBandwidth = angle;
    m_scaleBandwidth = scale;
    m_maxIterations = iterations;
    m_terminationDifference = termination;

    // The criterion is read after the bandwidths are stored. A missing or unknown criterion
    // therefore fails init with the new bandwidths already in place and the criterion unchanged.
    read("sorting_criteria", criterion);
    if (!read.ok()) return read.result();
    if (criterion == "scale") {
        m_sortingCriterion = SORT_BY_SCALE;
    } else if (criterion == "confidence") {
        m_sortingCriterion = SORT_BY_CONFIDENCE;
    } else {
        ZARUN_REPORT_ERROR("Unsopperted sorting criteria");
        return RESULT_BAD_PARAMETER;
    }
    return RESULT_OK;
}

RESULT GenericMeanShift::shiftModes(std::vector<Candidate2D>& group) const
{
    if (group.empty()) return RESULT_OK;
    // The group is taken as one class, named by its first candidate. process fills each group with
    // a single class.
    const int cls = group.front().templateClass;
    const data_abstraction::Database* classDatabase =
        (m_classTable != nullptr && (cls == 0 || cls == 1)) ? (*m_classTable)[static_cast<size_t>(cls)] : nullptr;
    // The group is cleared but 0 is returned, so its candidates drop out of the output without
    // failing the call.
    if (classDatabase == nullptr || classDatabase->size() == 0) {
        ZARUN_REPORT_ERROR("No template database for class " + std::to_string(cls));
        group.clear();
        return RESULT_OK;
    }

    // Poses come through each candidate's own reference.
    std::vector<Candidate2D> working;
    std::vector<Point2D> points;
    working.reserve(group.size());
    points.reserve(group.size());
    for (const Candidate2D& c : group) {
        const linemod::Template* t = referencedTemplate(c.templateRef);
        if (t == nullptr) {
            ZARUN_REPORT_ERROR("Candidate without a template: index " + std::to_string(c.templateRef.index));
            continue;
        }
        // The window follows the template box with a 10-pixel floor. A 0.5 bandwidth on a 40 x 60
        // box gives half-sizes 20 and 10; on a 16-pixel side both become 10.
        const float bandwidth = m_distBandwidth * static_cast<float>(std::min(t->box.width, t->box.height));
        points.push_back({c.x, c.y, static_cast<float>(t->rotation), t->scale, c.score, t->rotation,
                          std::max(bandwidth, 10.0f), std::max(0.5f * bandwidth, 10.0f)});
        // points and working stay index-aligned. Candidates without a template are left out and
        // vanish when working replaces the group.
        working.push_back(c);
    }

    const float T = static_cast<float>(m_terminationDifference);
    // Angles converge within 5 T and scales within T / 10. The product is formed in 64 bits so a
    // large T cannot overflow.
    const float angleT = static_cast<float>(5 * static_cast<int64_t>(m_terminationDifference));
    const float scaleT = 0.1f * T;
    const int64_t angleBandwidth = m_angleBandwidth;

    for (size_t i = 0; i < points.size(); ++i) {
        float x = points[i].x;
        float y = points[i].y;
        float a = points[i].angle;
        float s = points[i].scale;
        double W = 0.0, Sx = 0.0, Sy = 0.0, Sa = 0.0, Ss = 0.0;
        uint32_t n = 0;
        float poseAngle = 0.0f;
        float poseScale = 0.0f;
        // With no iterations allowed, the position is kept, poseAngle and poseScale stay 0, and
        // the score becomes 0.
        if (m_maxIterations > 0) {
            int32_t k = 0;
            while (true) {
                // Running totals: every iteration adds its window to the sums
                // of the earlier ones.
                const int64_t A = roundPose(a);
                for (const Point2D& p : points) {
                    // Each window belongs to the data point p, so a point with a larger template
                    // reaches further whichever candidate is climbing.
                    if (std::fabs(x - p.x) <= p.halfWidth && std::fabs(y - p.y) <= p.halfHeight &&
                        std::llabs(A - p.angleInt) <= angleBandwidth && std::fabs(s - p.scale) <= m_scaleBandwidth) {
                        ++n;
                        W += p.weight;
                        Sx += static_cast<double>(p.weight) * p.x;
                        Sy += static_cast<double>(p.weight) * p.y;
                        Sa += static_cast<double>(p.weight) * p.angle;
                        Ss += static_cast<double>(p.weight) * p.scale;
                    }
                }
                // On an empty window the position is kept and the pose takes the weighted sums
                // themselves, not means.
                if (std::fabs(W) < FLT_EPSILON) {
                    poseAngle = static_cast<float>(Sa);
                    poseScale = static_cast<float>(Ss);
                    break;
                }
                const auto mx = static_cast<float>(Sx / W);
                const auto my = static_cast<float>(Sy / W);
                const auto ma = static_cast<float>(Sa / W);
                const auto ms = static_cast<float>(Ss / W);
                // On convergence the position stays at its current value, while the pose takes the
                // new mean.
                if (std::fabs(mx - x) <= T && std::fabs(my - y) <= T && std::fabs(ma - a) <= angleT &&
                    std::fabs(ms - s) <= scaleT) {
                    poseAngle = ma;
                    poseScale = ms;
                    break;
                }
                x = mx;
                y = my;
                a = ma;
                s = ms;
                // At the iteration limit the pose takes the values just moved to.
                if (++k >= m_maxIterations) {
                    poseAngle = a;
                    poseScale = s;
                    break;
                }
            }
        }
        Candidate2D& out = working[i];
        out.x = x;
        out.y = y;
        // The score is the mean weight of all window hits over every iteration.
        out.score = n == 0 ? 0.0f : static_cast<float>(W / n);
        out.templateRef = classDatabase->getReference(roundPose(poseAngle), poseScale);
    }
    group.swap(working);
    return RESULT_OK;
}

RESULT GenericMeanShift::process(const ICandidates2D& input, ICandidates2D* output)
{
    // All three are needed. Without them nothing is written to the output and -1 is returned.
    if (m_classTable == nullptr || m_databases == nullptr || output == nullptr) {
        ZARUN_REPORT_ERROR("The mean shift has no template databases or no output");
        return RESULT_FAILURE;
    }
    std::vector<Candidate2D> groups[2];
    // A null iterator leaves both groups empty, so the output is cleared. The iterator is deleted
    // once the scan ends.
    if (ICandidatesIterator<Candidate2D>* it = input.createIterator()) {
        for (Candidate2D* c = it->first(); !it->isDone(); c = it->next()) {
            if (c->templateClass == data_abstraction::TEMPLATE_CLASS_FINGER ||
                c->templateClass == data_abstraction::TEMPLATE_CLASS_FINGER_INVERTED) {
                // The class value is used as the group index, so the two finger classes are taken
                // to be 0 and 1, the values shiftModes uses for the class table. Candidates of
                // other classes are dropped.
                groups[c->templateClass].push_back(*c);
            }
        }
        delete it;
    }
    for (auto& group : groups) shiftModes(group);

    std::vector<Candidate2D> modes;
    modes.reserve(groups[0].size() + groups[1].size());
    // Fingers come before inverted fingers, but the sort below decides the final order.
    modes.insert(modes.end(), groups[0].begin(), groups[0].end());
    modes.insert(modes.end(), groups[1].begin(), groups[1].end());

    // Any stored criterion other than scale sorts by confidence first.
    if (m_sortingCriterion == SORT_BY_SCALE) {
        const utils::CompareCandidate2DByScaleAndConf before(*m_classTable);
        std::sort(modes.begin(), modes.end(), [&](const Candidate2D& a, const Candidate2D& b) { return before(a, b); });
    } else {
        const utils::CompareCandidate2DByConfidenceAndScale before(*m_classTable);
        std::sort(modes.begin(), modes.end(), [&](const Candidate2D& a, const Candidate2D& b) { return before(a, b); });
    }

    // The first of each close pair in sort order survives; the scan stops at
    // a change of class, so a finger and an inverted finger never merge.
    const float T = static_cast<float>(m_terminationDifference);
    for (size_t i = 0; i < modes.size(); ++i) {
        for (size_t j = i + 1; j < modes.size();) {
            // Because the scan stops at the first mode of another class, two close same-class
            // modes separated in sort order by another class both survive.
            if (modes[j].templateClass != modes[i].templateClass) break;
            if (std::fabs(modes[i].x - modes[j].x) <= T && std::fabs(modes[i].y - modes[j].y) <= T) {
                modes.erase(modes.begin() + static_cast<std::ptrdiff_t>(j));
            } else {
                ++j;
            }
        }
    }

    // The output's old candidates are replaced by the surviving modes in sort order.
    output->clear();
    for (const Candidate2D& c : modes) output->add(c);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun

/*
 * Combines numbered sub-removers into one remover. Members whose type is listed in
 * "force_sequential" run one after another, and each of the others runs on a thread of its own.
 * For each frame, every parallel member gets the same input and its own copy of the intermediate
 * results. The director waits for all of them and keeps only the candidates present in every
 * member's list. It then passes that list through the sequential members in order, each replacing
 * it with its own result. Worker threads live from init until the next init or destruction, each
 * driven by two semaphores, and resets, visualisation and exports are forwarded to the members.
 */
#include "zarun/object_detection/outlier_remover_2d/OrDirector.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "data_abstraction/InterRltWriter.h"
#include "data_abstraction/ParameterReader.h"
#include "data_abstraction/PipelineParams.h"
#include "platform/threading/BinarySemaphore.h"
#include "zarun/pipeline/StageFactories.h"
#include "zarun/scales/utils/Environment.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;

namespace {

// Sub-modules are numbered 1 to 999.
constexpr int kMaxMembers = 999;

// Copies the list into a vector so it can be searched many times; a list without an iterator gives
// an empty vector.
std::vector<Candidate2D> candidatesOf(const ICandidates2D& list)
{
    std::vector<Candidate2D> out;
    out.reserve(list.size());
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(list.createIterator());
    for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) out.push_back(*c);
    return out;
}

bool sameCandidate(const Candidate2D& a, const Candidate2D& b)
{
    // Two candidates match when they sit on the same pixel with the same template index; their
    // other fields may differ.
    return OutlierRemover2D::candidatePixel(a) == OutlierRemover2D::candidatePixel(b) &&
           a.templateRef.index == b.templateRef.index;
}

} // namespace

// One parallel member and the thread that runs it. The director writes the
// run's arguments and the stop flag before releasing `start`; the worker
// writes the result and the member's list before releasing `done`: the
// semaphores order every access between the two threads.
class OrDirector::Worker {
public:
    Worker(std::string type, std::unique_ptr<OutlierRemover2D> remover)
        : m_type(std::move(type)), m_remover(std::move(remover))
    {
    }
    ~Worker() { stop(); }

    void startThread() { m_thread = std::thread([this] { run(); }); }
    bool running() const { return m_thread.joinable(); }

    // The next run's arguments; begin() starts it and wait() ends it.
    void prepare(const data_abstraction::ZarunFrame& frame, const ICandidates2D& input,
                 const ParameterSet* intermediates)
    {
        if (intermediates != nullptr) m_intermediates = *intermediates;
        // Frame and input are kept by address, so they must live until wait() returns.
        m_frame = &frame;
        m_input = &input;
    }
    void begin() { m_start.release(); }
    RESULT wait()
    {
        // Blocks until the worker releases done after its run, so exactly one wait must follow
        // each begin.
        m_done.acquire();
        return m_result;
    }
    void stop()
    {
        if (!m_thread.joinable()) return;
        // The flag is set before the thread is woken, so run() sees it after acquiring start and
        // leaves its loop. A second stop returns at once because the thread is no longer joinable.
        m_stop = true;
        m_start.release();
        m_thread.join();
    }

    const std::string& type() const { return m_type; }
    OutlierRemover2D& remover() const { return *m_remover; }
    // The member's list of the last run (read between runs only).
    const ICandidates2D* list() const { return m_slot; }

private:
    void run()
    {
        for (;;) {
            m_start.acquire();
            if (m_stop) break;
            try {
                // The remover points m_slot at its own list, which the director reads through
                // list() after wait().
                m_result = m_remover->process(*m_frame, *m_input, &m_slot, &m_intermediates);
            } catch (const std::exception& e) {
                ZARUN_REPORT_ERROR(std::string("Outlier remover ") + m_type + " failed: " + e.what());
                m_result = RESULT_FAILURE;
            } catch (...) {
                ZARUN_REPORT_ERROR("Outlier remover " + m_type + " failed");
                m_result = RESULT_FAILURE;
            }
            m_done.release();
        }
    }

    std::string m_type;
    std::unique_ptr<OutlierRemover2D> m_remover;
    ICandidates2D* m_slot = nullptr;
    ParameterSet m_intermediates;
    const data_abstraction::ZarunFrame* m_frame = nullptr;
    const ICandidates2D* m_input = nullptr;
    RESULT m_result = RESULT_OK;
    bool m_stop = false;
    platform::BinarySemaphore m_start;
    platform::BinarySemaphore m_done;
    std::thread m_thread;
};

OrDirector::OrDirector(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache)
    : OutlierRemover2D("OrDirector", state, camera, cache)
{
}

OrDirector::~OrDirector() { stopWorkers(); }

void OrDirector::stopWorkers()
{
    for (auto& worker : m_parallel) worker->stop();
}

size_t OrDirector::runningWorkers() const
{
    return static_cast<size_t>(
        std::count_if(m_parallel.begin(), m_parallel.end(), [](const auto& w) { return w->running(); }));
}

RESULT OrDirector::init(ParameterSet& params)
{
    // Workers of an earlier init end before their members go.
    stopWorkers();
    // Clearing destroys each Worker and its remover, whose threads already ended above.
    m_parallel.clear();
    m_sequential.clear();
    m_sequentialTypes.clear();
    m_output = nullptr;

    if (params.isDefined("force_sequential")) {
        // A list in a parameter file holds a comma; a single type is a string.
        if (params["force_sequential"].holds<std::string>()) {
            std::string one;
            params["force_sequential"] >> one;
            m_sequentialTypes.push_back(one);
        } else {
            data_abstraction::ParameterReader read(params);
            if (!read("force_sequential", m_sequentialTypes).ok()) return read.result();
        }
    }
    int count = 0;
    const RESULT counted = utils::countSubmodules(params, count);
    if (counted != RESULT_OK) return counted; // reported ("No module found!")
    // At most 999 members are created, however many are counted.
    count = std::min(count, kMaxMembers);

    const ParameterSet inherited = utils::inheritedKeys(params);
    const auto make = resolvedStageFactories().outlierRemover2D;
    for (int i = 0; i < count; ++i) {
        data_abstraction::PIPELINE_MODULE_PARAMS entry;
        data_abstraction::ParameterReader read(params);
        if (!read(utils::submoduleKey(i + 1), entry).ok()) return read.result();
        // Every member also receives the keys the director passes on.
        entry.params.merge(inherited);
        std::unique_ptr<OutlierRemover2D> remover = make(entry.type, m_state, m_camera, getCache());
        if (!remover) {
            ZARUN_REPORT_ERROR("Failed to create module! (" + entry.type + ")");
            return RESULT_BAD_PARAMETER;
        }
        // A member's failed init makes the whole init return -2, and the members made so far stay
        // until the next init.
        if (remover->init(entry.params) != RESULT_OK) return RESULT_BAD_PARAMETER;
        const bool sequential =
            std::find(m_sequentialTypes.begin(), m_sequentialTypes.end(), entry.type) != m_sequentialTypes.end();
        if (sequential) {
            m_sequential.push_back({entry.type, std::move(remover), nullptr});
            continue;
        }
        // The worker is stored before its thread starts, so a failed start leaves a worker that
        // runningWorkers does not count.
        m_parallel.push_back(std::make_unique<Worker>(entry.type, std::move(remover)));
        try {
            m_parallel.back()->startThread();
        } catch (const std::exception& e) {
            ZARUN_REPORT_ERROR(std::string("Cannot start an outlier remover's thread: ") + e.what());
            return RESULT_FAILURE;
        }
    }
    return RESULT_OK;
}

RESULT OrDirector::process(const data_abstraction::ZarunFrame& frame, const ICandidates2D& input,
                           ICandidates2D** output, ParameterSet* intermediates)
{
    ICandidates2D& list = prepareOutput(input, output);
    (void)zoneChanged(); // the director has no work images
    if (!m_parallel.empty()) {
        // Every copy of the intermediate results is made before any worker runs.
        for (auto& worker : m_parallel) worker->prepare(frame, input, intermediates);
        for (auto& worker : m_parallel) worker->begin();
        std::vector<RESULT> results;
        results.reserve(m_parallel.size());
        // Every worker is waited for before any result is checked, so no thread is still running
        // when process returns.
        for (auto& worker : m_parallel) results.push_back(worker->wait());
        for (const RESULT r : results) {
            // The first failing member in order decides the result, and the intersection and the
            // sequential members are skipped.
            if (r != RESULT_OK) return r;
        }
        const RESULT intersected = intersectParallelResults();
        if (intersected != RESULT_OK) return intersected;
    }
    for (Member& member : m_sequential) {
        // Each sequential member takes the current list as input and receives its own list in its
        // slot; that list then replaces the current one.
        const RESULT r = member.remover->process(frame, list, &member.slot, intermediates);
        if (r != RESULT_OK) return r;
        // A member that gives no list leaves the current list unchanged.
        if (member.slot != nullptr) list = *member.slot;
    }
    return RESULT_OK;
}

RESULT OrDirector::intersectParallelResults()
{
    if (m_parallel.empty()) return RESULT_OK;
    if (m_output == nullptr) return RESULT_FAILURE;
    // The first strictly smallest result gives the order.
    size_t smallest = 0;
    // Strict less-than keeps the earliest member on ties, so sizes 5, 3, 3 choose member 1. A
    // member with no list counts as size 0.
    for (size_t k = 0; k < m_parallel.size(); ++k) {
        const ICandidates2D* kList = m_parallel[k]->list();
        const ICandidates2D* best = m_parallel[smallest]->list();
        const uint32_t kSize = kList ? kList->size() : 0;
        const uint32_t bestSize = best ? best->size() : 0;
        if (kSize < bestSize) smallest = k;
    }
    const ICandidates2D* base = m_parallel[smallest]->list();
    // A member without a list makes the intersection empty.
    if (base == nullptr) {
        m_output->clear();
        return RESULT_OK;
    }
    *m_output = *base;
    // With one member or an empty base there is nothing to intersect.
    if (m_parallel.size() == 1 || m_output->size() == 0) return RESULT_OK;

    std::vector<std::vector<Candidate2D>> others;
    for (size_t k = 0; k < m_parallel.size(); ++k) {
        if (k == smallest) continue;
        others.push_back(m_parallel[k]->list() ? candidatesOf(*m_parallel[k]->list()) : std::vector<Candidate2D>{});
    }
    // A candidate stays only if every other member holds a matching candidate, and the order
    // follows the chosen list. Example: lists {A,B}, {A,B,C} and {B,C} choose the first, drop A
    // and keep B.
    keepInOutput([&others](const Candidate2D& c) {
        return std::all_of(others.begin(), others.end(), [&c](const std::vector<Candidate2D>& other) {
            return std::any_of(other.begin(), other.end(), [&c](const Candidate2D& o) { return sameCandidate(c, o); });
        });
    });
    return RESULT_OK;
}

RESULT OrDirector::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    const auto resetOne = [&roi](OutlierRemover2D& remover) -> RESULT {
        // Workers are idle between process calls, so this thread can reset their removers
        // directly. The first failure stops the loop, and later members keep their state.
        ZARUN_CHECK(remover.reset(roi));
        return RESULT_OK;
    };
    for (auto& worker : m_parallel) {
        const RESULT r = resetOne(worker->remover());
        if (r != RESULT_OK) return r;
    }
    for (Member& member : m_sequential) {
        const RESULT r = resetOne(*member.remover);
        if (r != RESULT_OK) return r;
    }
    return RESULT_OK;
}

RESULT OrDirector::visualize(const data_abstraction::ZarunFrame& frame, ParameterSet& intermediateResults)
{
    // Failures of the members' visualisation are ignored.
    for (auto& worker : m_parallel) (void)worker->remover().visualize(frame, intermediateResults);
    for (Member& member : m_sequential) (void)member.remover->visualize(frame, intermediateResults);
    return RESULT_OK;
}

template <class Visit>
RESULT OrDirector::forEachMemberList(Visit&& visit) const
{
    for (const auto& worker : m_parallel) {
        // The walk ends at the first member without a list and returns 0, so later members are
        // skipped even if they have lists.
        if (worker->list() == nullptr) return RESULT_OK;
        const RESULT r = visit(worker->type(), *worker->list());
        if (r != RESULT_OK) return r;
    }
    for (const Member& member : m_sequential) {
        if (member.slot == nullptr) return RESULT_OK;
        const RESULT r = visit(member.type, *member.slot);
        if (r != RESULT_OK) return r;
    }
    return RESULT_OK;
}

RESULT OrDirector::exportIntermediateResults(data_abstraction::InterRltWriter& writer) const
{
    if (m_output == nullptr) return RESULT_OK;
    const std::string tag = m_camera == data_abstraction::VC_MASTER ? "OR2_M" : "OR2_S";
    // A failure here is reported, and the member lists are still written.
    RESULT last = writeOutput(writer, tag);
    if (last != RESULT_OK) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(last, __FILE__, __LINE__));
    }
    const RESULT failed = forEachMemberList([&](const std::string& type, const ICandidates2D& list) -> RESULT {
        last = writeList(writer, tag + "_SUB_" + type, list);
        ZARUN_CHECK(last);
        return RESULT_OK;
    });
    // A member failure takes precedence. Otherwise last holds the result of the final write, so a
    // failed writeOutput is returned only when no member list is written after it.
    return failed != RESULT_OK ? failed : last;
}

RESULT OrDirector::exportTaggedResults(data_abstraction::InterRltWriter& writer, const std::string& tag) const
{
    // Only the member lists are written under this tag, and failures to write them are ignored.
    if (m_output == nullptr) return RESULT_FAILURE;
    (void)forEachMemberList([&](const std::string& type, const ICandidates2D& list) -> RESULT {
        (void)writeList(writer, tag + "_SUB_" + type, list);
        return RESULT_OK;
    });
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun

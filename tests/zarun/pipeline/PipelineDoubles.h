/*
 * Script is the hub of these doubles. A double looks up its Role by name when it is built; from
 * then on, play, recordInit and recordReset write into that Role, while the test writes the
 * answers it wants into the same Role. Roles are made on first request and held by unique_ptr, so
 * a reference taken once stays valid. Per-camera stages pass a stage name to play, and with
 * Script::barrier set, both cameras of a stage meet before answering; other stages pass an empty
 * name and never meet. DoubleFactories points every factory lambda at the Script, so the Script
 * must outlive it.
 */
#pragma once
// Doubles of every stage family of the standard detection pipeline, reached
// through the pipeline's stage-factory seam. Type "FAKE" gives a double;
// any other type goes to the family's own factory. Each double reports to a
// shared Script: what it was initialised with, how often it ran and reset,
// on which thread, and what the test wants it to answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/object_detection/OutlierRemover2D.h"
#include "zarun/object_detection/CandidateDetector.h"
#include "zarun/object_detection/Segmentor.h"
#include "zarun/pipeline/StageFactories.h"
#include "zarun/prediction/PredictionValidation.h"
#include "zarun/stereo/OutlierRemover3D.h"
#include "zarun/stereo/SparseStereo.h"
#include "zarun/stereo/dense_stereo/DenseStereo.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/ContextSupport.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/TrueNegativeDetector.h"
#include "zarun/tracking/ActionModule.h"

namespace halvern_sdk::test {

using data_abstraction::ICandidates2D;
using data_abstraction::ICandidates3D;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::VC_CAMERA;
using data_abstraction::ZarunFrame;
using zarun::PIPELINE_STATE;
using zarun::ZarunCache;

// What one double (by role, e.g. "segmentor/1") saw and should answer.
struct Role {
    // Counted at the start of every play, before any meeting, delay or throw.
    std::atomic<int> runs{0};
    // Counted by every recordReset, including one that then throws.
    std::atomic<int> resets{0};
    std::atomic<bool> finished{false}; // the last run returned
    // What play returns when the role does not throw.
    RESULT result = RESULT_OK;
    // What recordReset returns when it does not throw.
    RESULT resetResult = RESULT_OK;
    // play throws after counting, meeting and delaying, so the run is still counted and marked
    // finished.
    bool throws = false;
    // recordReset throws after counting and keeping the zone.
    bool resetThrows = false;
    // Sleep before answering, so a failure of the other camera comes first.
    std::chrono::milliseconds delay{0};
    // A copy of the parameters from the last init.
    ParameterSet initParams;
    bool initialised = false;
    // The zone of every reset, in order.
    std::vector<PhysicalROI> resetZones;
    // Each distinct thread that ran this role.
    std::set<std::thread::id> threads;
    // Guards resetZones and threads; the counters are atomic and need no lock.
    std::mutex mutex;
};

class Script {
public:
    // Creates the role under the lock on first request; the returned reference stays valid because
    // the Role lives behind a unique_ptr.
    Role& role(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& r = m_roles[name];
        if (!r) r = std::make_unique<Role>();
        return *r;
    }
    // Looks up a role without creating it, unlike role.
    bool has(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_roles.count(name) != 0;
    }

    // Both cameras of a stage wait here for each other (at most 10 s);
    // true when the other one came.
    bool meet(const std::string& stage)
    {
        std::unique_lock<std::mutex> lock(m_meetMutex);
        // Arrivals are counted per stage and never reset. An odd arrival waits for the next even
        // one, and an even arrival finds its pair already there. The first camera gets generation
        // 1, wants 2 and waits; the second gets 2, wants 2 and returns at once. The next frame
        // pairs 3 with 4.
        const int generation = ++m_arrivals[stage];
        // Wakes an odd arrival that is already waiting on the same stage.
        m_meetCondition.notify_all();
        const int wanted = generation % 2 == 1 ? generation + 1 : generation;
        return m_meetCondition.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return m_arrivals[stage] >= wanted; });
    }

    // The prediction double answers valid with one candidate.
    std::atomic<bool> predictionValid{false};
    // When set, the finger that the sparse-stereo and the prediction doubles
    // hand on, made from the one they would (called on the frame thread).
    std::function<data_abstraction::Candidate3D(const data_abstraction::Candidate3D&)> finger;
    // The tap state word the pipeline reads from an action module named
    // "HarlemTap".
    std::atomic<uint32_t> tapState{0};
    // Synchronised stages: the per-camera stages meet at a barrier.
    std::atomic<bool> barrier{false};
    // The number of meetings that timed out, counted by play.
    std::atomic<int> barrierMisses{0};

private:
    // Guards m_roles only; meetings use their own mutex, so a waiting camera does not block role
    // lookups.
    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<Role>> m_roles;
    std::mutex m_meetMutex;
    std::condition_variable m_meetCondition;
    std::map<std::string, int> m_arrivals;
};

// Uses the camera's integer value; for example, family "segmentor" with camera value 1 gives
// "segmentor/1".
inline std::string cameraRole(const std::string& family, VC_CAMERA camera)
{
    return family + "/" + std::to_string(static_cast<int>(camera));
}

// The common behaviour of a run: count, meet, delay, throw or answer.
inline RESULT play(Script& script, Role& role, const std::string& stage)
{
    // Cleared first, so while a run sleeps or waits it reads as not finished.
    role.finished = false;
    ++role.runs;
    {
        std::lock_guard<std::mutex> lock(role.mutex);
        role.threads.insert(std::this_thread::get_id());
    }
    // Only per-camera stages pass a name; the others pass "" and run without meeting even when the
    // barrier is on.
    if (script.barrier && !stage.empty() && !script.meet(stage)) ++script.barrierMisses;
    if (role.delay.count() > 0) std::this_thread::sleep_for(role.delay);
    // Set before the throw, so a run that throws also counts as finished.
    role.finished = true;
    if (role.throws) throw std::runtime_error("stage exploded");
    return role.result;
}

inline RESULT recordInit(Role& role, const ParameterSet& params)
{
    // Kept as a copy; this always answers RESULT_OK.
    role.initParams = params;
    role.initialised = true;
    return RESULT_OK;
}

inline RESULT recordReset(Role& role, const PhysicalROI& roi)
{
    // The count and the zone are recorded before any throw, so a reset that throws is still seen.
    ++role.resets;
    {
        std::lock_guard<std::mutex> lock(role.mutex);
        role.resetZones.push_back(roi);
    }
    if (role.resetThrows) throw std::runtime_error("reset exploded");
    return role.resetResult;
}

inline data_abstraction::Candidate2D candidate2D(float row, float col)
{
    // y holds the row and x holds the column.
    data_abstraction::Candidate2D c;
    c.y = row;
    c.x = col;
    return c;
}

inline data_abstraction::Candidate3D candidate3D(float x, float y, float z)
{
    data_abstraction::Candidate3D c;
    c.x = x;
    c.y = y;
    c.z = z;
    // Every 3D candidate gets the same u, v and d; only x, y and z vary.
    c.u = 100.0f;
    c.v = 80.0f;
    c.d = 20.0f;
    return c;
}

// Defines init, resetImpl and exportIntermediateResults for a double, routing the first two to its
// m_role, which the class must declare.
#define ZARUN_DOUBLE_COMMON(Family)                                                                   \
    RESULT init(ParameterSet& params) override { return recordInit(m_role, params); }                \
    RESULT resetImpl(const PhysicalROI& roi) override { return recordReset(m_role, roi); }           \
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter&) const override { return RESULT_OK; }

class FakeValidator : public zarun::PredictionValidation {
public:
    FakeValidator(Script& s, PIPELINE_STATE st, const ZarunCache& c)
        : PredictionValidation("FakeValidator", st, c), m_script(s), m_role(s.role("prediction_validator"))
    {
    }
    RESULT init(ParameterSet& params) override { return recordInit(m_role, params); }
    RESULT resetImpl(const PhysicalROI& roi) override { return recordReset(m_role, roi); }
    RESULT process(const ZarunFrame& frame, bool& valid, ICandidates3D** output, ParameterSet* ir) override
    {
        // The base process runs first; the candidate below is added after it.
        PredictionValidation::process(frame, valid, output, ir);
        // With an empty stage name, this double never meets at the barrier.
        const RESULT r = play(m_script, m_role, "");
        if (m_script.predictionValid) {
            const data_abstraction::Candidate3D c = candidate3D(1.0f, 2.0f, 400.0f);
            // When finger is set, the test decides the candidate; otherwise it is (1, 2, 400).
            m_output->add(m_script.finger ? m_script.finger(c) : c);
            valid = true;
        }
        // The role's result is returned even when a candidate was added and valid was set.
        return r;
    }
    Script& m_script;
    Role& m_role;
};

class FakeSegmentor : public zarun::Segmentor {
public:
    FakeSegmentor(Script& s, PIPELINE_STATE st, VC_CAMERA camera, const ZarunCache& c)
        : Segmentor("FakeSegmentor", st, c), m_script(s), m_role(s.role(cameraRole("segmentor", camera)))
    {
    }
    ZARUN_DOUBLE_COMMON(Segmentor)
    RESULT process(const ZarunFrame&, ICandidates2D** out, ParameterSet* ir, bool) override
    {
        *out = &m_masks;
        // Writes a key only when the caller asks for intermediate results.
        if (ir != nullptr) ir->set("segmentor_key", 1);
        return play(m_script, m_role, "segmentation");
    }
    // The caller is pointed at this 480 × 640 list on every run.
    data_abstraction::ListCandidates2D m_masks{480, 640};
    Script& m_script;
    Role& m_role;
};

class FakeDetector : public zarun::CandidateDetector {
public:
    FakeDetector(Script& s, PIPELINE_STATE st, VC_CAMERA camera, const ZarunCache& c)
        : CandidateDetector("FakeDetector", st, camera, c), m_script(s),
          m_role(s.role(cameraRole("candidate_detector", camera)))
    {
    }
    RESULT init(ParameterSet& params) override { return recordInit(m_role, params); }
    RESULT resetImpl(const PhysicalROI& roi) override { return recordReset(m_role, roi); }
    RESULT process(const ZarunFrame&, const ICandidates2D& in, ICandidates2D** out, ParameterSet*) override
    {
        // The base helper picks the list to fill from in and out; it is cleared and given one
        // candidate at row 50, column 60, so each camera yields exactly one.
        ICandidates2D& list = outputList(in, out);
        list.clear();
        list.add(candidate2D(50.0f, 60.0f));
        return play(m_script, m_role, "detection");
    }
    Script& m_script;
    Role& m_role;
};

class FakeRemover2D : public zarun::OutlierRemover2D {
public:
    FakeRemover2D(Script& s, PIPELINE_STATE st, VC_CAMERA camera, const ZarunCache& c)
        : OutlierRemover2D("FakeRemover2D", st, camera, c), m_script(s),
          m_role(s.role(cameraRole("outlier_remover_2d", camera)))
    {
    }
    ZARUN_DOUBLE_COMMON(OutlierRemover2D)
    RESULT process(const ZarunFrame&, const ICandidates2D& in, ICandidates2D** out, ParameterSet*) override
    {
        // The base prepares the output; nothing is removed.
        prepareOutput(in, out);
        return play(m_script, m_role, "removal");
    }
    Script& m_script;
    Role& m_role;
};

class FakeDenseStereo : public zarun::DenseStereo {
public:
    FakeDenseStereo(Script& s, const ZarunCache& c) : DenseStereo(c), m_script(s), m_role(s.role("dense_stereo")) {}
    // Dense stereo takes const parameters and overrides reset itself rather than resetImpl.
    RESULT init(const ParameterSet& params) override { return recordInit(m_role, params); }
    RESULT reset(const PhysicalROI& roi) override { return recordReset(m_role, roi); }
    RESULT process(const ZarunFrame&) override { return play(m_script, m_role, ""); }
    Script& m_script;
    Role& m_role;
};

class FakeSparseStereo : public zarun::SparseStereo {
public:
    FakeSparseStereo(Script& s, PIPELINE_STATE st, const ZarunCache& c)
        : SparseStereo("FakeSparseStereo", st, c), m_script(s), m_role(s.role("sparse_stereo"))
    {
    }
    ZARUN_DOUBLE_COMMON(SparseStereo)
    RESULT process(const ZarunFrame&, const ICandidates2D& master, const ICandidates2D&, ICandidates3D** out,
                   ParameterSet*) override
    {
        *out = &m_list;
        m_list.clear();
        // The caller gets this double's own list, rebuilt on each call with one 3D candidate per
        // master candidate; the slave list is ignored. Candidate i gets x = 10 × i, so the second
        // one has x = 10.
        for (uint32_t i = 0; i < master.size(); ++i) {
            const data_abstraction::Candidate3D c = candidate3D(10.0f * i, 5.0f, 420.0f);
            m_list.add(m_script.finger ? m_script.finger(c) : c);
        }
        return play(m_script, m_role, "");
    }
    // These base hooks do no work here; process does everything.
    RESULT processImpl(const ZarunFrame&, ICandidates2D&, ICandidates2D&, ICandidates3D**, ParameterSet*) override
    {
        return RESULT_OK;
    }
    RESULT initImpl(ParameterSet&) override { return RESULT_OK; }
    data_abstraction::ListCandidates3D m_list;
    Script& m_script;
    Role& m_role;
};

class FakeRemover3D : public zarun::OutlierRemover3D {
public:
    FakeRemover3D(Script& s, PIPELINE_STATE st, const ZarunCache& c)
        : OutlierRemover3D("FakeRemover3D", st, c), m_script(s), m_role(s.role("outlier_remover_3d"))
    {
    }
    RESULT init(ParameterSet& params) override
    {
        // The base init runs before the role records the parameters.
        OutlierRemover3D::init(params);
        return recordInit(m_role, params);
    }
    RESULT resetImpl(const PhysicalROI& roi) override { return recordReset(m_role, roi); }
    RESULT process(const ZarunFrame& frame, const ICandidates3D& in, ICandidates3D** out, ParameterSet* ir) override
    {
        // The base runs first, and the copy below then overwrites whatever it wrote, so the
        // candidates pass through unchanged.
        OutlierRemover3D::process(frame, in, out, ir);
        **out = in;
        return play(m_script, m_role, "");
    }
    Script& m_script;
    Role& m_role;
};

class FakePrioritizer : public zarun::CandidatePrioritization {
public:
    FakePrioritizer(Script& s, PIPELINE_STATE st, const ZarunCache& c)
        : CandidatePrioritization("FakePrioritizer", st, c), m_script(s), m_role(s.role("candidate_prioritization"))
    {
    }
    RESULT init(ParameterSet& params) override
    {
        // The base init runs before the role records the parameters.
        CandidatePrioritization::init(params);
        return recordInit(m_role, params);
    }
    RESULT resetImpl(const PhysicalROI& roi) override { return recordReset(m_role, roi); }
    RESULT process(const ZarunFrame& frame, const ICandidates3D& in, ITrackerCandidates** out,
                   ParameterSet* ir) override
    {
        // The base process runs first; each input candidate is then appended as a tracker
        // candidate.
        CandidatePrioritization::process(frame, in, out, ir);
        std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate3D>> it(in.createIterator());
        bool first = true;
        for (data_abstraction::Candidate3D* c = it->first(); !it->isDone(); c = it->next()) {
            data_abstraction::TrackerCandidate t;
            // Copies the Candidate3D part into the tracker candidate.
            static_cast<data_abstraction::Candidate3D&>(t) = *c;
            // Only the first candidate is marked selected.
            t.selected = first;
            first = false;
            (*out)->add(t);
        }
        return play(m_script, m_role, "");
    }
    Script& m_script;
    Role& m_role;
};

class FakeContextSupport : public zarun::ContextSupport {
public:
    FakeContextSupport(Script& s, PIPELINE_STATE st, const ZarunCache& c)
        : ContextSupport("FakeContextSupport", st, c), m_script(s), m_role(s.role("context_support"))
    {
    }
    RESULT init(ParameterSet& params) override { return recordInit(m_role, params); }
    RESULT resetImpl(const PhysicalROI& roi) override { return recordReset(m_role, roi); }
    RESULT process(const ZarunFrame&) override { return play(m_script, m_role, ""); }
    Script& m_script;
    Role& m_role;
};

class FakeTracker : public zarun::Tracker {
public:
    FakeTracker(Script& s, PIPELINE_STATE st, const ZarunCache& c)
        : Tracker("FakeTracker", st, c), m_script(s), m_role(s.role("tracker"))
    {
    }
    RESULT init(ParameterSet& params) override { return recordInit(m_role, params); }
    RESULT resetImpl(const PhysicalROI& roi) override { return recordReset(m_role, roi); }
    RESULT process(const ZarunFrame& frame, const ITrackerCandidates& in, ITrackerCandidates** out,
                   ParameterSet* ir) override
    {
        // The base process runs first; the input then overwrites the output, so the tracked list
        // equals the input.
        Tracker::process(frame, in, out, ir);
        **out = in;
        return play(m_script, m_role, "");
    }
    Script& m_script;
    Role& m_role;
};

class FakeTrueNegative : public zarun::TrueNegativeDetector {
public:
    FakeTrueNegative(Script& s, PIPELINE_STATE st, const ZarunCache& c)
        : TrueNegativeDetector("FakeTrueNegative", st, c), m_script(s), m_role(s.role("true_negative_detector"))
    {
    }
    RESULT init(ParameterSet& params) override { return recordInit(m_role, params); }
    RESULT initImpl(const ParameterSet&) override { return RESULT_OK; }
    RESULT resetImpl(const PhysicalROI& roi) override { return recordReset(m_role, roi); }
    RESULT processImpl(const ZarunFrame&, const ITrackerCandidates&, const ITrackerCandidates& tracked,
                       ITrackerCandidates** out, PhysicalROI*, ParameterSet*) override
    {
        // Allocates a list only when the caller passed none, then fills it with the tracked list
        // (the third argument), not the second.
        if (*out == nullptr) *out = new data_abstraction::ListTrackerCandidates();
        **out = tracked;
        return play(m_script, m_role, "");
    }
    Script& m_script;
    Role& m_role;
};

// Named "HarlemTap" for the tap test; the state word comes from the script.
class FakeAction : public zarun::ActionModule {
public:
    FakeAction(Script& s, const std::string& name, const std::string& role, PIPELINE_STATE st, const ZarunCache& c)
        : ActionModule(name, st, c), m_script(s), m_role(s.role(role))
    {
    }
    // Stops the base class's worker before the double is destroyed.
    ~FakeAction() override { stopWorker(); }
    RESULT initImpl(ParameterSet& params) override { return recordInit(m_role, params); }
    RESULT resetImpl(const PhysicalROI& roi) override { return recordReset(m_role, roi); }
    // Returns without calling play, so action roles never count runs, meet or throw.
    RESULT processImpl(const ZarunFrame&, const ITrackerCandidates&, ParameterSet*) override { return RESULT_OK; }
    Script& m_script;
    Role& m_role;
};

// The factory seam with every "FAKE" type a double; "FAKE_TAP" is an action
// module named "HarlemTap". Restores the families' factories when it goes.
class DoubleFactories {
public:
    explicit DoubleFactories(Script& script)
    {
        using namespace zarun;
        StageFactories f;
        // Every lambda keeps this pointer, so the Script must outlive this object.
        Script* s = &script;
        f.predictionValidation = [s](const std::string& t, PIPELINE_STATE st,
                                     const ZarunCache& c) -> std::unique_ptr<PredictionValidation> {
            // In each family, "FAKE" gives a double and any other type goes to the family's own
            // create.
            if (t == "FAKE") return std::make_unique<FakeValidator>(*s, st, c);
            return PredictionValidation::create(t, st, c);
        };
        f.segmentor = [s](const std::string& t, PIPELINE_STATE st, VC_CAMERA cam,
                          const ZarunCache& c) -> std::unique_ptr<Segmentor> {
            if (t == "FAKE") return std::make_unique<FakeSegmentor>(*s, st, cam, c);
            return Segmentor::create(t, st, cam, c);
        };
        f.candidateDetector = [s](const std::string& t, PIPELINE_STATE st, VC_CAMERA cam,
                                  const ZarunCache& c) -> std::unique_ptr<CandidateDetector> {
            if (t == "FAKE") return std::make_unique<FakeDetector>(*s, st, cam, c);
            return CandidateDetector::create(t, st, cam, c);
        };
        f.outlierRemover2D = [s](const std::string& t, PIPELINE_STATE st, VC_CAMERA cam,
                                 const ZarunCache& c) -> std::unique_ptr<OutlierRemover2D> {
            if (t == "FAKE") return std::make_unique<FakeRemover2D>(*s, st, cam, c);
            return OutlierRemover2D::create(t, st, cam, c);
        };
        // The int argument is passed unchanged to the real factory.
        f.denseStereo = [s](const std::string& t, int unused, const ZarunCache& c) -> std::unique_ptr<DenseStereo> {
            if (t == "FAKE") return std::make_unique<FakeDenseStereo>(*s, c);
            return DenseStereo::create(t, unused, c);
        };
        f.sparseStereo = [s](const std::string& t, PIPELINE_STATE st,
                             const ZarunCache& c) -> std::unique_ptr<SparseStereo> {
            if (t == "FAKE") return std::make_unique<FakeSparseStereo>(*s, st, c);
            return SparseStereo::create(t, st, c);
        };
        f.outlierRemover3D = [s](const std::string& t, PIPELINE_STATE st,
                                 const ZarunCache& c) -> std::unique_ptr<OutlierRemover3D> {
            if (t == "FAKE") return std::make_unique<FakeRemover3D>(*s, st, c);
            return OutlierRemover3D::create(t, st, c);
        };
        f.candidatePrioritization = [s](const std::string& t, PIPELINE_STATE st,
                                        const ZarunCache& c) -> std::unique_ptr<CandidatePrioritization> {
            if (t == "FAKE") return std::make_unique<FakePrioritizer>(*s, st, c);
            return CandidatePrioritization::create(t, st, c);
        };
        f.contextSupport = [s](const std::string& t, PIPELINE_STATE st,
                               const ZarunCache& c) -> std::unique_ptr<ContextSupport> {
            if (t == "FAKE") return std::make_unique<FakeContextSupport>(*s, st, c);
            return ContextSupport::create(t, st, c);
        };
        f.tracker = [s](const std::string& t, PIPELINE_STATE st, const ZarunCache& c) -> std::unique_ptr<Tracker> {
            if (t == "FAKE") return std::make_unique<FakeTracker>(*s, st, c);
            return Tracker::create(t, st, c);
        };
        f.trueNegativeDetector = [s](const std::string& t, PIPELINE_STATE st,
                                     const ZarunCache& c) -> std::unique_ptr<TrueNegativeDetector> {
            if (t == "FAKE") return std::make_unique<FakeTrueNegative>(*s, st, c);
            return TrueNegativeDetector::create(t, st, c);
        };
        // The counter is shared by every copy of the lambda, so action modules are named
        // action_module/0, action_module/1 and so on, in creation order.
        f.actionModule = [s, slot = std::make_shared<std::atomic<int>>(0)](
                             const std::string& t, PIPELINE_STATE st,
                             const ZarunCache& c) -> std::unique_ptr<ActionModule> {
            // The number is taken before the type check, so real action modules also use up a
            // slot.
            const std::string role = "action_module/" + std::to_string((*slot)++);
            if (t == "FAKE") return std::make_unique<FakeAction>(*s, "FakeAction", role, st, c);
            if (t == "FAKE_TAP") return std::make_unique<FakeAction>(*s, "HarlemTap", role, st, c);
            return ActionModule::create(t, st, c);
        };
        // Every action module's tap state is read from the script, not from the module.
        f.tapState = [s](const ActionModule&) { return s->tapState.load(); };
        // Stays installed until the destructor installs an empty set.
        setStageFactories(std::move(f));
    }
    ~DoubleFactories() { zarun::setStageFactories({}); }
    // Not copyable, because each copy's destructor would clear the factories again.
    DoubleFactories(const DoubleFactories&) = delete;
    DoubleFactories& operator=(const DoubleFactories&) = delete;
};

#undef ZARUN_DOUBLE_COMMON

} // namespace halvern_sdk::test

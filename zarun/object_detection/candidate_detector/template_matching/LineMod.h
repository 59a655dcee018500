#pragma once
// Template matching on quantised gradient orientations: the first modality
// quantises the image, the labels are spread over T x T blocks, turned into
// eight response maps and linearised, and every template's features add up
// their responses over all positions of the image decimated by T. Positions
// above a per-class threshold become matches.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "zarun/object_detection/candidate_detector/template_matching/LinemodTypes.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateDatabase.h"
#include "zarun/object_detection/candidate_detector/template_matching/modality/Modality.h"

namespace halvern_sdk::zarun {
class ThreadPool;
}

namespace halvern_sdk::zarun::linemod {

class LineMod {
public:
    static constexpr size_t MAX_NUM_FEATURES = kMaxFeaturesPerModality;

    LineMod(data_abstraction::VC_CAMERA camera, const std::vector<int>& T, const ZarunCache* cache);
    ~LineMod();
    LineMod(const LineMod&) = delete;
    LineMod& operator=(const LineMod&) = delete;

    // (largest width, largest height) of the templates that the last
    // template selection left enabled; (0, 0) before the first selection,
    // (-1, -1) when none is enabled. Written and read on the detector's
    // thread.
    std::pair<int32_t, int32_t> maxTemplateSize() const { return m_maxTemplateSize; }

    // Replaces the modalities by those of the file's "modalities" list; an
    // unknown type leaves an empty entry.
    void read(const cv::FileNode& root);
    // Reads one element of a file's "classes" list into its class's
    // database. `cls` 2 takes the class from the node's "class_id". Returns
    // the class read, or 2 when the name is unknown or reading failed.
    data_abstraction::TEMPLATE_CLASS readClass(const cv::FileNode& node,
                                               const data_abstraction::TEMPLATE_CLASS& cls);
    // Per class name, the match threshold in percent; unknown names are
    // reported and skipped.
    void setMatchThreshMap(const std::vector<std::pair<std::string, float>>& thresholds);
    // Enables every template of both classes; run after loading.
    RESULT initTemplateMasks(float scaleTolerance, int rotationTolerance);
    // Enables, per class, the templates inside the scale range that lie near
    // (in scale and rotation) to the listed templates of that class (all of
    // them when the class's list is empty), and updates maxTemplateSize.
    // Each object keeps its own: the detectors of several pipelines on one
    // camera select templates of their own at the same time.
    RESULT setRotationScaleThresholds(const std::array<std::vector<size_t>, 2>& references,
                                      const std::pair<float, float>& scaleRange);
    // Matches one image. `matches` needs at least 2 lists when classIds is
    // empty (classes 0 and 1), else one per class id. modalitySelection -1
    // sums the features of every modality, any other value uses the first
    // only. The lists of the classes asked for are emptied first, so a
    // refused frame leaves them empty. A job that fails makes match throw its
    // exception once all jobs have ended.
    void match(const cv::Mat& source, std::vector<std::vector<Match>>& matches,
               const std::vector<int>& classIds, cv::OutputArrayOfArrays quantizedImages,
               const cv::Mat& mask, int modalitySelection, data_abstraction::ParameterSet* intermediates);
    // idx = the index of the first modality named `name`, 0; else -1 with a
    // report.
    RESULT getModalityIdx(std::string name, int& idx) const;

    // The templates of a class (0 or 1); std::out_of_range otherwise.
    const TemplateDatabase& getDatabase(int templateClass) const { return m_databases.at(templateClass); }
    const std::array<TemplateDatabase, 2>& databases() const { return m_databases; }
    const std::vector<std::shared_ptr<Modality>>& getModalities() const { return m_modalities; }
    // The response maps are sized by the image; a new image size may drop them.
    void clearResponseMaps() { m_responseMaps.clear(); }
    const std::vector<int>& getT() const { return m_T; }
    float getMatchThresh(int templateClass) const { return m_matchThresh.at(templateClass); }
    // 1 = the template takes part in matching; empty before initTemplateMasks.
    const std::vector<uint8_t>& getTemplateMask(int templateClass) const { return m_templateMasks.at(templateClass); }

    // Runs the per-template jobs on this pool instead of the process-wide
    // one (null restores it); tests and benchmarks size the pool this way.
    void setThreadPool(ThreadPool* pool) { m_pool = pool; }

    // The stages of matching, each as a function of its inputs.
    // spread(y, x) = OR of quantized(y + dr, x + dc) over 0 <= dr, dc < T.
    static void spread(const cv::Mat& quantized, cv::Mat& spreadImage, int T);
    // Eight maps: per pixel the response 0..4 of the spread labels to each
    // orientation. The pixel count must be a multiple of 16.
    static void computeResponseMaps(const cv::Mat& spreadImage, std::vector<cv::Mat>& responseMaps);
    // T*T rows, one per offset inside a T x T cell.
    static void linearize(const cv::Mat& responseMap, cv::Mat& linearized, int T);
    // The 8-bit sum of the features' responses at every template position.
    static void similarityMap(const std::vector<cv::Mat>& linearMemories, const Template& templ,
                              const std::vector<Feature>& features, const cv::Size& size, int T,
                              cv::Mat& map);
    static void sumSimilarityMaps(const std::vector<cv::Mat>& maps, cv::Mat& total);
    // The response of a spread byte to an orientation.
    static uint8_t response(uint8_t spreadByte, int orientation);
    // [begin, end) of each chunk of `count` jobs over `workers` workers.
    static std::vector<std::pair<size_t, size_t>> chunkRanges(size_t count, size_t workers);
    // Runs job(i) for i in [0, count) in one chunk per worker (at most
    // maxChunks) on the pool and waits for all of them; then rethrows the
    // first chunk's exception, if any.
    static void parallelFor(ThreadPool& pool, const std::function<void(size_t)>& job, size_t count,
                            size_t maxChunks = SIZE_MAX);

private:
    struct MatchInput {
        const std::vector<cv::Mat>* linearMemories;
        cv::Size size;
        int modalitySelection;
    };

    void matchClass(std::vector<Match>& matches, const MatchInput& input, int templateClass);
    void matchOneTemplate(std::vector<Match>& out, const MatchInput& input, int templateClass,
                          size_t templateIndex) const;
    // The byte additions that matching one template costs.
    uint64_t templateWork(const Template& templ, const MatchInput& input) const;
    ThreadPool& pool() const;

    std::array<TemplateDatabase, 2> m_databases;
    std::vector<std::shared_ptr<Modality>> m_modalities;
    // The eight responses of the last match, kept in the linear layout
    // (they are the linear memories the templates are summed from).
    std::vector<cv::Mat> m_responseMaps;
    std::vector<int> m_T;
    // A class without a configured threshold takes the strictest one.
    std::array<float, 2> m_matchThresh{100.0f, 100.0f};
    float m_scaleTolerance = 0.0f;
    int m_rotationTolerance = 0;
    const ZarunCache* m_cache;
    std::array<std::vector<uint8_t>, 2> m_templateMasks;
    bool m_masksReady = false;
    data_abstraction::VC_CAMERA m_camera;
    std::pair<int32_t, int32_t> m_maxTemplateSize{0, 0};
    int m_modalityMode = 1;
    ThreadPool* m_pool = nullptr;
    // Working images kept between frames.
    cv::Mat m_quantized;
    cv::Mat m_spread;
    cv::Mat m_linearSpread;
};

} // namespace halvern_sdk::zarun::linemod

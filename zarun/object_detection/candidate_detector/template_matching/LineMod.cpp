/*
 * Implements LINE-MOD template matching on quantized gradient orientations. match runs the first
 * modality on the source, spreads each pixel's orientation bits over a T by T block, lays the
 * spread image out as T*T linear memories and turns them into eight per-orientation response maps.
 * Each enabled template then adds, feature by feature, the stretch of the response memory for that
 * feature's orientation and grid phase, and positions above the class threshold become matches.
 * The template masks gate which templates are searched: initTemplateMasks must run before
 * setRotationScaleThresholds or match, which otherwise refuse. One class's templates are matched
 * in chunks on the thread pool, with results merged in template order.
 */
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZARUN_LINEMOD_X86 1
#endif

#include "zarun/object_detection/candidate_detector/template_matching/ThreadPool.h"

namespace halvern_sdk::zarun::linemod {


namespace {

// One process-wide lock for the submissions of every matcher.
std::mutex submitMutex;

// The least work (byte additions of the similarity maps, about 30 us on one
// core) that is worth a chunk of its own: below it, waking one more worker
// costs more than it saves.
constexpr uint64_t kMinChunkWork = uint64_t{1} << 20;

// Circular orientation distance 0 scores 4, distance 1 scores 3, distance 2 scores 1 and anything
// farther 0; with eight orientations the largest distance is 4.
constexpr uint8_t scoreOfDistance(int d)
{
    return d == 0 ? 4 : d == 1 ? 3 : d == 2 ? 1 : 0;
}

// For orientation ori: entries 32*ori + v respond to the low nibble v
// (orientations 0..3), 32*ori + 16 + v to the high nibble (4..7).
constexpr std::array<uint8_t, 256> makeResponseTable()
{
    std::array<uint8_t, 256> table{};
    for (int ori = 0; ori < 8; ++ori) {
        for (int half = 0; half < 2; ++half) {
            for (int v = 0; v < 16; ++v) {
                uint8_t best = 0;
                for (int bit = 0; bit < 4; ++bit) {
                    if ((v & (1 << bit)) == 0) continue;
                    const int o = bit + 4 * half;
                    const int diff = o > ori ? o - ori : ori - o;
                    // The distance wraps around the eight orientations, so 0 and 7 are one step
                    // apart; e.g. orientation 2 against low nibble 8 (bit 3, orientation 3) gives
                    // distance 1 and score 3, and the best bit of a nibble wins.
                    const int d = std::min(diff, 8 - diff);
                    best = std::max(best, scoreOfDistance(d));
                }
                table[32 * ori + 16 * half + v] = best;
            }
        }
    }
    return table;
}

// Built at compile time; 8 orientations times 32 entries fill all 256 bytes.
constexpr std::array<uint8_t, 256> responseTable = makeResponseTable();

// Handles the pixels from `from` to the end, so it can finish the tail left by the SSSE3 path or
// do every pixel.
void responseMapsScalar(const uint8_t* src, size_t count, const std::array<uint8_t*, 8>& maps, size_t from)
{
    for (size_t p = from; p < count; ++p) {
        const int low = src[p] & 15;
        const int high = src[p] >> 4;
        for (int ori = 0; ori < 8; ++ori) {
            maps[ori][p] = std::max(responseTable[32 * ori + low], responseTable[32 * ori + 16 + high]);
        }
    }
}

#ifdef ZARUN_LINEMOD_X86
// 16 pixels per step through a byte shuffle as a 16-entry table look-up.
__attribute__((target("ssse3"))) size_t responseMapsSsse3(const uint8_t* src, size_t count,
                                                          const std::array<uint8_t*, 8>& maps)
{
    const __m128i lowMask = _mm_set1_epi8(0x0F);
    __m128i lowTables[8];
    __m128i highTables[8];
    for (int ori = 0; ori < 8; ++ori) {
        lowTables[ori] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(responseTable.data() + 32 * ori));
        highTables[ori] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(responseTable.data() + 32 * ori + 16));
    }
    size_t p = 0;
    // Returns how many pixels it handled, the largest multiple of 16 not above count; the byte
    // shuffle reads only each index byte's low four bits, and the masks also clear the high bit
    // that would make it output zero.
    for (; p + 16 <= count; p += 16) {
        const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + p));
        const __m128i low = _mm_and_si128(value, lowMask);
        // The 16-bit shift moves bits across byte boundaries; masking with 0x0F keeps only each
        // byte's own high nibble.
        const __m128i high = _mm_and_si128(_mm_srli_epi16(value, 4), lowMask);
        for (int ori = 0; ori < 8; ++ori) {
            const __m128i r = _mm_max_epu8(_mm_shuffle_epi8(lowTables[ori], low),
                                           _mm_shuffle_epi8(highTables[ori], high));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(maps[ori] + p), r);
        }
    }
    return p;
}

bool haveSsse3()
{
    // Checked once per process, on first use.
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}
#endif

// Adds with wrap-around modulo 256, not saturation; at most 4 per feature keeps up to 63 features
// exact (252).
inline void addBytes(uint8_t* dst, const uint8_t* src, int count)
{
    int j = 0;
#ifdef ZARUN_LINEMOD_X86
    for (; j + 16 <= count; j += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j), _mm_add_epi8(a, b));
    }
#endif
    for (; j < count; ++j) dst[j] = static_cast<uint8_t>(dst[j] + src[j]);
}

// The number of template positions, in row-major order of the decimated
// image; 0 or less when the template is larger than the image.
int64_t positionCount(const Template& templ, const cv::Size& size, int T)
{
    // Example: 640 by 480 image, T 4, template 60 by 80: W 160, H 120, wf 15, hf 20, giving 145 +
    // 100*160 + 1 = 16146, the row-major index of the last valid top-left cell plus one; columns
    // past W-wf in earlier rows are counted too.
    const int64_t W = size.width / T;
    const int64_t H = size.height / T;
    const int64_t wf = (static_cast<int64_t>(templ.width) - 1) / T + 1;
    const int64_t hf = (static_cast<int64_t>(templ.height) - 1) / T + 1;
    return (W - wf) + (H - hf) * W + 1;
}

} // namespace

LineMod::LineMod(data_abstraction::VC_CAMERA camera, const std::vector<int>& T, const ZarunCache* cache)
    : m_T(T), m_cache(cache), m_camera(camera)
{
}

LineMod::~LineMod() = default;

// An injected pool takes precedence over the process-wide instance.
ThreadPool& LineMod::pool() const { return m_pool != nullptr ? *m_pool : ThreadPool::instance(); }

void LineMod::read(const cv::FileNode& root)
{
    // Reading replaces every previous modality, one per entry of the modalities node.
    m_modalities.clear();
    const cv::FileNode list = root["modalities"];
    for (cv::FileNodeIterator it = list.begin(); it != list.end(); ++it) {
        m_modalities.push_back(createModality(*it, m_camera, m_modalityMode, m_cache));
    }
}

data_abstraction::TEMPLATE_CLASS LineMod::readClass(const cv::FileNode& node,
                                                    const data_abstraction::TEMPLATE_CLASS& cls)
{
    data_abstraction::TEMPLATE_CLASS classId = cls;
    // Given no class, the node's class_id name decides; an unknown name returns NOT_SET without
    // reading, and a class outside the databases makes at() throw.
    if (classId == data_abstraction::TEMPLATE_CLASS_NOT_SET) {
        classId = TEMPLATE_CLASS_NAME_MAP::get(static_cast<std::string>(node["class_id"]));
        if (classId == data_abstraction::TEMPLATE_CLASS_NOT_SET) return classId;
    }
    if (m_databases.at(classId).read(node) != RESULT_OK) {
        ZARUN_REPORT_ERROR("Class reading failed.");
        return data_abstraction::TEMPLATE_CLASS_NOT_SET;
    }
    return classId;
}

void LineMod::setMatchThreshMap(const std::vector<std::pair<std::string, float>>& thresholds)
{
    // Unknown names are reported and skipped; a repeated name keeps its last value.
    for (const auto& [name, value] : thresholds) {
        const data_abstraction::TEMPLATE_CLASS cls = TEMPLATE_CLASS_NAME_MAP::get(name);
        if (cls == data_abstraction::TEMPLATE_CLASS_NOT_SET) {
            ZARUN_REPORT_ERROR("The class name doesn't exist");
            continue;
        }
        m_matchThresh[cls] = value;
    }
}

RESULT LineMod::initTemplateMasks(float scaleTolerance, int rotationTolerance)
{
    for (int cls = 0; cls < 2; ++cls) {
        // Every template of both classes starts enabled, sized to the databases as they are now.
        m_templateMasks[cls].assign(m_databases[cls].size(), 1);
    }
    m_masksReady = true;
    m_scaleTolerance = scaleTolerance;
    m_rotationTolerance = rotationTolerance;
    return RESULT_OK;
}

RESULT LineMod::setRotationScaleThresholds(const std::array<std::vector<size_t>, 2>& references,
                                           const std::pair<float, float>& scaleRange)
{
    if (!m_masksReady) {
        ZARUN_REPORT_ERROR("The template masks are not initialised");
        return RESULT_FAILURE;
    }
    std::pair<int32_t, int32_t> largest{-1, -1};
    for (int cls = 0; cls < 2; ++cls) {
        const TemplateDatabase& database = m_databases[cls];
        std::vector<uint8_t>& mask = m_templateMasks[cls];
        // A database read again after the masks were made gets a new mask.
        mask.assign(database.size(), 0);
        std::vector<const Template*> refs;
        for (size_t index : references[cls]) {
            if (index < database.size()) {
                refs.push_back(&database.getTemplate(index));
            } else {
                ZARUN_REPORT_WARNING("Template selection: reference " + std::to_string(index) +
                                     " is not a template of class " + std::to_string(cls));
            }
        }
        for (size_t i = 0; i < database.size(); ++i) {
            const Template& t = database.getTemplate(i);
            if (t.scale < scaleRange.first || t.scale > scaleRange.second) continue;
            // When every reference of a class is out of range, refs is empty, the loop below never
            // runs and all that class's templates stay disabled, unlike a class given no
            // references.
            if (references[cls].empty()) {
                mask[i] = 1;
            } else {
                bool scaleNear = false;
                bool rotationNear = false;
                for (const Template* r : refs) {
                    scaleNear = scaleNear || (r->scale - m_scaleTolerance <= t.scale &&
                                              t.scale <= r->scale + m_scaleTolerance);
                    rotationNear = rotationNear ||
                                   (static_cast<int64_t>(r->rotation) - m_rotationTolerance <= t.rotation &&
                                    t.rotation <= static_cast<int64_t>(r->rotation) + m_rotationTolerance);
                    mask[i] = (scaleNear && rotationNear) ? 1 : 0;
                    if (mask[i] == 1) break;
                }
            }
            if (mask[i] == 1) {
                largest.first = std::max(largest.first, t.width);
                largest.second = std::max(largest.second, t.height);
            }
        }
    }
    m_maxTemplateSize = largest;
    return RESULT_OK;
}

// Returns the first modality with this name; on a miss idx stays -1, a message goes to standard
// error and the result is a failure.
RESULT LineMod::getModalityIdx(std::string name, int& idx) const
{
    idx = -1;
    for (size_t i = 0; i < m_modalities.size(); ++i) {
        if (m_modalities[i] && m_modalities[i]->name() == name) {
            idx = static_cast<int>(i);
            return RESULT_OK;
        }
    }
    data_abstraction::reportMessage("PatchComparer::getModalityIdx",
                                    "Considered modality is not present in the template matcher", 2,
                                    std::cerr);
    return RESULT_FAILURE;
}

void LineMod::match(const cv::Mat& source, std::vector<std::vector<Match>>& matches,
                    const std::vector<int>& classIds, cv::OutputArrayOfArrays quantizedImages,
                    const cv::Mat& mask, int modalitySelection, data_abstraction::ParameterSet* intermediates)
{
    // Whatever ends this call early, the caller must not read the previous
    // frame's matches as this frame's. Lists past the classes asked for are
    // not this call's and keep their content.
    const size_t listsNeeded = classIds.empty() ? 2 : classIds.size();
    for (size_t i = 0; i < listsNeeded && i < matches.size(); ++i) matches[i].clear();
    // A 1 by 1 placeholder is written first, so an early return never leaves the previous frame's
    // quantized image in the output.
    if (quantizedImages.needed()) quantizedImages.create(1, 1, CV_8U);
    CV_Assert(mask.empty() || mask.size() == source.size());

    if (matches.size() < listsNeeded) {
        ZARUN_REPORT_ERROR("Not enough match lists: " + std::to_string(matches.size()) + " for " +
                           std::to_string(listsNeeded) + " classes");
        return;
    }
    // Only the first modality is processed and quantized, and only the first block size in m_T is
    // used for spreading.
    if (m_modalities.empty() || !m_modalities.front() || m_T.empty() || m_T.front() <= 0) {
        ZARUN_REPORT_ERROR("The matcher has no modality or no block size to match with");
        return;
    }
    if (!m_masksReady) {
        ZARUN_REPORT_ERROR("The template masks are not initialised");
        return;
    }

    Modality& first = *m_modalities.front();
    if (const RESULT r = first.process(source, mask, intermediates); r != RESULT_OK) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(r, __FILE__, __LINE__));
        return;
    }
    if (const RESULT r = first.quantize(m_quantized); r != RESULT_OK) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(r, __FILE__, __LINE__));
        return;
    }

    const int T = m_T.front();
    spread(m_quantized, m_spread, T);
    // A response depends on its own pixel only, so the spread image is
    // linearised once and the eight responses are computed on that layout:
    // the same linear memories as linearising eight response maps, for an
    // eighth of the strided copying.
    CV_Assert((m_spread.rows * m_spread.cols) % 16 == 0);
    linearize(m_spread, m_linearSpread, T);
    computeResponseMaps(m_linearSpread, m_responseMaps);

    if (quantizedImages.needed()) {
        quantizedImages.create(m_quantized.size(), CV_8U, 0);
        m_quantized.copyTo(quantizedImages.getMatRef(0));
    }

    // The response maps serve directly as the linear memories the similarity maps read.
    const MatchInput input{&m_responseMaps, m_quantized.size(), modalitySelection};
    if (classIds.empty()) {
        matchClass(matches[0], input, 0);
        matchClass(matches[1], input, 1);
    } else {
        for (size_t i = 0; i < classIds.size(); ++i) matchClass(matches[i], input, classIds[i]);
    }
    // Each list is sorted with Match's own ordering, including any list past the classes asked
    // for.
    for (std::vector<Match>& list : matches) std::sort(list.begin(), list.end());
}

void LineMod::matchClass(std::vector<Match>& matches, const MatchInput& input, int templateClass)
{
    matches.clear();
    const TemplateDatabase& database = m_databases.at(templateClass);
    const std::vector<uint8_t>& mask = m_templateMasks[templateClass];
    // Only the enabled templates cost anything, and a chunk must carry enough
    // of that cost to be worth waking a worker for: the chunks are sized by
    // the byte additions they hold, at most one per worker. Results go to one
    // list per enabled template, merged in index order, so the chunking never
    // shows in the matches.
    std::vector<size_t> enabled;
    uint64_t work = 0;
    for (size_t i = 0; i < database.size() && i < mask.size(); ++i) {
        if (mask[i] == 0) continue;
        enabled.push_back(i);
        work += templateWork(database.getTemplate(i), input);
    }
    std::vector<std::vector<Match>> perTemplate(enabled.size());
    // Example: 5,000,000 byte additions divided by 2^20 gives 4, so up to 5 chunks; parallelFor
    // then caps that at the pool's thread count.
    const size_t chunks = static_cast<size_t>(std::min<uint64_t>(work / kMinChunkWork + 1, SIZE_MAX));
    parallelFor(
        pool(), [&](size_t j) { matchOneTemplate(perTemplate[j], input, templateClass, enabled[j]); },
        enabled.size(), chunks);
    for (const std::vector<Match>& list : perTemplate) matches.insert(matches.end(), list.begin(), list.end());
}

uint64_t LineMod::templateWork(const Template& templ, const MatchInput& input) const
{
    const int64_t positions = positionCount(templ, input.size, m_T.back());
    if (positions <= 0) return 0;
    // With a modality selection other than -1 only the first modality is counted, as in
    // matchOneTemplate.
    const size_t k = input.modalitySelection == -1 ? m_modalities.size() : 1;
    uint64_t features = 0;
    for (size_t m = 0; m < k && m < m_modalities.size(); ++m) {
        if (!m_modalities[m]) continue;
        const MODALITY type = m_modalities[m]->getType();
        if (type >= 0 && type < kNumModalities) features += templ.features[type].size();
    }
    // The pass over the summed map costs about one more feature.
    return (features + 1) * static_cast<uint64_t>(positions);
}

void LineMod::matchOneTemplate(std::vector<Match>& out, const MatchInput& input, int templateClass,
                               size_t templateIndex) const
{
    const std::vector<uint8_t>& mask = m_templateMasks[templateClass];
    if (templateIndex >= mask.size() || mask[templateIndex] == 0) return;
    const Template& templ = m_databases[templateClass].getTemplate(templateIndex);
    const size_t k = input.modalitySelection == -1 ? m_modalities.size() : 1;
    const int T = m_T.back();
    // A template larger than the image has no position (and no match).
    const int64_t positions = positionCount(templ, input.size, T);
    if (positions <= 0) return;

    int nf = 0;
    // Each worker keeps its map buffers from template to template.
    thread_local std::vector<cv::Mat> maps;
    size_t used = 0;
    for (size_t m = 0; m < k && m < m_modalities.size(); ++m) {
        if (!m_modalities[m]) continue;
        const MODALITY type = m_modalities[m]->getType();
        if (type < 0 || type >= kNumModalities) continue;
        const std::vector<Feature>& features = templ.features[type];
        nf += static_cast<int>(features.size());
        if (maps.size() <= used) maps.emplace_back();
        // Maps are indexed by the modalities used, not by their position, so a skipped modality
        // leaves no gap.
        similarityMap(*input.linearMemories, templ, features, input.size, T, maps[used]);
        ++used;
    }
    if (used == 0) return;

    // Each feature scores at most 4, so a total reaches at most 4nf, and the similarity maps a
    // total of 2nf to 0 and 4nf to 100. Example: nf 50 and class threshold 60: 2nf is 100, the raw
    // threshold truncates 160.5 to 160, and a position needs a total above 160, i.e. similarity
    // above 60.
    const float twoNf = 2.0f * static_cast<float>(nf);
    const int rawThreshold = static_cast<int>(m_matchThresh[templateClass] / 100.0f * twoNf + twoNf + 0.5f);
    const int W = input.size.width / T;
    // Reported positions are the centre of the T by T cell: offset 1 for T 4, 2 for T 5; with W
    // 160 and T 4, position 161 gives x 5 and y 5.
    const int offset = T / 2 + (T % 2) - 1;
    const auto emit = [&](int64_t j, int total) {
        Match m;
        m.x = static_cast<int>(j % W) * T + offset;
        m.y = static_cast<int>(j / W) * T + offset;
        m.similarity = (static_cast<float>(total) - twoNf) * 100.0f / twoNf;
        m.classId = templateClass;
        m.templateId = static_cast<int>(templateIndex);
        out.push_back(m);
    };
    // Positions past the count are never written and stay 0, below any
    // threshold.
    if (used == 1) {
        const uint8_t* map = maps.front().ptr<uint8_t>();
        for (int64_t j = 0; j < positions; ++j) {
            // A single map is read as bytes; with several, they are first summed into 16-bit
            // values.
            if (map[j] > rawThreshold) emit(j, map[j]);
        }
    } else {
        cv::Mat total;
        sumSimilarityMaps(std::vector<cv::Mat>(maps.begin(), maps.begin() + static_cast<std::ptrdiff_t>(used)), total);
        const uint16_t* sums = total.ptr<uint16_t>();
        for (int64_t j = 0; j < positions; ++j) {
            if (sums[j] > rawThreshold) emit(j, sums[j]);
        }
    }
}

// Each output pixel is the OR of the quantized pixels in the T by T block that starts at it and
// extends right and down; near the right and bottom edges only the part inside the image counts.
// Example: T 2 makes pixel (r,c) the OR of (r,c), (r,c+1), (r+1,c) and (r+1,c+1).
void LineMod::spread(const cv::Mat& quantized, cv::Mat& spreadImage, int T)
{
    // The buffer is reused, unless it is the input itself.
    if (spreadImage.data == quantized.data) spreadImage.release();
    spreadImage.create(quantized.size(), CV_8U);
    // Cleared first because the OR loop only ever adds bits.
    spreadImage.setTo(0);
    for (int dr = 0; dr < T; ++dr) {
        for (int dc = 0; dc < T; ++dc) {
            const int rows = quantized.rows - dr;
            const int cols = quantized.cols - dc;
            if (rows <= 0 || cols <= 0) continue;
            cv::Mat target = spreadImage(cv::Rect(0, 0, cols, rows));
            cv::bitwise_or(target, quantized(cv::Rect(dc, dr, cols, rows)), target);
        }
    }
}

// One pixel's response through the same table as the bulk paths: the better of its low-nibble and
// high-nibble entries.
uint8_t LineMod::response(uint8_t spreadByte, int orientation)
{
    return std::max(responseTable[32 * orientation + (spreadByte & 15)],
                    responseTable[32 * orientation + 16 + (spreadByte >> 4)]);
}

// Reuses the eight maps when they already have the source size; a map is rebuilt if it is not
// continuous or of another type, since both paths write it as one flat array. A non-continuous
// source is cloned for the same reason.
void LineMod::computeResponseMaps(const cv::Mat& src, std::vector<cv::Mat>& responseMaps)
{
    CV_Assert((src.rows * src.cols) % 16 == 0);
    if (responseMaps.empty() || responseMaps[0].size() != src.size()) {
        responseMaps.resize(8);
        for (cv::Mat& map : responseMaps) map.create(src.size(), CV_8U);
    }
    const cv::Mat source = src.isContinuous() ? src : src.clone();
    std::array<uint8_t*, 8> maps{};
    for (int ori = 0; ori < 8; ++ori) {
        if (!responseMaps[ori].isContinuous() || responseMaps[ori].size() != src.size() ||
            responseMaps[ori].type() != CV_8U) {
            responseMaps[ori].create(src.size(), CV_8U);
        }
        maps[ori] = responseMaps[ori].ptr<uint8_t>();
    }
    const size_t count = static_cast<size_t>(src.rows) * static_cast<size_t>(src.cols);
    size_t done = 0;
#ifdef ZARUN_LINEMOD_X86
    if (haveSsse3()) done = responseMapsSsse3(source.ptr<uint8_t>(), count, maps);
#endif
    responseMapsScalar(source.ptr<uint8_t>(), count, maps, done);
}

// Row rowStart*T + colStart holds every T-th pixel from that phase, in row-major order of the
// decimated grid; with T 4, row 5 is phase (1,1). Both dimensions must be multiples of T.
void LineMod::linearize(const cv::Mat& responseMap, cv::Mat& linearized, int T)
{
    CV_Assert(responseMap.rows % T == 0);
    CV_Assert(responseMap.cols % T == 0);
    const int W = responseMap.cols / T;
    const int H = responseMap.rows / T;
    linearized.create(T * T, W * H, CV_8U);
    for (int rowStart = 0; rowStart < T; ++rowStart) {
        for (int colStart = 0; colStart < T; ++colStart) {
            uint8_t* memory = linearized.ptr<uint8_t>(rowStart * T + colStart);
            for (int r = rowStart; r < responseMap.rows; r += T) {
                const uint8_t* row = responseMap.ptr<uint8_t>(r);
                for (int c = colStart; c < responseMap.cols; c += T) *memory++ = row[c];
            }
        }
    }
}

void LineMod::similarityMap(const std::vector<cv::Mat>& linearMemories, const Template& templ,
                            const std::vector<Feature>& features, const cv::Size& size, int T, cv::Mat& map)
{
    const int W = size.width / T;
    const int H = size.height / T;
    if (!map.isContinuous()) map.release();
    map.create(H, W, CV_8U); // reuses the caller's buffer
    uint8_t* dst = map.ptr<uint8_t>();
    const size_t cells = static_cast<size_t>(W) * static_cast<size_t>(H);
    const int64_t positions = std::max<int64_t>(0, positionCount(templ, size, T));
    // The first feature's row is copied rather than added to a cleared map,
    // so only the cells past the last position are ever cleared: clearing
    // the whole map per template cost about a sixth of matching.
    bool written = false;
    if (positions > 0) {
        for (const Feature& f : features) {
            // Features outside the image contribute nothing.
            if (f.x < 0 || f.x >= size.width || f.y < 0 || f.y >= size.height) continue;
            // Guards a template that was never checked against its own box.
            if (f.label < 0 || f.label > 7 || f.x >= templ.width || f.y >= templ.height) continue;
            // The row is the linear memory of the feature's orientation at its grid phase, offset
            // by the feature's cell; reading `positions` consecutive cells gives the feature's
            // response at every template position, and with the feature inside the template box
            // the last cell read is at most W*H-1.
            const uint8_t* source = linearMemories[f.label].ptr<uint8_t>((f.y % T) * T + (f.x % T)) +
                                    static_cast<ptrdiff_t>(f.y / T) * W + f.x / T;
            if (written) {
                addBytes(dst, source, static_cast<int>(positions));
            } else {
                std::memcpy(dst, source, static_cast<size_t>(positions));
                written = true;
            }
        }
    }
    const size_t cleared = written ? static_cast<size_t>(positions) : 0;
    // With no usable feature the whole map is cleared, so the template scores 0 everywhere.
    if (cleared < cells) std::memset(dst + cleared, 0, cells - cleared);
}

// An empty list yields an empty total; a single map is only widened to 16 bits.
void LineMod::sumSimilarityMaps(const std::vector<cv::Mat>& maps, cv::Mat& total)
{
    if (maps.empty()) {
        total.release();
        return;
    }
    maps[0].convertTo(total, CV_16U);
    if (maps.size() == 1) return;
    cv::Mat next;
    for (size_t i = 1; i < maps.size(); ++i) {
        maps[i].convertTo(next, CV_16U);
        cv::add(total, next, total, cv::noArray(), CV_16U); // saturating
    }
}

// Returns max(1, workers) ranges covering 0 to count in order; the chunk size is count/chunks + 1,
// so trailing ranges may be empty. Example: 10 items over 4 gives [0,3), [3,6), [6,9), [9,10); 2
// items over 4 gives two single items and two empty ranges.
std::vector<std::pair<size_t, size_t>> LineMod::chunkRanges(size_t count, size_t workers)
{
    const size_t chunks = std::max<size_t>(1, workers);
    const size_t chunkSize = count / chunks + 1;
    std::vector<std::pair<size_t, size_t>> ranges;
    ranges.reserve(chunks);
    size_t begin = 0;
    for (size_t c = 0; c < chunks; ++c) {
        const size_t end = std::min(begin + chunkSize, count);
        ranges.emplace_back(begin, end);
        begin = end;
    }
    return ranges;
}

void LineMod::parallelFor(ThreadPool& pool, const std::function<void(size_t)>& job, size_t count,
                          size_t maxChunks)
{
    // Runs job(i) for every index below count in at most the smaller of the pool's thread count
    // and maxChunks (at least 1), and blocks until every chunk has ended.
    const size_t chunks = std::min<size_t>(pool.threadCount(), std::max<size_t>(1, maxChunks));
    std::vector<std::future<RESULT>> futures;
    futures.reserve(chunks);
    try {
        for (const auto& [begin, end] : chunkRanges(count, chunks)) {
            std::lock_guard<std::mutex> lock(submitMutex);
            // Each chunk captures job by reference, which is why every future is waited on before
            // this function returns or rethrows.
            futures.push_back(pool.submit([&job, begin = begin, end = end]() -> RESULT {
                for (size_t i = begin; i < end; ++i) job(i);
                return RESULT_OK;
            }));
        }
    } catch (...) {
        // The chunks already queued refer to `job`: they must end before it
        // goes out of scope.
        for (std::future<RESULT>& f : futures) f.wait();
        throw;
    }
    for (std::future<RESULT>& f : futures) f.wait();
    // Every chunk has ended; a failed one must not pass for partial success.
    for (std::future<RESULT>& f : futures) f.get();
}

} // namespace halvern_sdk::zarun::linemod

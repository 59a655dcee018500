/*
 * Sets up and moves the bundle of shared modules of one pipeline. init checks the ring sizes
 * against the rectified frame size, builds new rings, creates the configured colour model and then
 * initialises the modules one after another, stopping at the first failure. update passes a zone
 * move to the handler first and then to the modules that read it. Both run between frames, so the
 * module pointers stay fixed while the workers use them.
 */
#include "zarun/shared_modules/ZarunCache.h"

#include <cstdint>
#include <string>
#include <utility>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::failedCalleeMessage;
using data_abstraction::ParameterReader;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::PIPELINE_MODULE_PARAMS;

namespace {

// What the rectified-frame ring may come to keep.
constexpr int64_t kMostRingBytes = int64_t{1} << 30;

} // namespace

// The colour model and the three rings given here are replaced by init. The other modules are kept
// and only initialised.
ZarunCache::ZarunCache(std::shared_ptr<PhysicalROIHandler> physicalRoiHandler,
                       std::shared_ptr<FeedbackCand> feedbackCand, std::shared_ptr<FrameCache> frameCache,
                       std::shared_ptr<IColorModel> colorModel,
                       std::shared_ptr<DescriptorBuilder> descriptorBuilder,
                       std::shared_ptr<RawFrameBuffer> rawFrameBuffer,
                       std::shared_ptr<RemappedBandedFrameBuffer> remappedBandedFrameBuffer,
                       std::shared_ptr<RemappedFrameBuffer> remappedFrameBuffer)
    : m_physicalRoiHandler(std::move(physicalRoiHandler)),
      m_feedbackCand(std::move(feedbackCand)),
      m_frameCache(std::move(frameCache)),
      m_colorModel(std::move(colorModel)),
      m_descriptorBuilder(std::move(descriptorBuilder)),
      m_rawFrameBuffer(std::move(rawFrameBuffer)),
      m_remappedBandedFrameBuffer(std::move(remappedBandedFrameBuffer)),
      m_remappedFrameBuffer(std::move(remappedFrameBuffer))
{
}

RESULT ZarunCache::init(const std::shared_ptr<HalvRectification> rectification, const ParameterSet& params,
                        std::map<std::string, PIPELINE_MODULE_PARAMS>& sharedModules)
{
    int size = 0;
    int history = 0;
    ParameterReader read(params);
    // Each read runs in turn; errors are collected in the reader and tested together below.
    read("remapped_frame_buffer_size", size)("remapped_frame_buffer_history", history);
    read.requireFrameHistory("remapped_frame_buffer_size", size);
    // Nothing in the cache has changed yet when a read fails.
    if (!read.ok()) return read.result();
    // The rings must never be empty, and the flow-control pipeline refreshes
    // `history` ring entries after a zone move.
    if (size < 1) {
        ZARUN_REPORT_ERROR("remapped_frame_buffer_size must be at least 1");
        return RESULT_BAD_PARAMETER;
    }
    // For example, size 4 allows a history of 0 to 4.
    if (history < 0 || history > size) {
        ZARUN_REPORT_ERROR("remapped_frame_buffer_history must lie between 0 and remapped_frame_buffer_size");
        return RESULT_BAD_PARAMETER;
    }
    // Every entry comes to hold a rectified colour pair of up to a whole
    // frame, and entries are never freed while the ring lives.
    if (rectification) {
        // Rows times columns times three channels times two cameras, in 64 bits. A 1280 x 720
        // frame gives 5,529,600 bytes a pair, so sizes up to 194 stay within the 1 GiB limit and
        // 195 is refused.
        const int64_t pairBytes = int64_t{rectification->rows()} * rectification->cols() * 3 * 2;
        if (pairBytes * size > kMostRingBytes) {
            ZARUN_REPORT_ERROR("remapped_frame_buffer_size " + std::to_string(size) + " would keep " +
                               std::to_string(pairBytes * size >> 20) + " MiB of rectified " +
                               std::to_string(rectification->cols()) + " x " +
                               std::to_string(rectification->rows()) + " frames, more than " +
                               std::to_string(kMostRingBytes >> 20) + " MiB");
            return RESULT_BAD_PARAMETER;
        }
    }
    // Only the modules that are kept need to exist; the colour model and rings are created below.
    if (!m_physicalRoiHandler || !m_feedbackCand || !m_frameCache || !m_descriptorBuilder) {
        ZARUN_REPORT_ERROR("The cache lacks a shared module");
        return RESULT_FAILURE;
    }
    // From here on a later failure leaves the new sizes, rectification and rings in place.
    m_remappedFrameBufferSize = size;
    m_remappedFrameBufferHistory = history;

    m_rectification = rectification;

    const auto ringSize = static_cast<size_t>(size);
    // Rings of `size` entries, except the banded ring, which holds a single entry.
    m_remappedFrameBuffer = std::make_shared<RemappedFrameBuffer>(ringSize);
    m_rawFrameBuffer = std::make_shared<RawFrameBuffer>(ringSize);
    m_remappedBandedFrameBuffer = std::make_shared<RemappedBandedFrameBuffer>(1);
    // The frame cache must not keep a view of the buffers just dropped.
    m_frameCache->setFrame(data_abstraction::ZarunFrame{});

    // Without a colour model the pipeline's reset would call a missing one.
    const auto colorEntry = sharedModules.find("color_model");
    // The rings are already replaced when this check fails.
    if (colorEntry == sharedModules.end()) {
        ZARUN_REPORT_ERROR("Shared module color_model not found!");
        return RESULT_BAD_PARAMETER;
    }
    // The old model is kept if no model of this type can be created.
    std::shared_ptr<IColorModel> model(IColorModel::create(colorEntry->second.type));
    if (!model) {
        ZARUN_REPORT_ERROR("Unknown color model type: " + colorEntry->second.type);
        return RESULT_BAD_PARAMETER;
    }
    m_colorModel = std::move(model);

    // An absent entry leaves that module untouched, with no error.
    if (const auto it = sharedModules.find("appearance_descriptor"); it != sharedModules.end()) {
        ZARUN_CHECK(m_descriptorBuilder->init(it->second.params));
    }
    // The new model is initialised only after the appearance descriptor builder.
    ZARUN_CHECK(m_colorModel->init(colorEntry->second.params));
    // "frame_cache" takes no parameters.
    if (const auto it = sharedModules.find("feedback_cand"); it != sharedModules.end()) {
        ZARUN_CHECK(m_feedbackCand->init(it->second.params));
    }
    if (const auto it = sharedModules.find("interaction_zone_handler"); it != sharedModules.end()) {
        // This changes the caller's map entry, which keeps the merged keys afterwards.
        it->second.params.merge(params);
        ZARUN_CHECK(m_physicalRoiHandler->init(it->second.params));
    }
    return RESULT_OK;
}

// Const only for the cache itself; the modules behind the pointers change.
RESULT ZarunCache::update(const PhysicalROI& roi) const
{
    if (!m_physicalRoiHandler || !m_descriptorBuilder || !m_feedbackCand || !m_frameCache ||
        !m_remappedFrameBuffer) {
        ZARUN_REPORT_ERROR("The cache lacks a shared module");
        return RESULT_FAILURE;
    }
    // The handler moves first because the descriptor builders and feedback candidates read the
    // updated handler.
    ZARUN_CHECK(m_physicalRoiHandler->update(roi, ROI_HANDLER_WINDOW));
    ZARUN_CHECK(m_descriptorBuilder->updateROI(*m_remappedFrameBuffer, *m_frameCache, *m_physicalRoiHandler));
    ZARUN_CHECK(m_feedbackCand->updateROI(*m_physicalRoiHandler));
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun

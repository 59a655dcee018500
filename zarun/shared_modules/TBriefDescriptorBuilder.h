#pragma once
// The TBRIEF appearance descriptor: 64 pixel-pair tests whose points are
// pairs of inner stereo features of the template that matched the candidate,
// so the tests follow the finger's shape and pose. Values above 6 set a bit
// in the first 8 bytes, values below 3 in the last 8.
//
// Threads: a builder has no lock; the appearance-descriptor module serialises
// the computations of one builder and never runs them while process replaces
// the image.

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/DatabaseReference.h"
#include "data_abstraction/ErrorReport.h"
#include "zarun/shared_modules/DescriptorBuilder.h"
#include "zarun/shared_modules/FrameCache.h"

namespace halvern_sdk::zarun::appearance_descriptor {

class Tbrief {
public:
    static constexpr int kTests = 64;
    using Bytes = std::array<uint8_t, 16>;
    // Per test the two points, as offsets from the candidate position.
    using TestPoints = std::array<std::array<cv::Point, 2>, kTests>;

    // Deep copy of the image; -1 (reported) for an image without pixels.
    RESULT setImage(const FrameDescriptor& image);

    // One pattern entry per database entry, from the "StereoSADInternal"
    // features of each template minus its anchor; the feature pairs are drawn
    // once from a generator seeded right before the draws, so the same count
    // of features in template 0 always gives the same pairs. -1 (reported,
    // pattern left empty) when the database holds no templates or template 0
    // has fewer than two such features. A template with fewer features than
    // the pairs need gets no tests: candidates of it are refused.
    RESULT buildTestPattern(const data_abstraction::Database& database);

    // The 16 bytes of a candidate. A test point within one pixel of the image
    // border gives the warning "Out of bound feature", result 0 and 16 zero
    // bytes. -1 (reported) without an image, or when the pattern has no
    // tests for the candidate's entry.
    RESULT compute(const data_abstraction::Candidate2D& candidate, Bytes& out) const;

    // The number 0..9 of the nine neighbourhood comparisons of the third
    // channel that hold.
    int pairTest(const cv::Point& p1, const cv::Point& p2) const;
    static void packDescriptor(const std::array<int, kTests>& values, Bytes& out);

    bool hasPattern() const { return !m_pattern.empty(); }
    const std::vector<std::vector<TestPoints>>& pattern() const { return m_pattern; }
    // The feature pairs (i, j) of the last pattern built.
    const std::array<std::pair<int, int>, kTests>& pairs() const { return m_pairs; }

private:
    cv::Mat m_image;
    // Index: database entry; an empty element marks an entry without tests.
    std::vector<std::vector<TestPoints>> m_pattern;
    std::array<std::pair<int, int>, kTests> m_pairs{};
};

class TBriefDescriptorBuilder : public ConcreteDescriptorBuilder {
public:
    int getType() const override { return data_abstraction::DESCRIPTOR_TBRIEF; }
    // Reads nothing; the zone does not matter.
    RESULT init(const data_abstraction::ParameterSet& params, const data_abstraction::PhysicalROI& roi) override;
    // Takes the camera's smoothed image from the frame cache.
    RESULT process(const FrameCache& frameCache, const data_abstraction::ZarunFrame& frame,
                   const data_abstraction::VC_CAMERA camera) override;
    RESULT computeDescriptor(const FrameCache& frameCache, data_abstraction::Candidate3D& candidate,
                             const data_abstraction::VC_CAMERA camera) override;
    RESULT computeDescriptor(const FrameCache& frameCache, data_abstraction::Candidate2D& candidate,
                             const data_abstraction::VC_CAMERA camera) override;

    const Tbrief& tbrief() const { return m_tbrief; }

private:
    // The candidate's descriptor bytes; the pattern is built on first use.
    RESULT describe(const data_abstraction::Candidate2D& candidate, Tbrief::Bytes& out);

    Tbrief m_tbrief;
};

} // namespace halvern_sdk::zarun::appearance_descriptor

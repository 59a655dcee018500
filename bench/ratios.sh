#!/usr/bin/env bash
# Runs the benchmark executables that hold baselines, each in one process
# pinned to the given cores, with the given number of repetitions, and prints
# every benchmark's ratio to its baseline: the ratio of the fastest
# repetitions and the ratio of the medians, by the clock both are timed with
# (wall, the process's CPU time, or the calling thread's), with the load of
# the machine before and after each executable. The repetitions of an
# executable's benchmarks are interleaved at random, so that a benchmark and
# its baseline meet the same changes of the machine's load. Where both sides
# also measure the process's CPU time beside the wall time, the ratio of
# their median CPU times follows: it is far less disturbed by a busy
# machine than the wall time.
#
# usage: bench/ratios.sh [build folder] [cores] [repetitions] [benchmark flags...]
#   e.g. bench/ratios.sh build 2,3 3
# With BENCH_RATIOS_OUT set to a folder, the executables' outputs (JSON,
# console, error stream) are kept there; with BENCH_RATIOS_REUSE=1 as well,
# an executable whose JSON is there already is not run again.
#
# Kinds: "same" sets two ways of doing the same work on the same input,
# pools and clock side by side; "floor" sets the benchmark beside a part of
# its own work (its baseline is named "Floor"); "reference" beside other
# work that orients the figure (named "Reference", or a benchmark of its
# own described so in its file). A pair whose sides use different clocks is
# marked "!" and means nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cores=${2:-0,1}
repetitions=${3:-3}
shift $(($# < 3 ? $# : 3))
if [ -n "${BENCH_RATIOS_OUT:-}" ]; then
  out=$BENCH_RATIOS_OUT
  mkdir -p "$out"
  rm -f "$out/stats"
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi

# executable, benchmark, baseline, kind (names without the clock and
# minimum-time parts the library appends)
cat > "$out/pairs" <<'EOF'
platform readDefaultFile/calibration/2 readDefaultFile/calibration/1 floor
platform readDefaultFile/colour/2 readDefaultFile/colour/1 floor
platform readDefaultFile/scene/2 readDefaultFile/scene/1 floor
platform readDefaultFile/templates/2 readDefaultFile/templates/1 floor
platform readDefaultFile/hog/2 readDefaultFile/hog/1 floor
video_capture LayerDecoder/640/480/0 PlainLibjpeg/640/480/0 same
video_capture LayerDecoder/640/480/1 PlainLibjpeg/640/480/1 same
video_capture LayerDecoder/1280/800/0 PlainLibjpeg/1280/800/0 same
video_capture LayerDecoder/1280/800/1 PlainLibjpeg/1280/800/1 same
video_capture LayerDecoderPair/640/480/0 PlainLibjpegPair/640/480/0 same
video_capture LayerDecoderPair/640/480/1 PlainLibjpegPair/640/480/1 same
video_capture LayerDecoderPair/1280/800/0 PlainLibjpegPair/1280/800/0 same
video_capture LayerDecoderPair/1280/800/1 PlainLibjpegPair/1280/800/1 same
video_capture BM_Downscale1280x800_Camera BM_Downscale1280x800_PlainResizesAndCopies same
video_capture BM_RecorderPairs BM_InlineRecording same
video_capture BM_RecorderPairs BM_Floor_PlainWrites floor
video_capture BM_PairsThroughFrameRecorder BM_Reference_PairsThroughVideoRecorder reference
zarun BM_TemplateBasedSparseStereo/input:640/metric:3/error:1 BM_Reference_StereoBM/input:640 reference
zarun BM_TemplateBasedSparseStereo/input:1280/metric:3/error:1 BM_Reference_StereoBM/input:1280 reference
zarun BM_MultiModalDetect_Grey BM_OpenCVDetect_Grey same
zarun BM_UprightClassify BM_Floor_WarpAffineAndCompute floor
zarun BM_HogDetectorOneHypothesis BM_Floor_ClassifyPreCutWindows floor
zarun BM_DenseStereoWholeFrame BM_WholeFrameSGBM3Way same
zarun BM_DenseStereoWholeFrame BM_Floor_WholeFrameBM floor
zarun BM_DenseStereoRoadBand BM_RoadBandSGBM3Way same
zarun BM_DenseStereoRoadBand BM_Floor_RoadBandBM floor
zarun BM_TreeFilterStep2Cells BM_Reference_AggregateBox reference
zarun BM_TreeFilterStep1 BM_Reference_AggregateBox reference
zarun BM_CostVolumeVector BM_CostVolumePlain same
zarun BM_StereoNLCAAloe BM_StereoSGBMAloe same
zarun BM_StereoBMHierarch BM_HierarchBaselineSGBM3Way same
zarun BM_StereoBMHierarch BM_Floor_HierarchBM floor
zarun BM_LightCheck_SameMask BM_Floor_CvtColorCalcHist floor
zarun BM_LightCheck_PipelineMask BM_Floor_CvtColorCalcHist floor
zarun BM_CalibrationFrameWhileTraining BM_Reference_StandardDetectionFrame reference
zarun BM_ListeningCoarseProcessImpl BM_Floor_DenseStereoStageAlone floor
zarun BM_BlobClustering/1 BM_Floor_ContoursAndClosing/1 floor
zarun BM_BlobClustering/5 BM_Floor_ContoursAndClosing/5 floor
zarun BM_BlobClustering/20 BM_Floor_ContoursAndClosing/20 floor
zarun BM_OpticalFlowDetector BM_Floor_OneLucasKanadeCall floor
zarun BM_FlowControlPassThrough BM_Floor_TwoDecodes floor
zarun BM_TrackingFrameWithMover/1 BM_TrackingFrameWithMover/0 floor
zarun BM_SharedStages_PrefetcherExecuter BM_SharedStages_Standard same
zarun BM_MultiplePipelineOfTwo BM_TwoStandardPipelinesInTurn same
zarun BM_Floor_PassThroughRoad BM_Floor_DecodeAndRectify floor
zarun BM_DefaultRoad BM_Floor_PassThroughRoad floor
zarun BM_DefaultRoad BM_DepthOnlySegmentorRoad reference
zarun BM_KeypointContextRoad BM_DefaultRoad floor
zarun BM_PredictingRoad BM_DefaultRoad reference
zarun Magnitude/320 libraryMagnitude/320 same
zarun Magnitude/640 libraryMagnitude/640 same
zarun AdaptiveThreshold/320 libraryAdaptiveThreshold/320 same
zarun AdaptiveThreshold/640 libraryAdaptiveThreshold/640 same
zarun FASTFGC/320 libraryFast/320 same
zarun FASTFGC/640 libraryFast/640 same
zarun NoOverExposed/320 libraryOverExposure/320 same
zarun NoOverExposed/640 libraryOverExposure/640 same
zarun BackgroundSubtraction/320 libraryBackgroundModel/320 same
zarun BackgroundSubtraction/640 libraryBackgroundModel/640 same
zarun SpatialDifference/320 DepthBasedFGC/320 reference
zarun SpatialDifference/640 DepthBasedFGC/640 reference
zarun AdaptiveThresholdPrevious/320 DepthBasedFGC/320 reference
zarun AdaptiveThresholdPrevious/640 DepthBasedFGC/640 reference
zarun TemporalMultiFramesConditional/320 DepthBasedFGC/320 reference
zarun TemporalMultiFramesConditional/640 DepthBasedFGC/640 reference
zarun TemporalMultiKeepLatest/320 DepthBasedFGC/320 reference
zarun TemporalMultiKeepLatest/640 DepthBasedFGC/640 reference
zarun FeedbackMask/320 DepthBasedFGC/320 reference
zarun FeedbackMask/640 DepthBasedFGC/640 reference
zarun PredictedCandidatePositionMask/320 DepthBasedFGC/320 reference
zarun PredictedCandidatePositionMask/640 DepthBasedFGC/640 reference
zarun BM_OrMeanShift/50 BM_Reference_Partition2D/50 reference
zarun BM_OrMeanShift/200 BM_Reference_Partition2D/200 reference
zarun BM_MeanShift3D/100 BM_Reference_Partition3D/100 reference
zarun rectifyPair/0 BM_Floor_PlainRemapPair/0 floor
zarun rectifyPair/1 BM_Floor_PlainRemapPair/1 floor
zarun BM_TemplateDetector/320/240 BM_Floor_LineModBare/320/240 floor
zarun BM_TemplateDetector/640/480 BM_Floor_LineModBare/640/480 floor
zarun BM_TemplateDetectorInvertedDatabase/640/480 BM_TemplateDetector/640/480 floor
zarun BM_TemplateDetectorCropped/320/240 BM_TemplateDetector/320/240 reference
zarun BM_TemplateDetectorCropped/640/480 BM_TemplateDetector/640/480 reference
zarun BM_LineMod/320/100/1 BM_ContribLineMod/320/100 same
zarun BM_LineMod/640/100/1 BM_ContribLineMod/640/100 same
zarun BM_LineMod/1280/100/1 BM_ContribLineMod/1280/100 same
zarun BM_LineMod/320/1000/1 BM_ContribLineMod/320/1000 same
zarun BM_LineMod/640/1000/1 BM_ContribLineMod/640/1000 same
zarun BM_LineMod/1280/1000/1 BM_ContribLineMod/1280/1000 same
zarun BM_LineModSelected/320/100/1 BM_ContribLineModSelected/320/100 same
zarun BM_LineModSelected/320/1000/1 BM_ContribLineModSelected/320/1000 same
zarun BM_Enqueue BM_Floor_CopyToKeptBuffers floor
zarun BM_KeypointContextProcess/threads:1 BM_Reference_OrbBothViews/threads:1 reference
zarun BM_KeypointContextProcess/threads:2 BM_Reference_OrbBothViews/threads:2 reference
zarun BM_KeypointContextProcess/threads:1 BM_Reference_StarFreakBothViews/threads:1 reference
zarun BM_KeypointContextProcess/threads:2 BM_Reference_StarFreakBothViews/threads:2 reference
zarun BM_Reference_StarFreakBothViews/threads:1 BM_Reference_OrbBothViews/threads:1 same
zarun BM_Reference_StarFreakBothViews/threads:2 BM_Reference_OrbBothViews/threads:2 same
zarun BM_MultiTrackFrame/SpeedsLeastCost/10/30 BM_AssociatorFrame/30 reference
zarun BM_MultiTrackFrame/SpeedsSorted/10/30 BM_AssociatorFrame/30 reference
zarun BM_MultiTrackFrame/PatchesLeastCost/10/30 BM_AssociatorFrame/30 reference
zarun BM_AssociatorFrame/1 BM_Floor_KalmanFilterFrame floor
zarun BM_PrioritizerFrame/BayesianDataAssociator BM_AssociatorFrame/30 reference
zarun BM_PrioritizerFrame/MultiWeightSumWithAppearance BM_AssociatorFrame/30 reference
zarun BM_PrioritizerFrame/NewBayesianWithAppearance BM_AssociatorFrame/30 reference
zarun BM_PrioritizerFrame/MultiWeightSum BM_AssociatorFrame/30 reference
zarun BM_PrioritizerFrame/NewBayesian BM_AssociatorFrame/30 reference
zarun BM_PrioritizerFrame/MultiHypothesisImage BM_AssociatorFrame/30 reference
zarun BM_PrioritizerFrame/MultiHypothesisSpace BM_AssociatorFrame/30 reference
zarun BM_SvdSteadyFrame/1000 BM_Reference_SvdSteadyRebuildDataMatrix/1000 reference
zarun BM_SvdSteadyFrame/250 BM_Reference_SvdSteadyRebuildDataMatrix/250 reference
zarun BM_TrackingTailFrame/1 BM_Floor_ThreeListCopies/1 floor
zarun BM_TrackingTailFrame/20 BM_Floor_ThreeListCopies/20 floor
zarun BM_TrackerOfAFrame/1 BM_TrackerOfAFrame/0 floor
zarun BM_TrackerOfAFrame/2 BM_TrackerOfAFrame/0 floor
zarun BM_TrackerOfAFrame/3 BM_TrackerOfAFrame/0 floor
zarun BM_OrFistMeanShift/50 BM_Reference_OrMeanShiftAroundAFist/50 reference
zarun BM_OrFistMeanShift/200 BM_Reference_OrMeanShiftAroundAFist/200 reference
zarun BM_Gradient/0 BM_Floor_GradientOpenCv/0 floor
zarun BM_Gradient/1 BM_Floor_GradientOpenCv/1 floor
zarun BM_Texture/0 BM_Floor_TextureOpenCv/0 floor
zarun BM_Texture/1 BM_Floor_TextureOpenCv/1 floor
zarun BM_Colour/0 BM_Floor_ColourOpenCv/0 floor
zarun BM_Colour/1 BM_Floor_ColourOpenCv/1 floor
zarun BM_FingerColour/0 BM_Floor_ColourOpenCv/0 floor
zarun BM_FingerColour/1 BM_Floor_ColourOpenCv/1 floor
zarun BM_Morphological/0 BM_MeanShift/0 reference
zarun BM_Morphological/1 BM_MeanShift/1 reference
zarun BM_ImageRemoversBeforeMeanShift/0 BM_MeanShift/0 floor
zarun BM_ImageRemoversBeforeMeanShift/1 BM_MeanShift/1 floor
zarun BM_DirectorOfTwoEmpty/0 BM_TwoEmptyInTurn/0 same
zarun BM_DirectorOfTwoEmpty/1 BM_TwoEmptyInTurn/1 same
EOF

load() { cut -d' ' -f1-3 /proc/loadavg; }

for exe in $(awk '{print $1}' "$out/pairs" | uniq); do
  if [ "${BENCH_RATIOS_REUSE:-0}" = 1 ] && [ -s "$out/$exe.json" ]; then
    echo "bench_$exe: the outputs in $out"
  else
    before=$(load)
    taskset -c "$cores" "$build/bench/bench_$exe" --benchmark_repetitions="$repetitions" \
      --benchmark_enable_random_interleaving=true \
      --benchmark_out="$out/$exe.json" --benchmark_out_format=json "$@" \
      > "$out/$exe.txt" 2> "$out/$exe.err" ||
      { echo "bench_$exe failed:" >&2; grep -v '^\*\*\*' "$out/$exe.err" >&2; exit 1; }
    echo "bench_$exe on cores $cores, $repetitions repetitions; load before $before, after $(load)"
  fi
  # Per benchmark: its clock, fastest and median repetition in ns, from the
  # library's JSON (one field a line).
  awk -v exe="$exe" '
    function ns(v, u) { return u == "ns" ? v : u == "us" ? v * 1e3 : u == "ms" ? v * 1e6 : v * 1e9 }
    function field(line) { sub(/^[^:]*: */, "", line); sub(/,$/, "", line); gsub(/"/, "", line); return line }
    /^      "run_name": / { name = field($0); type = ""; failed = 0; real = ""; cpu = "" }
    /^      "run_type": / { type = field($0) }
    /^      "error_occurred": true/ { failed = 1 }
    /^      "real_time": / { real = field($0) + 0 }
    /^      "cpu_time": / { cpu = field($0) + 0 }
    /^      "time_unit": / { unit = field($0) }
    /^    },?$/ {
      if (type != "iteration" || failed || real == "") next
      clock = "thread"
      if (name ~ /\/process_time/) clock = "process"
      if (name ~ /\/real_time$/) clock = "wall"
      if (name ~ /\/manual_time$/) clock = "manual"
      base = name; gsub(/\/(process_time|real_time|manual_time|min_time:[0-9.]+)/, "", base)
      t = clock == "process" || clock == "thread" ? cpu : real
      n[base]++; v[base, n[base]] = ns(t, unit); c[base] = clock
      # The process CPU time beside a wall time.
      if (clock == "wall" && name ~ /\/process_time/) w[base, n[base]] = ns(cpu, unit)
    }
    END {
      for (b in n) {
        for (i = 2; i <= n[b]; i++) {  # insertion sort of the repetitions
          x = v[b, i]
          for (j = i - 1; j >= 1 && v[b, j] > x; j--) v[b, j + 1] = v[b, j]
          v[b, j + 1] = x
        }
        m = n[b] % 2 ? v[b, (n[b] + 1) / 2] : (v[b, n[b] / 2] + v[b, n[b] / 2 + 1]) / 2
        cm = "-"
        if ((b, 1) in w) {
          for (i = 2; i <= n[b]; i++) {
            x = w[b, i]
            for (j = i - 1; j >= 1 && w[b, j] > x; j--) w[b, j + 1] = w[b, j]
            w[b, j + 1] = x
          }
          cm = n[b] % 2 ? w[b, (n[b] + 1) / 2] : (w[b, n[b] / 2] + w[b, n[b] / 2 + 1]) / 2
        }
        print exe, b, c[b], v[b, 1], m, n[b], cm
      }
    }' "$out/$exe.json" >> "$out/stats"
done

echo
printf '%-58s %-44s %-9s %-7s %9s %9s %9s %5s\n' benchmark baseline kind clock "min" median "cpu med" reps
awk '
  NR == FNR {
    clock[$1, $2] = $3; low[$1, $2] = $4; mid[$1, $2] = $5; reps[$1, $2] = $6; cpu[$1, $2] = $7
    next
  }
  {
    a = $1 SUBSEP $2; b = $1 SUBSEP $3
    if (!(a in low) || !(b in low)) { printf "%-58s %-44s %-9s missing\n", $2, $3, $4; next }
    mark = clock[a] == clock[b] ? clock[a] : clock[a] "/" clock[b] "!"
    r = reps[a] < reps[b] ? reps[a] : reps[b]
    c = cpu[a] != "-" && cpu[b] != "-" ? sprintf("%9.2f", cpu[a] / cpu[b]) : sprintf("%9s", "-")
    printf "%-58s %-44s %-9s %-7s %9.2f %9.2f %s %5d\n", $2, $3, $4, mark, low[a] / low[b], mid[a] / mid[b], c, r
  }' "$out/stats" "$out/pairs"

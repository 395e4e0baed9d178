// Long-form segmentation: a recording longer than one segment is scanned in blocks by the model's
// voice-activity head and cut at pauses into segments no longer than the maximum.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "velora.h"

namespace velora {
namespace parakeet {

struct ParakeetHParams;

namespace longform {

struct Params {
    int32_t sample_rate = 16000;
    double frame_s = 0.08; // seconds per encoder frame
    float speech_threshold = 0.5f;
    double min_speech_s = 0.1;
    double min_gap_s = 0.1;
    double max_segment_s = 30.0;
    double min_segment_s = 1.0;
    double min_pause_s = 0.2;
    double scan_block_s = 120.0;
    double tail_short_s = 0.1;
    double tail_long_s = 0.5;
    int32_t min_block_samples = 320;
};

struct Segment {
    int64_t start = 0;
    int64_t length = 0;
};

// (start, end) in seconds.
using Span = std::pair<double, double>;
using Spans = std::vector<Span>;

// A stored f32 setting as the double its "%.6g" text denotes (0.1f becomes the double nearest 0.1).
double widen_setting(float v);

Params longform_params(const ParakeetHParams &hp);

// Samples of the maximum segment, rint(max_segment_s x sample_rate) (ties to even).
int64_t max_segment_samples(const Params &p);
// Samples of a scan block and of the planning tail that the last block never falls below.
int64_t scan_block_samples(const Params &p);
int64_t tail_samples(const Params &p);

bool fits_one_segment(int64_t n_samples, const Params &p);

// Speech regions of one block's probabilities (one per encoder frame), in seconds from the first.
Spans speech_regions(const float *probs, int n, const Params &p);

// Pauses of at least min_pause_s between and around the regions, in time order.
Spans pauses_from_speech(Spans regions, double total_s, const Params &p);

using ScanFn = std::function<velora_status(int64_t block_start, int64_t block_length, Spans &out)>;

// Cuts n_samples into segments; a non-zero status of `scan` ends it (segments so far stay). Every
// cut and every scan block is at least one sample long.
velora_status pause_segments(int64_t n_samples, const Params &p, const ScanFn &scan, std::vector<Segment> &out);

} // namespace longform
} // namespace parakeet
} // namespace velora

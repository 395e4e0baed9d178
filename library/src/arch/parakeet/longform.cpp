/*
 * Splits a long recording into segments that end at pauses. pause_segments hands blocks of the
 * input to a scan callback, collects the speech regions it returns and cuts whenever more than one
 * maximum segment is pending. pauses_from_speech turns regions into the gaps between them, and
 * choose_cut picks the gap to cut in. Positions are kept as whole samples, while regions and
 * pauses are seconds from the current segment's start, so they are shifted after every cut.
 */
#include "arch/parakeet/longform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "arch/parakeet/hparams.h"

namespace velora {
namespace parakeet {
namespace longform {
namespace {

// Pauses shorter than min_pause_s by at most this much still count.
constexpr double k_pause_slack_s = 1e-6;

int64_t samples_of(double seconds, int32_t rate) { return static_cast<int64_t>(std::nearbyint(seconds * rate)); }

// A region that only touches the limit does not count, nor does one that ends at or before 0.
bool has_speech_before(const Spans &s, double limit_s) {
    for (const Span &r : s)
        if (r.second > 0.0 && r.first < limit_s) return true;
    return false;
}

// The cut in seconds from the segment start: the middle of the latest pause inside [min, max], else
// of the latest pause whose middle lies there, else the maximum (a hard cut).
double choose_cut(const Spans &pauses, const Params &p) {
    // Walking backwards finds the latest pause first, which makes the segment as long as possible.
    // With limits of 1 and 30 s, a pause from 28.0 to 28.6 gives a cut at 28.3 s.
    for (auto it = pauses.rbegin(); it != pauses.rend(); ++it)
        if (it->first >= p.min_segment_s && it->second <= p.max_segment_s) return 0.5 * (it->first + it->second);
    // Accepts a pause that crosses a limit: 29.0 to 30.6 ends too late for the first loop, but its
    // middle, 29.8, still fits.
    for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
        const double mid = 0.5 * (it->first + it->second);
        if (mid >= p.min_segment_s && mid <= p.max_segment_s) return mid;
    }
    return p.max_segment_s;
}

} // namespace

double widen_setting(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", static_cast<double>(v));
    return std::strtod(text, nullptr);
}

Params longform_params(const ParakeetHParams &hp) {
    Params p;
    p.sample_rate = hp.frontend.sample_rate;
    // Hop length in seconds times the encoder's subsampling: 160 / 16000 * 8 = 0.08 s.
    p.frame_s = static_cast<double>(hp.frontend.hop_length) / hp.frontend.sample_rate * hp.subsampling_factor;
    p.speech_threshold = hp.vad.speech_threshold;
    p.min_speech_s = widen_setting(hp.vad.min_speech_seconds);
    p.min_gap_s = widen_setting(hp.vad.min_gap_seconds);
    p.max_segment_s = widen_setting(hp.vad.max_segment_seconds);
    p.min_segment_s = widen_setting(hp.vad.min_segment_seconds);
    p.min_pause_s = widen_setting(hp.vad.min_pause_seconds);
    p.scan_block_s = widen_setting(hp.vad.scan_block_seconds);
    return p;
}

int64_t max_segment_samples(const Params &p) { return samples_of(p.max_segment_s, p.sample_rate); }

int64_t scan_block_samples(const Params &p) { return samples_of(p.scan_block_s, p.sample_rate); }

int64_t tail_samples(const Params &p) {
    return std::max({samples_of(p.tail_short_s, p.sample_rate), samples_of(p.tail_long_s, p.sample_rate), int64_t{4}});
}

bool fits_one_segment(int64_t n_samples, const Params &p) { return n_samples <= max_segment_samples(p); }

Spans speech_regions(const float *probs, int n, const Params &p) {
    Spans out;
    int start = -1;
    // Runs one step past the last frame; that step counts as silence and closes a region still
    // open at the end, without reading probs[n].
    for (int i = 0; i <= n; ++i) {
        const bool speech = i < n && probs[i] >= p.speech_threshold;
        if (speech && start < 0) start = i;
        if (speech || start < 0) continue;
        const Span r{start * p.frame_s, i * p.frame_s};
        if (!out.empty() && r.first - out.back().second < p.min_gap_s)
            out.back().second = r.second;
        else
            out.push_back(r);
        start = -1;
    }
    // Short regions are dropped only after merging, so brief bursts with small gaps can survive as
    // one region.
    Spans kept;
    for (const Span &r : out)
        if (r.second - r.first >= p.min_speech_s) kept.push_back(r);
    return kept;
}

Spans pauses_from_speech(Spans regions, double total_s, const Params &p) {
    std::sort(regions.begin(), regions.end());
    Spans pauses;
    double cursor = 0.0;
    for (const Span &r : regions) {
        if (r.first - cursor >= p.min_pause_s - k_pause_slack_s) pauses.emplace_back(cursor, r.first);
        // The maximum keeps the cursor from moving back when a region lies inside an earlier one,
        // which would invent a pause.
        cursor = std::max(cursor, r.second);
    }
    if (total_s - cursor >= p.min_pause_s - k_pause_slack_s) pauses.emplace_back(cursor, total_s);
    return pauses;
}

velora_status pause_segments(int64_t n_samples, const Params &p, const ScanFn &scan, std::vector<Segment> &out) {
    out.clear();
    if (n_samples <= 0) return VELORA_OK;
    const int64_t max_seg = max_segment_samples(p);
    if (n_samples <= max_seg) {
        out.push_back({0, n_samples});
        return VELORA_OK;
    }
    const double rate = p.sample_rate;

    // Plan the scan blocks; the last one never falls below the tail unless the whole input does.
    const int64_t block = scan_block_samples(p), tail = tail_samples(p);
    std::vector<int64_t> blocks;
    for (int64_t planned = 0; planned < n_samples;) {
        const int64_t rem = n_samples - planned;
        // A remainder just over one block is split so that the tail is left for the end. With a
        // block of 1920000, a tail of 8000 and 1925000 samples, the blocks are 1917000 and 8000.
        const int64_t size = std::max<int64_t>(rem <= block ? rem : std::min(block, rem - tail), 1);
        blocks.push_back(size);
        planned += size;
    }

    int64_t seg_start = 0, pending = 0, block_start = 0, cuts = 0;
    Spans speech; // seconds from seg_start
    for (const int64_t u : blocks) {
        Spans regions;
        if (velora_status st = scan(block_start, u, regions)) return st;
        // The scan reports seconds from the block's start. Adding the samples already pending
        // makes them relative to seg_start.
        for (const Span &r : regions)
            speech.emplace_back(r.first + pending / rate, r.second + pending / rate);
        block_start += u;
        pending += u;
        while (pending > max_seg) {
            const Spans pauses = pauses_from_speech(speech, pending / rate, p);
            // At least one sample is cut, so `pending` shrinks on each turn and the loop ends.
            const int64_t cut = std::max<int64_t>(samples_of(choose_cut(pauses, p), p.sample_rate), 1);
            const double cut_s = cut / rate;
            // A stretch without speech produces no segment, but seg_start still moves past it.
            if (has_speech_before(speech, cut_s)) out.push_back({seg_start, cut});
            Spans rest;
            for (const Span &r : speech)
                if (r.second > cut_s) rest.emplace_back(std::max(r.first - cut_s, 0.0), r.second - cut_s);
            speech = std::move(rest);
            seg_start += cut;
            pending -= cut;
            cuts += 1;
        }
    }
    // After a cut, a remainder that is shorter than min_block_samples or holds no speech is
    // dropped.
    if (cuts > 0 && (pending < p.min_block_samples || !has_speech_before(speech, pending / rate))) return VELORA_OK;
    if (pending > 0) out.push_back({seg_start, pending});
    return VELORA_OK;
}

} // namespace longform
} // namespace parakeet
} // namespace velora

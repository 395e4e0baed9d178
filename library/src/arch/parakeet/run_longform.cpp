// The long-form run: the VAD head scans the recording block by block, the segmenter cuts it at
// pauses, every segment runs the one-shot path, and the results are merged in recording time.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/run_support.h"
#include "arch/parakeet/vad_graph.h"
#include "debug_dump.h"
#include "log.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace parakeet {
namespace {

// Cuts a long recording and joins the results of the pieces. run_longform hands pause_segments a
// BlockScanner, which runs the VAD graph on the blocks it is asked about and answers with speech
// regions; the resulting segments go one after another through run_one_shot_inner, and Merged
// gathers what each leaves in the session. The scan and the segment runs use the same session
// scheduler, so the scan has to be finished first. The merged result is put into the session only
// after every segment has succeeded.
constexpr size_t k_vad_ctx_bytes = 1u << 20;
struct ContextDeleter {
    void operator()(ggml_context *c) const { ggml_free(c); }
};

// One VAD pass over a block: its speech regions in seconds from the block start.
struct BlockScanner {
    ParakeetSession &s;
    const ParakeetModel &m;
    const float *pcm;
    const longform::Params &p;
    int blocks = 0;
    std::vector<float> all_probs;

    velora_status operator()(int64_t start, int64_t u, longform::Spans &out) {
        const ParakeetHParams &hp = m.hparams;
        out.clear();
        // Too short for the VAD, so the whole block counts as speech: 800 samples at 16000 Hz give
        // the region 0.0 to 0.05 s.
        if (u < p.min_block_samples) {
            out.emplace_back(0.0, static_cast<double>(u) / p.sample_rate);
            return VELORA_OK;
        }
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        const int block = blocks++;
        std::vector<float> mel;
        int32_t n_mels = 0, n_frames = 0;
        const int32_t mst = m.mel->compute(pcm + start, static_cast<size_t>(u), mel, n_mels, n_frames, s.n_threads, 0);
        if (mst != 0) return static_cast<velora_status>(mst);
        // The context holds only tensor descriptions; the scheduler allocates the data. Context
        // and graph end with this call, so the probabilities are copied out before it returns.
        ggml_init_params ip = {k_vad_ctx_bytes, nullptr, true};
        std::unique_ptr<ggml_context, ContextDeleter> ctx(ggml_init(ip));
        if (ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
        VadGraph g = build_vad_graph(ctx.get(), m.weights, hp, n_frames, m.backend_name.c_str());
        if (g.graph == nullptr || g.prob == nullptr) return VELORA_ERR_GGUF_LOAD;
        if (!ensure_session_sched(s, m)) return VELORA_ERR_BACKEND;
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.graph, "parakeet", 1764, n_frames)) return VELORA_ERR_OUT_OF_MEMORY;
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));

        // K is the number of valid mel frames, and L1 to L3 are the lengths after each halving
        // stage. K = 1000 gives 500, 250, 125 with I = 1, and 501, 251, 126 with I = 0, the
        // chunked_limited case. Division truncates toward zero, so K = 0 with I = 1 still gives a
        // length of 1.
        const int K = hp.length_masking_enabled ? static_cast<int>(u / hp.frontend.hop_length) : n_frames;
        const int I = hp.att_context_style == att_chunked_limited ? 0 : 1;
        const int L1 = (K - I) / 2 + 1, L2 = (L1 - I) / 2 + 1, L3 = (L2 - I) / 2 + 1;
        if (g.has_masks) {
            auto fill = [](ggml_tensor *t, int64_t ones) {
                if (t == nullptr) return;
                std::vector<float> v(static_cast<size_t>(ggml_nelements(t)), 0.0f);
                std::fill_n(v.begin(), std::min<int64_t>(std::max<int64_t>(ones, 0), ggml_nelements(t)), 1.0f);
                ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
            };
            fill(g.masks.valid_s1, L1);
            fill(g.masks.valid_s2, L2);
            fill(g.masks.valid_s3, L3);
            // The extent masks are all ones. The null test is needed here as well, because the
            // element count is taken before fill can check the tensor.
            fill(g.masks.extent_s2, g.masks.extent_s2 != nullptr ? ggml_nelements(g.masks.extent_s2) : 0);
            fill(g.masks.extent_s3, g.masks.extent_s3 != nullptr ? ggml_nelements(g.masks.extent_s3) : 0);
        }
        if (compute_sched_graph(s.sched, g.graph, s.n_threads) != GGML_STATUS_SUCCESS) return VELORA_ERR_BACKEND;
        std::vector<float> probs(static_cast<size_t>(ggml_nelements(g.prob)));
        ggml_backend_tensor_get(g.prob, probs.data(), 0, probs.size() * sizeof(float));
        // Output frames past the valid length come from padding, so they are cut off before the
        // speech regions are made.
        probs.resize(static_cast<size_t>(std::min<int64_t>(std::max(L3, 0), static_cast<int64_t>(probs.size()))));
        all_probs.insert(all_probs.end(), probs.begin(), probs.end());
        if (debug::enabled()) {
            const std::string pre = "vad.b" + std::to_string(block) + ".";
            const int64_t mshape[2] = {n_mels, n_frames}, pshape[1] = {static_cast<int64_t>(probs.size())};
            debug::dump_host_f32((pre + "mel").c_str(), mel.data(), static_cast<int64_t>(mel.size()), mshape, 2,
                                 "vad.mel");
            debug::dump_tensor((pre + "pre_encode").c_str(), g.pre_encode, "vad.pre_encode");
            debug::dump_tensor((pre + "proj").c_str(), g.proj, "vad.proj");
            debug::dump_tensor((pre + "ctx").c_str(), g.ctx_conv, "vad.ctx");
            debug::dump_host_f32((pre + "prob").c_str(), probs.data(), static_cast<int64_t>(probs.size()), pshape, 1,
                                 "vad.prob");
        }
        out = longform::speech_regions(probs.data(), static_cast<int>(probs.size()), p);
        const double end = static_cast<double>(u) / p.sample_rate;
        // The last frame can reach past the audio: 126 frames of 0.08 s end at 10.08 s in a block
        // of 10 s, so such a region is cut to 10.0.
        for (longform::Span &r : out)
            r.second = std::min(r.second, end);
        return VELORA_OK;
    }
};

// The merged result of the segments in recording time.
struct Merged {
    std::vector<velora_session::TokenEntry> tokens;
    std::vector<velora_session::WordEntry> words;
    std::vector<velora_session::SegmentEntry> segments;
    std::string full_text, raw_text;
    int64_t frontend_us = 0, encode_us = 0, decode_us = 0;

    // Moves one segment's result to recording time and appends it. At 16000 Hz a segment from
    // sample 480000 with 160000 samples spans 30000 to 40000 ms, so a token time of 9990 becomes
    // 39990, and 10050 is held at 40000.
    void add(const velora_session &s, const longform::Segment &seg, int32_t rate) {
        const double o = static_cast<double>(seg.start) * 1000.0 / rate;
        const double e = static_cast<double>(seg.start + seg.length) * 1000.0 / rate;
        auto at = [&](int64_t x) {
            // Rounds after the sum, so the fraction of the segment start is kept: 62.5 + 40 gives
            // 103.
            return static_cast<int64_t>(std::llround(std::min(e, o + static_cast<double>(x))));
        };
        // The bases are taken before anything is appended, since the new entries' indices are
        // relative to their own run: with 12 words already merged, a first_word of 0 becomes 12.
        const int32_t seg_base = static_cast<int32_t>(segments.size());
        const int32_t word_base = static_cast<int32_t>(words.size());
        const int32_t token_base = static_cast<int32_t>(tokens.size());
        for (velora_session::TokenEntry t : s.result.tokens) {
            t.t0_ms = at(t.t0_ms);
            t.t1_ms = at(t.t1_ms);
            t.segment = seg_base;
            // A negative word index stays as it is; adding the base could make it point at another
            // segment's word.
            if (t.word >= 0) t.word += word_base;
            tokens.push_back(std::move(t));
        }
        for (velora_session::WordEntry w : s.result.words) {
            w.t0_ms = at(w.t0_ms);
            w.t1_ms = at(w.t1_ms);
            w.segment = seg_base;
            w.first_token += token_base;
            words.push_back(std::move(w));
        }
        for (velora_session::SegmentEntry g : s.result.segments) {
            g.t0_ms = at(g.t0_ms);
            g.t1_ms = at(g.t1_ms);
            g.first_word += word_base;
            g.first_token += token_base;
            segments.push_back(std::move(g));
        }
        // Empty text adds no space, so silent segments leave no gap in the joined text.
        auto append = [](std::string &to, const std::string &text) {
            if (text.empty()) return;
            if (!to.empty()) to += ' ';
            to += text;
        };
        append(full_text, s.result.full_text);
        append(raw_text, s.result.raw_text);
        frontend_us += s.frontend_us;
        encode_us += s.encode_us;
        decode_us += s.decode_us;
    }
};

} // namespace

velora_status run_longform(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n_samples,
                           const velora_run_params *params) {
    debug::init();
    const longform::Params p = longform::longform_params(m.hparams);
    const int64_t t0 = now_us();
    BlockScanner scanner{s, m, pcm, p, 0, {}};
    std::vector<longform::Segment> segments;
    // Passed by reference so that the block count and the probabilities are still in scanner
    // afterwards. A status other than VELORA_OK ends the run here, and an abort during the scan is
    // recorded in the session.
    if (velora_status st = longform::pause_segments(n_samples, p, std::ref(scanner), segments)) {
        if (st == VELORA_ERR_ABORTED) s.aborted = true;
        return st;
    }
    const int64_t segmentation_us = us_since(t0);
    if (debug::enabled()) {
        if (!scanner.all_probs.empty()) {
            const int64_t shape[1] = {static_cast<int64_t>(scanner.all_probs.size())};
            debug::dump_host_f32("vad.prob", scanner.all_probs.data(), shape[0], shape, 1, "vad.prob");
        }
        if (!segments.empty()) {
            std::vector<float> v;
            for (const longform::Segment &g : segments) {
                v.push_back(static_cast<float>(g.start));
                v.push_back(static_cast<float>(g.length));
            }
            const int64_t shape[2] = {static_cast<int64_t>(segments.size()), 2};
            debug::dump_host_f32("longform.segments", v.data(), static_cast<int64_t>(v.size()), shape, 2,
                                 "longform.segments");
        }
    }
    log_msg(VELORA_LOG_DEBUG, "parakeet long-form: %d scan blocks, %zu segments", scanner.blocks, segments.size());

    velora_run_params inner;
    if (params != nullptr)
        inner = *params;
    else
        inner = velora_run_params{};
    // The segments run at token level whatever the caller asked for, so that merging has tokens
    // and words to work with; the result is trimmed to the asked level at the end.
    inner.timestamps = VELORA_TIMESTAMPS_TOKEN;
    Merged merged;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        // Clears the previous segment's result, so that add reads the entries of this segment
        // alone.
        s.clear_result();
        const std::string prefix = "seg." + std::to_string(i) + ".";
        debug::push_name_prefix(prefix.c_str());
        const velora_status st =
            run_one_shot_inner(s, m, pcm + segments[i].start, static_cast<int>(segments[i].length), &inner, nullptr);
        // Popped before the status check, so that the prefix is removed on failure too.
        debug::pop_name_prefix();
        // One failing segment discards the whole run, including the segments already merged.
        if (st != VELORA_OK) {
            s.clear_result();
            return st;
        }
        merged.add(s, segments[i], p.sample_rate);
    }

    s.clear_result();
    velora_session::ResultSet &r = s.result;
    r.tokens = std::move(merged.tokens);
    r.words = std::move(merged.words);
    r.segments = std::move(merged.segments);
    r.full_text = std::move(merged.full_text);
    r.raw_text = std::move(merged.raw_text);
    s.frontend_us = merged.frontend_us;
    // The scan's time, with its own mel computation, is counted as encoding.
    s.encode_us = segmentation_us + merged.encode_us;
    s.decode_us = merged.decode_us;
    // Cuts that all decoded to nothing leave no segment: an empty result, as the one-shot run leaves it.
    if (r.segments.empty()) return VELORA_OK;

    const int32_t asked = params != nullptr ? params->timestamps : VELORA_TIMESTAMPS_AUTO;
    const int32_t level = asked == VELORA_TIMESTAMPS_AUTO ? m.caps.timestamp_kind : asked;
    trim_to_timestamp_kind(r, level);
    r.timestamp_kind = level;
    r.result_valid = true;
    return VELORA_OK;
}

} // namespace parakeet
} // namespace velora

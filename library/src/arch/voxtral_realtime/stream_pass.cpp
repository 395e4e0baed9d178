/*
 * Carries newly arrived audio through one streaming pass and publishes the resulting text.
 * stream_process has run_frontend compute log-mel frames over a padded window, encode_new_frames
 * turn whole groups of them into audio embeddings, and run_decoder consume those one token
 * position at a time. StreamState links the passes: mel_consumed, enc_positions and dec_pos are
 * absolute progress marks, while samples_dropped and rows_dropped say how much was cut from the
 * front of the PCM and embedding buffers. Indexing either buffer with an absolute position means
 * subtracting its dropped count first.
 */
#include "arch/voxtral_realtime/stream_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/voxtral_realtime/decode.h"
#include "arch/voxtral_realtime/graphs.h"
#include "common/llm/ring_kv.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace voxtral_realtime {
namespace {

// Mel frames kept before the first unconsumed one: the front end's window re-reads them.
constexpr int64_t k_mel_overlap = 4;

constexpr const char *k_alloc = "voxtral_realtime: stream graph allocation failed — out of memory.";
constexpr const char *k_ctx = "voxtral_realtime: compute context allocation failed — out of memory.";

int64_t sample_rate_of(const HParams &hp) { return hp.fe_sample_rate < 2 ? 1 : hp.fe_sample_rate; }

// The stem over mel frames consumed .. consumed + n - 1 of the window (first frame F): n / 2 stem
// frames frame-major into `stem`; the two convolution caches move on.
velora_status run_stem(Session &s, const Model &m, const std::vector<float> &mel, int32_t frames, int64_t F, int32_t n,
                       std::vector<float> &stem) {
    StreamState &st = s.stream;
    const HParams &hp = m.hparams;
    const int32_t M = hp.enc_num_mel_bins;
    if (velora_status r = fresh_ctx(s, 64, k_ctx)) return r;
    EmbedderChunkGraph g = build_embedder_chunk_graph(s.graph_ctx, m.weights, hp, n);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    std::vector<float> chunk(static_cast<size_t>(n) * M);
    // The window starts at frame F, a few frames before the first unconsumed one. With
    // mel_consumed = 48 and F = 44, the chunk starts at window frame 4.
    const int64_t at = st.mel_consumed - F;
    // The front end stores all frames of one bin together, while the graph input wants all bins of
    // one frame together, so this copy also transposes.
    for (int32_t t = 0; t < n; ++t)
        for (int32_t b = 0; b < M; ++b)
            chunk[static_cast<size_t>(t) * M + b] = mel[static_cast<size_t>(b) * frames + at + t];
    velora_status r = run_graph(
        s, m, g.graph,
        [&] {
            graph_exec::set_input_f32(g.mel_in, chunk);
            graph_exec::set_input_f32(g.conv0_cache, st.conv0_cache);
            graph_exec::set_input_f32(g.conv1_cache, st.conv1_cache);
        },
        k_alloc, "voxtral_realtime: stream graph compute failed (stem)");
    if (r != VELORA_OK) return r;
    graph_exec::read_f32(g.out, 0, ggml_nelements(g.out), stem);
    // Needs n >= 2, which holds because new_mel_frames returns multiples of twice the downsample
    // factor. The caches and mel_consumed change only after the graph has succeeded.
    st.conv0_cache.assign(chunk.end() - 2 * M, chunk.end());
    graph_exec::read_f32(g.conv1_next, 0, hp.enc_d_model, st.conv1_cache);
    st.mel_consumed += n;
    return VELORA_OK;
}

// The encoder over m stem frames (frame-major, starting at `from` of `stem`) through the ring.
velora_status run_encoder_chunk(Session &s, const Model &m, const float *frames, int32_t n) {
    StreamState &st = s.stream;
    const HParams &hp = m.hparams;
    const int32_t W = hp.enc_sliding_window;
    // ring_slot is the next free row and ring_base the absolute position of row 0, so ring_base +
    // ring_slot == enc_positions must hold here and after the move. With 100 rows, slot 96, n = 8
    // and W = 40, 40 rows are kept, the base rises by 56 and the slot becomes 40. The ring must
    // have room for W + n rows.
    if (st.ring_slot + n > st.ring.n_ctx) {
        const int32_t keep = std::min(st.ring_slot, W);
        compact_enc_ring(s, m, keep, st.ring_slot);
        st.ring_base += st.ring_slot - keep;
        st.ring_slot = keep;
    }
    if (velora_status r = fresh_ctx(s, 256, k_ctx)) return r;
    // The first new frame looks back over W - 1 older rows, so reading starts there. With W = 40,
    // slot 60 and n = 8, r0 is 21 and len is 47, which includes the new rows themselves.
    const int32_t r0 = std::max(0, st.ring_slot - W + 1), len = st.ring_slot + n - r0;
    EncoderChunkGraph g =
        build_encoder_chunk_graph(s.graph_ctx, m.weights, hp, st.ring, n, st.ring_slot, r0, len, s.enc_flash);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    std::vector<int32_t> pos(static_cast<size_t>(n));
    // Positions are absolute, not ring rows, so compaction does not change the position a frame
    // gets.
    for (int32_t i = 0; i < n; ++i)
        pos[static_cast<size_t>(i)] = static_cast<int32_t>(st.enc_positions + i);
    const std::vector<float> in(frames, frames + static_cast<size_t>(n) * hp.enc_d_model);
    int64_t compute_us = 0;
    velora_status r = run_graph(
        s, m, g.graph,
        [&] {
            graph_exec::set_input_f32(g.embed_in, in);
            graph_exec::set_input_i32(g.positions, pos);
            graph_exec::set_input_f16(g.mask, enc_chunk_mask(st.enc_positions, n, st.ring_base, r0, len, W));
        },
        k_alloc, "voxtral_realtime: stream graph compute failed (encoder)", &compute_us);
    st.enc_compute_us += compute_us;
    if (r != VELORA_OK) return r;
    std::vector<float> rows;
    graph_exec::read_f32(g.proj_out, 0, ggml_nelements(g.proj_out), rows);
    // Progress is recorded only after a successful compute, and the slot and the position count
    // move together to keep the ring's invariant.
    st.embeddings.insert(st.embeddings.end(), rows.begin(), rows.end());
    st.ring_slot += n;
    st.enc_positions += n;
    st.tokens_produced += g.n_tokens;
    return VELORA_OK;
}

const float *embedding_row(const Session &s, const Model &m, int64_t p) {
    // p is an absolute token position and must not be below rows_dropped. With 100 rows dropped,
    // position 103 is the fourth row of the buffer.
    return s.stream.embeddings.data() + static_cast<size_t>(p - s.stream.rows_dropped) * m.hparams.dec.hidden;
}

// Decoder steps up to `cap` over the ring-laid decoder cache.
velora_status run_steps(Session &s, const Model &m, int64_t cap) {
    StreamState &st = s.stream;
    const HParams &hp = m.hparams;
    // Growth comes before the graph is built, because the graph is laid over the cache tensors and
    // sized by n_ctx.
    if (velora_status r = grow_decoder_cache(s, m, cap)) return r;
    if (velora_status r = fresh_ctx(s, 64, k_ctx)) return r;
    const int32_t n_kv = s.kv.n_ctx;
    llm::StepGraph g = build_step_graph(s.graph_ctx, m.weights, hp, s.kv, s.scales.scale_all, n_kv, s.dec_flash);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (velora_status r = ensure_sched(s, m)) return r;
    if (!graph_exec::alloc_graph(s, g.graph, "voxtral_realtime", 5)) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime: stream step graph allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    std::vector<ggml_fp16_t> mask;
    // One allocated graph serves all the steps, with just its inputs rewritten. Each step feeds
    // the previous token together with the audio row of its own position, so it cannot start
    // before that row has been encoded.
    while (!st.end_of_stream && st.dec_pos < cap) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        const int32_t p = static_cast<int32_t>(st.dec_pos);
        const int64_t row = llm::ring_row(p, n_kv);
        llm::fill_ring_mask(mask, n_kv, p, hp.dec_sliding_window);
        ggml_backend_tensor_set(g.token, &st.last_token, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_row, embedding_row(s, m, p), 0, static_cast<size_t>(hp.dec.hidden) * 4);
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_row, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const ggml_status gs = graph_exec::compute_graph(s, g.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "voxtral_realtime: stream graph compute failed (%d)", static_cast<int>(gs));
            return VELORA_ERR_BACKEND;
        }
        if (debug::enabled() && p == prompt_length(st.delay) + 7)
            graph_exec::read_f32(g.logits, 0, hp.vocab_size, st.logits_gen8);
        int32_t tok = 0;
        ggml_backend_tensor_get(g.argmax, &tok, 0, sizeof tok);
        // The position, cache counts and last token are updated after a successful step, so a
        // return on abort leaves them describing the last completed one.
        st.dec_pos = p + 1;
        s.kv.n_past = llm::ring_filled(p + 1, n_kv);
        s.kv.n_pos = static_cast<int32_t>(llm::ring_row(p + 1, n_kv));
        st.last_token = tok;
        // The end token stops later passes through end_of_stream and is kept out of the text.
        if (tok == m.ids.eos)
            st.end_of_stream = true;
        else
            st.generated.push_back(tok);
    }
    return VELORA_OK;
}

// The prompt prefill (once) and the steps the produced tokens allow.
velora_status run_decoder(Session &s, const Model &m, bool final_pass) {
    StreamState &st = s.stream;
    const HParams &hp = m.hparams;
    const int32_t P = prompt_length(st.delay);
    // The prefill reads P embedding rows at once and therefore waits until that many exist. Until
    // then passes only collect embeddings, and none are dropped because dec_pos is still 0.
    if (!st.prefilled && st.tokens_produced >= P) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        ggml_backend_buffer_clear(s.kv.buf, 0);
        s.kv.n_past = s.kv.n_pos = 0;
        int32_t first = -1;
        std::vector<float> *logits = debug::enabled() ? &st.logits_prefill : nullptr;
        if (velora_status r = prefill_prompt(s, m, embedding_row(s, m, 0), P, first, logits)) return r;
        st.generated.push_back(first);
        st.last_token = first;
        st.dec_pos = P;
        st.prefilled = true;
    }
    if (!st.prefilled || st.end_of_stream || st.dec_pos >= st.tokens_produced) return VELORA_OK;
    int64_t limit = st.tokens_produced;
    // The final pass may have fewer valid tokens than were produced. With 60 produced, 55 final
    // and a context of 8192, decoding stops at position 55.
    if (final_pass && st.final_tokens >= 0) limit = std::min(limit, st.final_tokens);
    const int64_t cap = std::min<int64_t>(limit, hp.dec_max_positions);
    if (velora_status r = run_steps(s, m, cap)) return r;
    // Reported only when the context size, not a lack of audio, stopped the decoder. The truncated
    // flag keeps the warning from repeating in later passes.
    if (hp.dec_max_positions < limit && st.dec_pos >= hp.dec_max_positions && !st.end_of_stream && !s.truncated) {
        s.truncated = true;
        log_msg(VELORA_LOG_WARNING,
                "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may "
                "be incomplete.",
                hp.dec_max_positions);
    }
    return VELORA_OK;
}

// The front-end window of this pass: log-mel frames from F on into s.features; the buffer front
// before it dropped. `usable` is the stream frame bound of the pass (0 when nothing can be used).
velora_status run_frontend(Session &s, const Model &m, bool final_pass, int64_t &F, int32_t &frames, int64_t &usable) {
    StreamState &st = s.stream;
    const HParams &hp = m.hparams;
    const int64_t spt = hp.samples_per_token(), L = int64_t{k_left_pad_tokens} * spt, hop = hp.fe_hop_length;
    // F never drops below 0: 48 consumed frames give 44, and 2 give 0.
    F = std::max<int64_t>(st.mel_consumed, k_mel_overlap) - k_mel_overlap;
    // S, E and x are sample positions on a timeline that begins with L samples of silence, so PCM
    // sample i lies at L + i. T is the number of PCM samples received in total.
    const int64_t S = F * hop, T = st.samples_dropped + static_cast<int64_t>(st.pcm.size());
    // The final pass rounds the audio up to whole tokens and adds the left padding, the delay and
    // the extra right padding. With 1280 samples per token, 3000 samples count as 3 tokens. Other
    // passes end at the last real sample.
    const int64_t E =
        final_pass ? ((T + spt - 1) / spt + k_left_pad_tokens + st.delay + k_right_pad_extra) * spt : T + L;
    usable = 0;
    if (E <= S) return VELORA_OK;
    std::vector<float> window(static_cast<size_t>(E - S), 0.0f);
    // Only the overlap with real audio is copied; the left and right padding keep the zeros the
    // window was created with.
    for (int64_t x = std::max(S, L); x < std::min(E, T + L); ++x)
        window[static_cast<size_t>(x - S)] = st.pcm[static_cast<size_t>(x - L - st.samples_dropped)];
    // Later windows start at S or after it, since mel_consumed does not go back within a stream,
    // so older samples can go. With S = 50000, L = 40960 and 5000 already dropped, 4040 more are
    // removed. This has to follow the copy, which indexes by the old count.
    const int64_t drop = std::clamp<int64_t>(S - L - st.samples_dropped, 0, static_cast<int64_t>(st.pcm.size()));
    st.pcm.erase(st.pcm.begin(), st.pcm.begin() + drop);
    st.samples_dropped += drop;
    const int64_t t0 = now_us();
    int32_t n_mels = 0;
    const int32_t fst = m.mel->compute(window.data(), window.size(), s.features, n_mels, frames, s.n_threads);
    st.mel_us += us_since(t0);
    if (fst != 0) {
        // A window shorter than one analysis frame yields nothing yet.
        if (!final_pass && window.size() < m.mel->min_samples()) return VELORA_OK;
        return m.mel->run_status(fst, window.size());
    }
    if (n_mels != hp.enc_num_mel_bins) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime stream: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
        return VELORA_ERR_GGUF_LOAD;
    }
    usable = F + frames;
    // Before the end of the stream a frame counts only if its whole analysis window lies in
    // received audio. With E = 16000, a window of 400 and a hop of 160 the bound is 98: frame 97
    // ends at 15920, but frame 98 would end at 16080.
    if (!final_pass) usable = std::min<int64_t>(usable, (E - hp.fe_win_length) / hop + 1);
    return VELORA_OK;
}

void log_timing(const Session &s) {
    const StreamState &st = s.stream;
    const double mel = st.mel_us / 1000.0, conv = st.conv_us / 1000.0, enc = st.enc_us / 1000.0,
                 dec = st.dec_us / 1000.0, sum = mel + conv + enc + dec, compute = st.enc_compute_us / 1000.0;
    // With no time measured the share is 0, which avoids a division by zero.
    auto pct = [&](double v) { return sum > 0 ? 100.0 * v / sum : 0.0; };
    log_msg(VELORA_LOG_DEBUG,
            "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
            "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
            mel, pct(mel), conv, pct(conv), enc, pct(enc), compute, enc - compute, dec, pct(dec), sum);
    const auto &m = static_cast<const Model &>(*s.model);
    const size_t rows = st.embeddings.size() / static_cast<size_t>(m.hparams.dec.hidden);
    log_msg(VELORA_LOG_DEBUG,
            "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
            st.pcm.size(), static_cast<double>(st.pcm.size()) / static_cast<double>(sample_rate_of(m.hparams)), rows,
            static_cast<int>(st.tokens_produced));
}

void publish_stream_text(Session &s, const std::string &text, int64_t audio_ms) {
    // The whole transcript is replaced on each pass and held as a single segment that ends at the
    // audio received so far.
    s.result.full_text = text;
    s.result.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    s.result.result_valid = true;
    velora_session::SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = audio_ms;
    s.result.segments.assign(1, seg);
}

void dump_stream(const Session &s, const Model &m) {
    const StreamState &st = s.stream;
    const int64_t H = m.hparams.dec.hidden, V = m.hparams.vocab_size;
    // With debugging on, stream_process drops no rows, so this holds the embeddings of the whole
    // stream.
    if (st.tokens_produced > 0 && !st.embeddings.empty()) {
        const int64_t shape[2] = {H, static_cast<int64_t>(st.embeddings.size()) / H};
        debug::dump_host_f32("proj.out", st.embeddings.data(), static_cast<int64_t>(st.embeddings.size()), shape, 2,
                             "proj");
    }
    const int64_t shape[1] = {V};
    if (!st.logits_prefill.empty())
        debug::dump_host_f32("stream.logits_raw", st.logits_prefill.data(), V, shape, 1, "stream");
    if (!st.logits_gen8.empty())
        debug::dump_host_f32("stream.logits_raw.gen8", st.logits_gen8.data(), V, shape, 1, "stream");
}

// Convolution and encoder stages over n new mel frames.
velora_status encode_new_frames(Session &s, const Model &m, int64_t F, int32_t frames, int32_t n) {
    StreamState &st = s.stream;
    const HParams &hp = m.hparams;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    const int64_t t_conv = now_us();
    std::vector<float> stem;
    if (velora_status r = run_stem(s, m, s.features, frames, F, n, stem)) return r;
    st.conv_us += us_since(t_conv);
    const int64_t t_enc = now_us();
    // Chunks of at most k_max_chunk stem frames, whole audio tokens each.
    const int32_t step = std::max(k_max_chunk / hp.downsample_factor, 1) * hp.downsample_factor;
    const int32_t total = n / 2;
    for (int32_t done = 0; done < total;) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        const int32_t len = std::min(step, total - done);
        if (velora_status r = run_encoder_chunk(s, m, stem.data() + static_cast<size_t>(done) * hp.enc_d_model, len))
            return r;
        done += len;
    }
    st.enc_us += us_since(t_enc);
    return VELORA_OK;
}

} // namespace

velora_status grow_decoder_cache(Session &s, const Model &m, int64_t cap) {
    const HParams &hp = m.hparams;
    const int32_t window = std::max(hp.dec_sliding_window, 1);
    // More rows than the attention window are never needed, because older positions are masked and
    // their rows can be reused.
    const int64_t need = std::min<int64_t>(cap, window);
    if (s.kv.k == nullptr || s.kv.n_ctx >= need) return VELORA_OK;
    int64_t n = std::max(s.kv.n_ctx, 1);
    // Doubling keeps the number of reallocations low on long streams. From 256 rows, a cap of 900
    // leads to 1024, or to 1000 if that is the window.
    while (n < need)
        n *= 2;
    const int32_t positions = static_cast<int32_t>(std::min<int64_t>(n, window));
    // Taken before kv_grow, which changes the cache these counts describe.
    const int64_t keep = std::min(s.kv.n_past, s.kv.n_ctx);
    if (!causal_lm::kv_grow(s.kv, m.plan.primary, positions, hp.dec.head_dim, hp.dec.n_kv_heads, hp.dec.n_layers)) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime: decoder KV cache growth to %d positions failed — out of memory.",
                positions);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // The rows past the kept positions are zero, as in a cache cleared at the stream's start.
    const size_t row = ggml_row_size(s.kv.k->type, int64_t{hp.dec.head_dim} * hp.dec.n_kv_heads);
    // Layers lie one after another, each `positions` rows long, so the unused tail of each is
    // cleared separately. With 1024 positions and 300 kept, layer 2 is cleared from row 2348 for
    // 724 rows.
    for (ggml_tensor *t : {s.kv.k, s.kv.v})
        for (int64_t l = 0; l < hp.dec.n_layers; ++l)
            ggml_backend_tensor_memset(t, 0, (static_cast<size_t>(l) * positions + static_cast<size_t>(keep)) * row,
                                       static_cast<size_t>(positions - keep) * row);
    return VELORA_OK;
}

int64_t new_mel_frames(int64_t usable, int64_t consumed, int32_t downsample) {
    const int64_t group = 2 * int64_t{downsample};
    // Rounds down to groups that give one audio token each; the rest waits for a later pass. With
    // 103 usable, 48 consumed and a factor of 4, 55 new frames become 48. Nothing new, or a factor
    // of 0, gives 0.
    return usable > consumed && group > 0 ? (usable - consumed) / group * group : 0;
}

std::vector<float> enc_chunk_mask(int64_t first_query, int32_t n, int64_t ring_base, int32_t read_start,
                                  int32_t read_len, int32_t window) {
    std::vector<float> mask(static_cast<size_t>(n) * read_len, -INFINITY);
    for (int32_t i = 0; i < n; ++i) {
        const int64_t q = first_query + i;
        for (int32_t j = 0; j < read_len; ++j) {
            // Column j stands for an absolute position, which makes the test independent of
            // compaction. With a window of 4, first query 10 and five columns from position 7, row
            // 0 opens 7 to 10 and row 1 opens 8 to 11; 0 opens an entry and -INFINITY closes it.
            const int64_t k = ring_base + read_start + j;
            if (k <= q && q - k < window) mask[static_cast<size_t>(i) * read_len + j] = 0.0f;
        }
    }
    return mask;
}

void compact_enc_ring(Session &s, const Model &m, int32_t keep, int32_t w) {
    const HParams &hp = m.hparams;
    causal_lm::KvCache &ring = s.stream.ring;
    // Moves rows w - keep to w - 1 to the front of every layer. The caller must then update
    // ring_slot and ring_base, or the mask and the read range will point at the wrong rows.
    if (keep < 1 || w < keep) return;
    const size_t row = static_cast<size_t>(hp.enc_n_heads) * hp.enc_head_dim * sizeof(float);
    std::vector<uint8_t> buf(static_cast<size_t>(keep) * row);
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        const size_t slab = static_cast<size_t>(l) * ring.n_ctx * row;
        for (ggml_tensor *t : {ring.k, ring.v}) {
            // Going through a host buffer keeps the move correct when the source and destination
            // rows overlap, as they do if keep is more than half of w.
            ggml_backend_tensor_get(t, buf.data(), slab + static_cast<size_t>(w - keep) * row, buf.size());
            ggml_backend_tensor_set(t, buf.data(), slab, buf.size());
        }
    }
}

velora_status stream_process(Session &s, const Model &m, bool final_pass, bool &changed) {
    StreamState &st = s.stream;
    const HParams &hp = m.hparams;
    changed = false;
    // Copied before publishing so that the new text can be compared with it at the end.
    const std::string before = s.result.full_text;
    if (!m.mel) return VELORA_ERR_INVALID_ARGUMENT;
    // A final pass goes on without PCM, since its padding alone makes a window.
    if (!final_pass && st.pcm.empty()) return VELORA_OK;
    int64_t F = 0, A = 0;
    int32_t frames = 0;
    if (velora_status r = run_frontend(s, m, final_pass, F, frames, A)) return r;
    if (final_pass && A > 0) st.final_tokens = audio_tokens(static_cast<int32_t>(A), hp);
    if (A <= 4) return VELORA_OK;
    const int64_t n = new_mel_frames(A, st.mel_consumed, hp.downsample_factor);
    // Without a full new group the decoder still runs, so embeddings left from earlier passes can
    // be used.
    if (n > 0)
        if (velora_status r = encode_new_frames(s, m, F, frames, static_cast<int32_t>(n))) return r;
    const int64_t t_dec = now_us();
    velora_status r = run_decoder(s, m, final_pass);
    st.dec_us += us_since(t_dec);
    if (r != VELORA_OK) return r;
    // The decoder reads row dec_pos next, so the rows before it are finished with. They stay when
    // debugging is on because dump_stream writes them out.
    if (!debug::enabled() && st.dec_pos > st.rows_dropped) {
        const size_t drop = static_cast<size_t>(st.dec_pos - st.rows_dropped) * hp.dec.hidden;
        st.embeddings.erase(st.embeddings.begin(), st.embeddings.begin() + std::min(drop, st.embeddings.size()));
        st.rows_dropped = st.dec_pos;
    }
    if (final_pass) {
        if (env::flag("VELORA_VOXTRAL_REALTIME_STREAM_TIMING")) log_timing(s);
        if (debug::enabled()) dump_stream(s, m);
    }
    // The text is rebuilt from all the generated tokens rather than extended, so `changed`
    // compares complete transcripts.
    const std::string text = detok_generated(m, st.generated);
    const int64_t T = st.samples_dropped + static_cast<int64_t>(st.pcm.size());
    publish_stream_text(s, text, T * 1000 / sample_rate_of(hp));
    changed = final_pass || text != before;
    return VELORA_OK;
}

} // namespace voxtral_realtime
} // namespace velora

// Cache-aware streaming blocks: the caches, the decoder carry, and the chunk emitter with its graph
// cache and positional-projection memo.
#include "arch/parakeet/stream_chunk.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/run_support.h"
#include "arch/parakeet/stream_encoder_graph.h"
#include "debug_dump.h"
#include "log.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace parakeet {
namespace {

// Runs one chunk of mel frames through a streaming encoder and decoder while carrying context to
// the next chunk. The session owns what lasts between chunks: cache tensors in a backend buffer,
// the decoder state, and a compute graph reused while its geometry holds. Caches must be
// initialised and the geometry set before the first chunk is emitted. From there a chunk is
// uploaded as graph input, computed, read back into host memory and decoded, and the cache outputs
// are copied over the cache inputs in between. A separate memo stores projected position tables so
// that later graphs can skip that work.
constexpr size_t k_chunk_ctx_bytes = 16u << 20;
// Contexts given this size are created with no_alloc, so it bounds tensor and graph metadata; the
// tensor data lives in backend buffers.
constexpr size_t k_memo_ctx_bytes = 4u << 20;
// A layer adds at least five nodes to the memo graph (product, reshape, permute, cont, copy), so
// 24 layers need at least 120 of these.
constexpr int k_memo_graph_nodes = 512;

// A negative conv_context_left means the value is not given, and the width falls back to kernel -
// 1: a kernel of 9 gives 8 cached frames. An explicit 0 is returned as it is, and
// init_streaming_caches then rejects it.
int conv_cache_width(const ParakeetHParams &hp) {
    return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

// Layers whose caches are dumped: the middle and the last.
std::vector<int> observed_layers(int n_layers) {
    // The set removes duplicates and keeps the indices ascending. With 24 layers the result is 12
    // and 23, with one layer just 0, and with none it is empty because both candidates fail the
    // range test.
    std::set<int> v;
    for (int i : {n_layers / 2, n_layers - 1})
        if (i >= 0 && i < n_layers) v.insert(i);
    return {v.begin(), v.end()};
}

void dump_caches(const ParakeetSession &s, int chunk, const char *dir, const char *stage,
                 const std::vector<ggml_tensor *> &channel, const std::vector<ggml_tensor *> &time, int n_layers) {
    char name[96];
    for (int i : observed_layers(n_layers)) {
        // A list may be shorter than the layer count or hold null entries, so bounds and null are
        // tested before the tensor is touched.
        if (static_cast<size_t>(i) < channel.size() && channel[static_cast<size_t>(i)] != nullptr) {
            std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lc_%s_%d", chunk, dir, i);
            debug::dump_tensor(name, channel[static_cast<size_t>(i)], stage);
        }
        if (static_cast<size_t>(i) < time.size() && time[static_cast<size_t>(i)] != nullptr) {
            std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lt_%s_%d", chunk, dir, i);
            debug::dump_tensor(name, time[static_cast<size_t>(i)], stage);
        }
    }
    (void)s;
}

// Fills the memo of projected positions for P positions; failures are logged and the stream goes on
// without it.
void refill_pos_proj_memo(ParakeetSession &s, const ParakeetModel &m, int P) {
    const ParakeetHParams &hp = m.hparams;
    ParakeetStreamingCaches &c = s.caches;
    const size_t need = static_cast<size_t>(P) * static_cast<size_t>(hp.d_model);
    // This test comes before anything is released, so a table that is too short leaves the old
    // memo and the current graph as they were.
    if (s.pos_table.size() < need) {
        log_msg(VELORA_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                s.pos_table.size(), P, hp.d_model);
        log_msg(VELORA_LOG_ERROR, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                velora_status_string(VELORA_ERR_BACKEND));
        return;
    }
    // The cached graph reads the old memo: it goes with the compute context.
    replace_compute_ctx(s, 0);
    c.release_memo();
    // Shared exit for failures after the old memo is gone. Releasing again drops a half-built memo
    // and leaves memo_key at -1, so the next chunk whose graph takes positions as an input tries
    // the refill again.
    auto fail = [&](velora_status st) {
        log_msg(VELORA_LOG_ERROR, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                velora_status_string(st));
        c.release_memo();
    };
    const int n_layers = hp.n_layers, dh = hp.d_model / hp.n_heads;
    // Room for one tensor header per layer plus two spare; the data is allocated on the primary
    // backend below.
    ggml_init_params mp = {static_cast<size_t>(n_layers + 2) * ggml_tensor_overhead(), nullptr, true};
    c.memo_ctx = ggml_init(mp);
    if (c.memo_ctx == nullptr) return fail(VELORA_ERR_OUT_OF_MEMORY);
    for (int i = 0; i < n_layers; ++i) {
        // Axis order is head width, position, head, which must match the permuted projection
        // copied in later.
        ggml_tensor *t = ggml_new_tensor_3d(c.memo_ctx, GGML_TYPE_F32, dh, P, hp.n_heads);
        if (t == nullptr) return fail(VELORA_ERR_OUT_OF_MEMORY);
        ggml_format_name(t, "stream.pos_proj.%d", i);
        c.memo.push_back(t);
    }
    c.memo_buffer = ggml_backend_alloc_ctx_tensors(c.memo_ctx, m.plan.primary);
    if (c.memo_buffer == nullptr) return fail(VELORA_ERR_OUT_OF_MEMORY);

    ggml_init_params gp = {k_memo_ctx_bytes, nullptr, true};
    ggml_context *g = ggml_init(gp);
    if (g == nullptr) return fail(VELORA_ERR_OUT_OF_MEMORY);
    ggml_cgraph *graph = ggml_new_graph_custom(g, k_memo_graph_nodes, false);
    ggml_tensor *pos = ggml_new_tensor_2d(g, GGML_TYPE_F32, hp.d_model, P);
    ggml_set_name(pos, "pos_proj.pos_emb.in");
    ggml_set_input(pos);
    for (int i = 0; i < n_layers; ++i) {
        ggml_tensor *p = ops::mul_mat_acc32(g, m.weights.blocks[static_cast<size_t>(i)].linear_pos_w, pos);
        // Splits the d_model axis into heads and then swaps heads and positions: with d_model 512
        // and 8 heads, 512 x P becomes 64 x 8 x P and then 64 x P x 8. The permuted tensor is just
        // a view with changed strides, so ggml_cont lays it out contiguously before the copy.
        p = ggml_reshape_3d(g, p, dh, hp.n_heads, P);
        p = ggml_cont(g, ggml_permute(g, p, 0, 2, 1, 3));
        // The copy target already has its own backend buffer, so the result outlives this
        // temporary graph and its context.
        ggml_build_forward_expand(graph, ggml_cpy(g, p, c.memo[static_cast<size_t>(i)]));
    }
    // The scheduler still holds the chunk graph's allocation. Dropping it is possible here because
    // the caller has already read the encoder output and copied the caches.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, "parakeet", 1, P)) {
        ggml_free(g);
        return fail(VELORA_ERR_OUT_OF_MEMORY);
    }
    // The input has memory only after the graph is allocated, so the upload cannot move up. The
    // size test at the top guarantees that the table holds this many bytes.
    ggml_backend_tensor_set(pos, s.pos_table.data(), 0, ggml_nbytes(pos));
    const ggml_status cst = compute_sched_graph(s.sched, graph, s.n_threads);
    // The scheduler lets go of the graph before the context holding its tensors is freed, on
    // success and failure alike.
    ggml_backend_sched_reset(s.sched);
    ggml_free(g);
    if (cst != GGML_STATUS_SUCCESS) return fail(VELORA_ERR_BACKEND);
    // Set last, so a key other than -1 implies a memo that was fully computed for P positions.
    c.memo_key = P;
}

} // namespace

// Frees what this object holds, then takes over the raw ggml pointers. The self-assignment test is
// needed because release() would otherwise destroy the very resources being moved.
ParakeetStreamingCaches &ParakeetStreamingCaches::operator=(ParakeetStreamingCaches &&o) noexcept {
    if (this == &o) return *this;
    release();
    ctx = o.ctx;
    buffer = o.buffer;
    last_channel = std::move(o.last_channel);
    last_time = std::move(o.last_time);
    last_k = std::move(o.last_k);
    last_v = std::move(o.last_v);
    memo_ctx = o.memo_ctx;
    memo_buffer = o.memo_buffer;
    memo = std::move(o.memo);
    // With its pointers nulled, the source's own release() has nothing left to free, which
    // prevents a double free.
    o.ctx = nullptr;
    o.buffer = nullptr;
    o.memo_ctx = nullptr;
    o.memo_buffer = nullptr;
    // Must be read before the source's key is set to -1 two lines below.
    memo_key = o.memo_key;
    o.allocated = false;
    o.memo_key = -1;
    valid_cache_frames = o.valid_cache_frames;
    consumed_mel = o.consumed_mel;
    discarded_samples = o.discarded_samples;
    right = o.right;
    left = o.left;
    first_new = o.first_new;
    later_new = o.later_new;
    first_input = o.first_input;
    later_input = o.later_input;
    first_drop = o.first_drop;
    later_drop = o.later_drop;
    first_chunk = o.first_chunk;
    chunk_counter = o.chunk_counter;
    // Derived from the context taken over, since o.allocated has already been cleared at this
    // point.
    allocated = ctx != nullptr;
    return *this;
}

// Frees just the memo and leaves the streaming caches alone. Pointers are nulled and the key
// reset, so repeated calls are harmless. A graph that reads the memo has to be dropped first, as
// refill_pos_proj_memo does.
void ParakeetStreamingCaches::release_memo() {
    if (memo_buffer != nullptr) ggml_backend_buffer_free(memo_buffer);
    if (memo_ctx != nullptr) ggml_free(memo_ctx);
    memo_buffer = nullptr;
    memo_ctx = nullptr;
    memo.clear();
    memo_key = -1;
}

// Returns the object to the unallocated state, memo included, so that init_streaming_caches can
// build it again. Counters and chunk geometry keep their values.
void ParakeetStreamingCaches::release() {
    release_memo();
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    buffer = nullptr;
    ctx = nullptr;
    last_channel.clear();
    last_time.clear();
    last_k.clear();
    last_v.clear();
    allocated = false;
}

// Creates four cache tensors per layer in one backend buffer and returns early if they exist, so
// it can be called repeatedly. It does not write the tensor contents; zero_streaming_caches clears
// them.
velora_status init_streaming_caches(ParakeetSession &s, const ParakeetModel &m) {
    ParakeetStreamingCaches &c = s.caches;
    if (c.allocated) return VELORA_OK;
    const ParakeetHParams &hp = m.hparams;
    const int n_layers = hp.n_layers, d = hp.d_model, t_cache = hp.att_context_left, k1 = conv_cache_width(hp);
    // A size below 1, such as a negative att_context_left, gives no fixed-size cache to allocate,
    // so streaming is refused here.
    if (n_layers < 1 || d < 1 || t_cache < 1 || k1 < 1) {
        log_msg(VELORA_LOG_ERROR,
                "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n_layers,
                d, t_cache, k1);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    ggml_init_params ip = {static_cast<size_t>(4 * n_layers + 8) * ggml_tensor_overhead(), nullptr, true};
    c.ctx = ggml_init(ip);
    if (c.ctx == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Appends in layer order, so the index in a list is the layer number; the other functions rely
    // on that.
    auto make = [&](std::vector<ggml_tensor *> &list, int64_t a, int64_t b, const char *fmt, int i) {
        ggml_tensor *t = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, a, b);
        if (t == nullptr) return false;
        ggml_format_name(t, fmt, i);
        list.push_back(t);
        return true;
    };
    for (int i = 0; i < n_layers; ++i) {
        // last_time has its frames on the first axis, while the other three have d_model there.
        // With d_model 512, 70 cached frames and a width of 8, a layer takes 3 x 512 x 70 x 4 + 8
        // x 512 x 4 = 446464 bytes, so 24 layers need about 10.2 MiB.
        if (!make(c.last_channel, d, t_cache, "stream.cache.last_channel.%d", i) ||
            !make(c.last_time, k1, d, "stream.cache.last_time.%d", i) ||
            !make(c.last_k, d, t_cache, "stream.cache.last_k.%d", i) ||
            !make(c.last_v, d, t_cache, "stream.cache.last_v.%d", i)) {
            // Frees the partly filled context and lists. allocated stays false, so a later call
            // starts from scratch.
            c.release();
            return VELORA_ERR_OUT_OF_MEMORY;
        }
    }
    c.buffer = ggml_backend_alloc_ctx_tensors(c.ctx, m.plan.primary);
    if (c.buffer == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
        c.release();
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    c.valid_cache_frames = 0;
    c.consumed_mel = 0;
    c.allocated = true;
    return VELORA_OK;
}

// Clears the history of a stream without reallocating. The memo sits in a separate buffer and
// depends on weights and positions, not on audio, so it stays usable. Geometry and chunk_counter
// are reset by set_chunk_geometry instead.
void zero_streaming_caches(ParakeetSession &s) {
    ParakeetStreamingCaches &c = s.caches;
    if (c.buffer != nullptr) ggml_backend_buffer_clear(c.buffer, 0);
    c.valid_cache_frames = 0;
    c.consumed_mel = 0;
    c.discarded_samples = 0;
}

// Sizes the LSTM state from the predictor's layer count and hidden width, and restarts the frame
// offset at 0. Call it when a stream begins, since decode_chunk otherwise continues from the
// previous chunk's state.
void reset_streaming_decoder_state(ParakeetSession &s, const ParakeetModel &m) {
    s.decoder.lstm.reset(static_cast<int>(m.host.predictor.layers.size()), m.host.predictor.hidden);
    s.decoder.last_token = -1;
    s.decoder.frame_offset = 0;
    s.decoder.fresh = true;
}

// Derives chunk sizes in mel frames from the right context; hyperparameters below 1 count as not
// given. With subsampling 8, right 3 and nothing else given: the pre-encode cache is 8 + 1 = 9,
// first_new is 8 + 8 x 3 = 32, later_new is 8 x 4 = 32, and later_drop is (9 - 1) / 8 + 1 = 2. A
// sampling_frames_first of 1 would make first_new 25.
CacheAwareChunking cache_aware_chunking(const ParakeetHParams &hp, int32_t right) {
    const int32_t sub = hp.subsampling_factor;
    const int32_t e = hp.pre_encode_cache_size >= 1 ? hp.pre_encode_cache_size : sub + 1;
    const int32_t sff = hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : sub;
    CacheAwareChunking g;
    g.first_new = sff + sub * right;
    g.later_new = sub * (right + 1);
    g.pre_encode_cache = e;
    // std::max keeps a subsampling factor of 0 from dividing by zero.
    g.later_drop = hp.drop_extra_pre_encoded >= 1 ? hp.drop_extra_pre_encoded : (e - 1) / std::max(sub, 1) + 1;
    return g;
}

// Reads c.right, which must therefore be set beforehand. The first chunk has no earlier mel to
// prepend, so its input equals its new frames and nothing is dropped. Later chunks prepend the
// pre-encode cache: 32 new frames plus 9 give an input of 41.
void set_chunk_geometry(ParakeetSession &s, const ParakeetModel &m) {
    ParakeetStreamingCaches &c = s.caches;
    const CacheAwareChunking g = cache_aware_chunking(m.hparams, c.right);
    c.first_new = g.first_new;
    c.first_input = g.first_new;
    c.first_drop = 0;
    c.later_new = g.later_new;
    c.later_input = g.later_new + g.pre_encode_cache;
    c.later_drop = g.later_drop;
    c.first_chunk = true;
    c.chunk_counter = 0;
}

// Cuts a window of c context frames and n new frames out of a mel buffer. D is the absolute index
// of the first new frame, first is that of the buffer's column 0, and E is the number of columns
// held. Both arrays store one row per mel bin.
void assemble_chunk(const std::vector<float> &mel, int n_mels, int64_t E, int64_t first, int64_t D, int c, int n,
                    std::vector<float> &chunk) {
    const int m = c + n;
    chunk.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(m), 0.0f);
    for (int j = 0; j < m; ++j) {
        // Maps output column j to an absolute frame and then to a buffer column: D 32, c 9 and
        // first 20 put j = 0 at frame 23, column 3. Frames before the stream start or outside the
        // buffer keep the zero fill, so D 4 with c 9 leaves the first five columns silent.
        const int64_t a = D - c + j, col = a - first;
        if (a < 0 || col < 0 || col >= E) continue;
        for (int r = 0; r < n_mels; ++r)
            chunk[static_cast<size_t>(r) * m + j] = mel[static_cast<size_t>(r * E + col)];
    }
}

namespace {

void dump_chunk_inputs(const ParakeetSession &s, const ParakeetHParams &hp, const std::vector<float> &chunk,
                       int m_frames, int chunk_no) {
    // Has to run before the graph is computed and its caches handed back, because hand_back_caches
    // overwrites these tensors in place.
    const ParakeetStreamingCaches &c = s.caches;
    const int64_t shape[2] = {hp.frontend.num_mels, m_frames};
    char name[96];
    std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", chunk_no);
    debug::dump_host_f32(name, chunk.data(), static_cast<int64_t>(chunk.size()), shape, 2, "streaming.mel_in");
    dump_caches(s, chunk_no, "in", "streaming.cache_in", c.last_channel, c.last_time, hp.n_layers);
}

// The session's chunk graph for this geometry: the cached one when it still fits, else a new one,
// built and allocated on the session's scheduler.
velora_status ensure_chunk_graph(ParakeetSession &s, const ParakeetModel &m, int m_frames, int drop, ggml_type att,
                                 bool masks, bool dumping) {
    const ParakeetHParams &hp = m.hparams;
    ParakeetStreamingCaches &c = s.caches;
    StreamingGraphCache &gc = s.graph_cache;
    // The graph is tied to its input length, drop count, attention type, masks, memo and cache
    // tensors, so a change in one of them forces a rebuild. Dumping also forces a new graph for
    // each chunk.
    const bool reuse = !dumping && gc.valid && s.graph_ctx != nullptr && s.sched != nullptr &&
                       gc.input_frames == m_frames && gc.drop == drop && gc.memo_key == c.memo_key &&
                       gc.attention_type == static_cast<int32_t>(att) && gc.masks == masks && gc.caches == c.ctx;
    // A reused graph is still allocated on the scheduler from the previous chunk, so neither a
    // reset nor an allocation is needed.
    if (reuse) return VELORA_OK;
    if (!replace_compute_ctx(s, k_chunk_ctx_bytes)) {
        log_msg(VELORA_LOG_ERROR, "parakeet stream: ggml_init compute_ctx failed");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Carries the session's cache tensors and memo into the builder and brings the cache output
    // tensors back. memo_positions is -1 when no memo exists.
    StreamingEncoderCacheIO io;
    io.channel_in = c.last_channel;
    io.time_in = c.last_time;
    io.k_in = c.last_k;
    io.v_in = c.last_v;
    io.pos_proj = c.memo;
    io.memo_positions = c.memo_key;
    StreamingEncoderBuild b = build_encoder_graph_streaming(s.graph_ctx, m.weights, hp, m_frames, drop, io, att,
                                                            m.backend_name.c_str(), masks);
    if (b.output == nullptr || b.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!ensure_session_sched(s, m)) {
        log_msg(VELORA_LOG_ERROR, "parakeet stream: sched_new failed");
        return VELORA_ERR_BACKEND;
    }
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "parakeet", 2, b.n_frames)) {
        log_msg(VELORA_LOG_ERROR, "parakeet stream: alloc_graph failed");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // The record is replaced only once the graph is built and allocated, so its tensors can be
    // given data right away.
    gc.clear();
    gc.graph = b.graph;
    gc.mel_in = b.mel_in;
    gc.attn_mask = b.attn_mask;
    gc.pos_emb = b.pos_emb;
    gc.prompt = b.prompt;
    gc.spk_mask = b.spk_mask;
    gc.bg_mask = b.bg_mask;
    gc.output = b.output;
    gc.channel_out = io.channel_out;
    gc.time_out = io.time_out;
    gc.k_out = io.k_out;
    gc.v_out = io.v_out;
    gc.input_frames = m_frames;
    gc.drop = drop;
    gc.memo_key = c.memo_key;
    gc.attention_type = static_cast<int32_t>(att);
    gc.masks = masks;
    gc.caches = c.ctx;
    // A graph that takes positions as an input is used for one chunk and not kept: after it runs,
    // the memo is filled, and the next chunk can build a graph that reads the memo.
    gc.valid = b.pos_emb == nullptr && !dumping;
    return VELORA_OK;
}

// The speaker and background masks of a multitalker chunk: the first mask_len frames given, the rest
// speaker 1 and background 0.
void set_speaker_masks(const StreamingGraphCache &gc, const float *spk_mask, const float *bg_mask, int mask_len,
                       int T) {
    if (gc.spk_mask == nullptr || gc.bg_mask == nullptr) return;
    std::vector<float> spk(static_cast<size_t>(T), 1.0f), bg(static_cast<size_t>(T), 0.0f);
    // Clipped to the shorter length: with T 4 and mask_len 2, frames 2 and 3 keep the defaults,
    // and mask values beyond T are ignored.
    for (int i = 0; i < std::min(mask_len, T); ++i) {
        spk[static_cast<size_t>(i)] = spk_mask[i];
        bg[static_cast<size_t>(i)] = bg_mask[i];
    }
    ggml_backend_tensor_set(gc.spk_mask, spk.data(), 0, ggml_nbytes(gc.spk_mask));
    // Without a background kernel the graph never reads its mask, which then has no buffer.
    if (gc.bg_mask->buffer != nullptr) ggml_backend_tensor_set(gc.bg_mask, bg.data(), 0, ggml_nbytes(gc.bg_mask));
}

// The one-hot language prompt of the stream's language.
velora_status set_language_prompt(const ParakeetSession &s, const ParakeetHParams &hp, ggml_tensor *prompt, int T) {
    const char *lang = s.stream_params.language;
    const int32_t id = resolve_prompt_id(hp, lang);
    // A negative id means the language was not found; the chunk stops before any compute, so
    // caches and decoder state are unchanged.
    if (id < 0) {
        const bool given = lang != nullptr;
        log_msg(VELORA_LOG_ERROR, "parakeet stream: language %s%s%s not in prompt dictionary", given ? "\"" : "",
                given ? lang : "<null>", given ? "\"" : "");
        return VELORA_ERR_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> one_hot;
    // Builds one row of num_prompts values per encoder frame for a batch of one, with the same id
    // set in all T rows.
    if (!fill_prompt_one_hot(one_hot, hp.prompt.num_prompts, T, 1, {id})) {
        log_msg(VELORA_LOG_ERROR, "parakeet stream: prompt_id %d out of range [0, %d)", id, hp.prompt.num_prompts);
        return VELORA_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(prompt, one_hot.data(), 0, one_hot.size() * sizeof(float));
    return VELORA_OK;
}

// Every input of the chunk graph: mel, masks, position table, attention mask and prompt.
velora_status set_chunk_inputs(ParakeetSession &s, const ParakeetHParams &hp, const std::vector<float> &chunk,
                               const float *spk_mask, const float *bg_mask, int mask_len, bool masks, int T,
                               int t_cache) {
    const ParakeetStreamingCaches &c = s.caches;
    const StreamingGraphCache &gc = s.graph_cache;
    ggml_backend_tensor_set(gc.mel_in, chunk.data(), 0, ggml_nbytes(gc.mel_in));
    if (masks) set_speaker_masks(gc, spk_mask, bg_mask, mask_len, T);
    if (gc.pos_emb != nullptr) {
        // The table stays in the session after the upload because refill_pos_proj_memo reads it
        // later in the same chunk.
        fill_streaming_pos_table(s.pos_table, hp.d_model, t_cache, T);
        ggml_backend_tensor_set(gc.pos_emb, s.pos_table.data(), 0, ggml_nbytes(gc.pos_emb));
    }
    // Rebuilt for each chunk, even on a reused graph, because the number of valid cached frames
    // grows while the stream warms up. The count used here excludes the current chunk.
    const std::vector<float> mask = streaming_attention_mask(T, t_cache, c.valid_cache_frames, c.left, c.right);
    ggml_backend_tensor_set(gc.attn_mask, mask.data(), 0, ggml_nbytes(gc.attn_mask));
    if (gc.prompt != nullptr) return set_language_prompt(s, hp, gc.prompt, T);
    return VELORA_OK;
}

void dump_chunk_outputs(const ParakeetSession &s, const ParakeetHParams &hp, int chunk_no, int T, int d_model) {
    const StreamingGraphCache &gc = s.graph_cache;
    char name[96];
    std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", chunk_no);
    // Shapes go from the slowest axis to the fastest. A single-frame chunk is dumped as a plain
    // vector of d_model values, without the length-1 axis.
    const int64_t shape2[2] = {T, d_model}, shape1[1] = {d_model};
    debug::dump_host_f32(name, s.enc_host.data(), static_cast<int64_t>(s.enc_host.size()), T == 1 ? shape1 : shape2,
                         T == 1 ? 1 : 2, "streaming.enc_out");
    dump_caches(s, chunk_no, "out", "streaming.cache_out", gc.channel_out, gc.time_out, hp.n_layers);
}

// The graph's cache outputs copied into the session's caches for the next chunk.
velora_status hand_back_caches(ParakeetSession &s, const ParakeetHParams &hp) {
    ParakeetStreamingCaches &c = s.caches;
    const StreamingGraphCache &gc = s.graph_cache;
    // Layer 0 decides for the whole graph whether attention history comes back as keys and values
    // or as channel activations.
    const bool kv = !gc.k_out.empty() && gc.k_out[0] != nullptr;
    for (int i = 0; i < hp.n_layers; ++i) {
        const size_t li = static_cast<size_t>(i);
        // Pairs outputs with their destinations. In key/value mode the last two slots are K and V,
        // and last_channel is not written; otherwise the channel cache takes the second slot and
        // the third is null and skipped. The time cache is copied in both modes.
        ggml_tensor *outs[3] = {gc.time_out[li], kv ? gc.k_out[li] : gc.channel_out[li], kv ? gc.v_out[li] : nullptr};
        ggml_tensor *dsts[3] = {c.last_time[li], kv ? c.last_k[li] : c.last_channel[li], kv ? c.last_v[li] : nullptr};
        for (int j = 0; j < 3; ++j) {
            if (dsts[j] == nullptr) continue;
            // An output has no buffer if it was not part of the allocated graph, and copying from
            // it would be invalid.
            if (outs[j] == nullptr || outs[j]->buffer == nullptr) {
                log_msg(VELORA_LOG_ERROR,
                        "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug", i,
                        c.right);
                return VELORA_ERR_BACKEND;
            }
            // Copying data instead of swapping pointers keeps the cache tensors at fixed
            // addresses, which lets the same graph read them again for the next chunk.
            ggml_backend_tensor_copy(outs[j], dsts[j]);
        }
    }
    return VELORA_OK;
}

void dump_channel_len(const ParakeetSession &s, int chunk_no) {
    char name[96];
    std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", chunk_no);
    // Called after the count is updated, so the value includes the frames of the current chunk.
    const float v = static_cast<float>(s.caches.valid_cache_frames);
    const int64_t shape[1] = {1};
    debug::dump_host_f32(name, &v, 1, shape, 1, "streaming.channel_len");
}

// The chunk's encoder frames through the streaming RNN-T decoder, continuing the session's decoder state.
velora_status decode_chunk(ParakeetSession &s, const ParakeetModel &m, int T, int d_model) {
    // Works on a copy so that last_token, the frame offset and the fresh flag change only when
    // decoding succeeds. The LSTM state is handed over directly.
    int last = s.decoder.last_token;
    const velora_status st =
        decode_rnnt_greedy_streaming(m.host, s.enc_host.data(), T, d_model, s.decoder.lstm, last,
                                     static_cast<int>(s.decoder.frame_offset), s.n_threads, s.stream_tokens);
    if (st != VELORA_OK) return st;
    s.decoder.last_token = last;
    s.decoder.fresh = false;
    // Keeps frame positions continuous over the stream: after two chunks of 4 encoder frames, the
    // third is decoded at offset 8.
    s.decoder.frame_offset += T;
    return VELORA_OK;
}

} // namespace

// Expects initialised caches and a chunk laid out as by assemble_chunk, with m_frames columns.
// Speaker masks take effect only if both pointers are given. A non-OK status can come from any
// stage, and consumed_mel advances by n_new only after the last one succeeds.
velora_status emit_streaming_chunk(ParakeetSession &s, const ParakeetModel &m, const std::vector<float> &chunk,
                                   int m_frames, int drop, int n_new, const float *spk_mask, const float *bg_mask,
                                   int mask_len) {
    const ParakeetHParams &hp = m.hparams;
    ParakeetStreamingCaches &c = s.caches;
    const ggml_type att = attention_type(s.kv_type);
    const bool dumping = debug::enabled();
    const bool masks = spk_mask != nullptr && bg_mask != nullptr;
    const int chunk_no = c.chunk_counter;
    if (dumping) dump_chunk_inputs(s, hp, chunk, m_frames, chunk_no);

    velora_status st = ensure_chunk_graph(s, m, m_frames, drop, att, masks, dumping);
    if (st != VELORA_OK) return st;
    StreamingGraphCache &gc = s.graph_cache;
    // Both lengths are read from the graph. The attention mask spans cached plus new frames, so a
    // width of 74 with T 4 means a cache of 70.
    const int T = static_cast<int>(gc.output->ne[1]);
    const int t_cache = static_cast<int>(gc.attn_mask->ne[0]) - T;
    st = set_chunk_inputs(s, hp, chunk, spk_mask, bg_mask, mask_len, masks, T, t_cache);
    if (st != VELORA_OK) return st;

    const ggml_status cst = compute_sched_graph(s.sched, gc.graph, s.n_threads);
    if (cst != GGML_STATUS_SUCCESS) {
        // Forgets the graph after a failed run, so the next chunk builds a new one.
        gc.clear();
        log_msg(VELORA_LOG_ERROR, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cst));
        return VELORA_ERR_BACKEND;
    }
    const int d_model = static_cast<int>(gc.output->ne[0]);
    // Laid out as T rows of d_model floats, the form the decoder is given.
    s.enc_host.resize(static_cast<size_t>(d_model) * static_cast<size_t>(T));
    ggml_backend_tensor_get(gc.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    if (dumping) dump_chunk_outputs(s, hp, chunk_no, T, d_model);

    st = hand_back_caches(s, hp);
    if (st != VELORA_OK) return st;
    // The fill level stops at the cache length: with T 4 and a cache of 70 it reaches 68 after 17
    // chunks, then 70, and stays there.
    c.valid_cache_frames = std::min(c.valid_cache_frames + T, t_cache);
    // Must follow the output read and the cache copy, because the refill discards the graph they
    // come from. Everything below uses host data or the integers saved above, not the graph's
    // tensors.
    if (gc.pos_emb != nullptr && c.memo_key != static_cast<int32_t>(gc.pos_emb->ne[1]))
        refill_pos_proj_memo(s, m, static_cast<int>(gc.pos_emb->ne[1]));
    if (dumping) dump_channel_len(s, chunk_no);
    c.chunk_counter += 1;

    st = decode_chunk(s, m, T, d_model);
    if (st != VELORA_OK) return st;
    c.consumed_mel += n_new;
    return VELORA_OK;
}

} // namespace parakeet
} // namespace velora

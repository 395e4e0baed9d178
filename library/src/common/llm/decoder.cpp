// Graphs of the audio-LLM decoder: prefill chunk, step, batched prefill and batched step.
#include "common/llm/decoder.h"

#include <algorithm>
#include <vector>

#include "common/nn/argmax.h"
#include "common/nn/gelu.h"
#include "common/nn/graph_ops.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace llm {
namespace {

// Node capacities are fixed when a graph is created, and ggml aborts when one overflows, so a
// decoder with far more layers or operations needs larger values.
constexpr size_t k_prefill_nodes = 16384;
constexpr size_t k_step_nodes = 8192;

// Marking the tensor as an input makes the graph allocator give it memory up front that can be
// filled before the run. One-dimensional inputs made here have a second size of 1 and are reshaped
// where an operation wants a vector.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = ggml_new_tensor_2d(ctx, type, n0, n1);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor *final_norm(ggml_context *ctx, const DecoderView &view, ggml_tensor *x) {
    ggml_tensor *y = ggml_rms_norm(ctx, x, view.params.rms_eps);
    // Without a norm weight the rows are RMS-normalised and nothing more.
    return view.output_norm != nullptr ? ggml_mul(ctx, y, view.output_norm) : y;
}

ggml_tensor *head(ggml_context *ctx, const DecoderView &view, ggml_tensor *x) {
    // A decoder without an output matrix of its own shares the token embedding as its head.
    ggml_tensor *logits = ops::mul_mat_acc32(ctx, view.output != nullptr ? view.output : view.token_embd, x);
    const float div = view.params.logits_scaling;
    // A logits_scaling of 8 multiplies the logits by 0.125. Zero, negative values and 1 leave them
    // as they are, which also rules out a division by zero.
    return div > 0.0f && div != 1.0f ? ggml_scale(ctx, logits, 1.0f / div) : logits;
}

// The decoder's input rows times the embedding multiplier.
ggml_tensor *scaled_input(ggml_context *ctx, const DecoderView &view, ggml_tensor *x) {
    const float m = view.params.embedding_multiplier;
    return m != 1.0f ? ggml_scale(ctx, x, m) : x;
}

// Interleaved rows lie inside the prompt, in ascending order.
bool row_positions_ok(const SplicedPrompt &p) {
    if (p.row_positions == nullptr) return true;
    for (int32_t r = 0; r < p.n_rows; ++r) {
        const int32_t at = p.row_positions[r];
        // Demanding a strict rise also refuses duplicates: positions 2, 5, 5 fail at the third
        // row. upload_prefill_chunk relies on the bounds when it turns positions into offsets.
        if (at < 0 || at >= p.n_tokens || (r > 0 && at <= p.row_positions[r - 1])) return false;
    }
    return true;
}

bool view_ok(const DecoderView &view) {
    return view.token_embd != nullptr && !view.blocks.empty() && view.hidden > 0 && view.vocab > 0;
}

// Arg-max of every column of logits [vocab, n], ties to the lowest index on every backend.
ggml_tensor *argmax_lowest(ggml_context *ctx, const DecoderView &view, ggml_tensor *logits) {
    // The place of token_embd picks the variant: host memory gets the host version, other memory
    // the one built for any backend.
    if (ops::on_host(view.token_embd)) return ops::argmax_lowest(ctx, logits, true);
    return ops::argmax_lowest_portable(ctx, logits);
}

ggml_tensor *rows_of(ggml_context *ctx, ggml_tensor *x, int64_t from, int64_t count) {
    // The view shares x's memory, and ggml_cont copies it into a tensor of its own. x must be
    // two-dimensional, with `from` counted in rows.
    return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], count, x->nb[1], static_cast<size_t>(from) * x->nb[1]));
}

ggml_tensor *concat_rows(ggml_context *ctx, ggml_tensor *a, ggml_tensor *b) {
    // A null side stands for no rows, so callers can join an optional part before or after the
    // audio without a case of their own.
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    return ggml_concat(ctx, a, b, 1);
}

} // namespace

// Builds the graph for prompt positions first to first + count - 1. A null `graph` in the result
// means refusal, after a logged line. The inputs are declared but not filled; upload_prefill_chunk
// does that with the same prompt once the graph has memory.
PrefillChunkGraph build_prefill_chunk(ggml_context *ctx, const DecoderView &view, causal_lm::KvCache &cache,
                                      const SplicedPrompt &prompt, int32_t first, int32_t count,
                                      const PrefillOpts &opts, const char *caller) {
    PrefillChunkGraph g;
    // The sums are taken in 64 bits so that large values cannot wrap and slip through. The
    // contiguous range is tested when there are no row positions; otherwise row_positions_ok tests
    // each position.
    if (ctx == nullptr || !view_ok(view) || count < 1 || first < 0 || prompt.ids == nullptr ||
        int64_t{first} + count > prompt.n_tokens || prompt.n_rows < 0 || prompt.rows_at < 0 ||
        (prompt.row_positions == nullptr && int64_t{prompt.rows_at} + prompt.n_rows > prompt.n_tokens) ||
        (prompt.n_rows > 0 && prompt.rows == nullptr) || !row_positions_ok(prompt)) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid prefill chunk (first=%d count=%d n_tokens=%d)", caller, first, count,
                prompt.n_tokens);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: kv_cache not initialized", caller);
        return g;
    }
    if (int64_t{first} + count > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "%s: T_prompt=%d exceeds kv_cache.n_ctx=%d", caller, first + count, cache.n_ctx);
        return g;
    }
    // Later chunks go through block_step_n, which is given no sequence index or count, so they
    // cannot address one sequence of a batched cache.
    if (first > 0 && opts.n_seq > 1) {
        log_msg(VELORA_LOG_ERROR, "%s: a chunked prefill needs a single-sequence cache", caller);
        return g;
    }
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_prefill_nodes);
    if (graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_new_graph_custom failed", caller);
        return g;
    }
    // A chunk attends to the cached positions before it as well as to itself: first 512 and count
    // 256 give a mask 768 wide with 256 rows.
    const int64_t H = view.hidden, n_attend = int64_t{first} + count;
    g.first = first;
    g.count = count;
    g.input_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, count);
    ggml_set_name(g.input_ids, "dec.input_ids");
    ggml_set_input(g.input_ids);
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, count);
    ggml_set_name(g.positions, "dec.positions");
    ggml_set_input(g.positions);
    g.mask = input(ctx, GGML_TYPE_F16, n_attend, count, "dec.attn_mask");
    // The first chunk's block_prefill takes no row indices; later chunks must say which cache rows
    // they write.
    if (first > 0) {
        g.kv_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, count);
        ggml_set_name(g.kv_idx, "dec.kv_idx");
        ggml_set_input(g.kv_idx);
    }

    g.token_emb = ops::named(ggml_get_rows(ctx, view.token_embd, g.input_ids), "dec.token_emb");
    ggml_tensor *x = g.token_emb;
    // lo and hi bound the part of the audio run inside this chunk. With audio at 120 for 100 rows,
    // the chunk 100 to 149 gives lo 120 and hi 150: 20 text rows, then audio rows 0 to 29. The
    // chunk 150 to 199 gives rows_from 30 and 50 rows, with no text around them.
    const int32_t lo = std::max(first, prompt.rows_at);
    const int32_t hi = std::min(first + count, prompt.rows_at + prompt.n_rows);
    if (prompt.row_positions != nullptr) {
        g.dense = input(ctx, GGML_TYPE_F32, H, count, "dec.audio_dense");
        g.keep = input(ctx, GGML_TYPE_F32, 1, count, "dec.keep_mask");
        // keep is 1 or 0 per row and dense is zero where no audio lands, so scattered rows are
        // replaced or summed by one fixed expression, even in a chunk that holds none of them.
        x = ggml_add(ctx, ggml_mul(ctx, x, g.keep), g.dense);
    } else if (hi > lo) {
        g.rows_from = lo - prompt.rows_at;
        g.rows_count = hi - lo;
        g.rows_in = input(ctx, GGML_TYPE_F32, H, g.rows_count, prompt.sum_rows ? "dec.audio_in" : "dec.enc_out");
        ggml_tensor *rows = g.rows_in;
        // In sum mode the audio is added to the token embeddings at the same positions; otherwise
        // it takes their place and those token ids have no effect on x.
        if (prompt.sum_rows) rows = ggml_add(ctx, rows_of(ctx, x, lo - first, hi - lo), g.rows_in);
        ggml_tensor *before = lo > first ? rows_of(ctx, x, 0, lo - first) : nullptr;
        ggml_tensor *after = hi < first + count ? rows_of(ctx, x, hi - first, first + count - hi) : nullptr;
        x = concat_rows(ctx, concat_rows(ctx, before, rows), after);
    }
    g.injected = ops::named(x, "dec.audio_injected");
    // Scaling follows the injection, so audio rows receive the same multiplier as token rows.
    x = scaled_input(ctx, view, x);

    const bool last_only = opts.last_only && !opts.all_logits;
    const int n_layers = static_cast<int>(view.blocks.size());
    for (int l = 0; l < n_layers; ++l) {
        const causal_lm::BlockView &b = view.blocks[static_cast<size_t>(l)];
        if (first == 0) {
            causal_lm::BlockOpts bo;
            bo.flash = opts.flash;
            // Rows may be dropped in the last layer alone, because the layers before it must pass
            // on every position for the next layer's keys and values.
            bo.last_only = last_only && l == n_layers - 1;
            bo.seq_index = opts.seq_index;
            bo.n_seq = opts.n_seq;
            x = causal_lm::block_prefill(ctx, graph, x, b, view.params, cache, l, count, g.mask, g.positions, bo);
        } else {
            x = causal_lm::block_step_n(ctx, graph, x, b, view.params, cache, l, count, static_cast<int>(n_attend),
                                        g.mask, g.positions, g.kv_idx, opts.flash);
        }
        if (x == nullptr) {
            log_msg(VELORA_LOG_ERROR, "%s: block %d failed", caller, l);
            // A fresh empty struct is returned so that the tensors already set in g cannot be
            // mistaken for a usable graph.
            return PrefillChunkGraph{};
        }
        // Sample points for the debug dump: 32 layers give blocks 0, 16 and 31. With a single
        // layer, first and mid are the same tensor and block_last stays null.
        if (l == 0) g.block_first = ggml_format_name(x, "dec.block.0.out");
        if (l == n_layers / 2) g.block_mid = ggml_format_name(x, "dec.block.%d.out", l);
        if (l == n_layers - 1 && n_layers > 1) g.block_last = ggml_format_name(x, "dec.block.%d.out", l);
    }
    x = final_norm(ctx, view, x);
    g.before_head = ops::named(x, "dec.out_before_head");
    // Reduces to the final row if the last block has not done so, as after block_step_n, which is
    // not told about last_only. The head then computes one row of logits instead of count.
    if (!opts.all_logits && x->ne[1] > 1) x = rows_of(ctx, x, x->ne[1] - 1, 1);
    g.logits = ops::named(head(ctx, view, x), "dec.logits_raw");
    g.argmax = ops::named(argmax_lowest(ctx, view, g.logits), "dec.argmax");
    // Output marking keeps the allocator from reusing this memory, so logits and arg-max can still
    // be read after the run.
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    for (ggml_tensor *t : {g.token_emb, g.injected, g.block_first, g.block_mid, g.block_last, g.before_head, g.logits})
        if (t != nullptr) {
            debug::mark_tensor_for_dump(t);
            ggml_build_forward_expand(graph, t);
        }
    ggml_build_forward_expand(graph, g.argmax);
    // Set last, so a non-null graph implies that the whole build succeeded.
    g.graph = graph;
    return g;
}

// Fills the inputs of a chunk built from the same prompt. It must run after the graph is
// allocated, because the tensors have no memory to write to before that.
void upload_prefill_chunk(const PrefillChunkGraph &g, const SplicedPrompt &prompt) {
    ggml_backend_tensor_set(g.input_ids, prompt.ids + g.first, 0, static_cast<size_t>(g.count) * sizeof(int32_t));
    if (g.dense != nullptr && g.keep != nullptr) {
        const size_t H = static_cast<size_t>(g.dense->ne[0]);
        // Starting from zero rows and a keep of 1 lets text positions pass through unchanged; the
        // loop below alters just the positions that hold audio.
        std::vector<float> dense(H * static_cast<size_t>(g.count), 0.0f), keep(static_cast<size_t>(g.count), 1.0f);
        for (int32_t r = 0; r < prompt.n_rows; ++r) {
            // Prompt positions become chunk positions: with first 100, position 130 maps to 30,
            // while 90 maps to -10 and is skipped because it belongs to an earlier chunk.
            const int32_t at = prompt.row_positions[r] - g.first;
            if (at < 0 || at >= g.count) continue;
            // In sum mode keep stays 1, so the token embedding survives and the audio is added to
            // it.
            if (!prompt.sum_rows) keep[static_cast<size_t>(at)] = 0.0f;
            std::copy(prompt.rows + static_cast<size_t>(r) * H, prompt.rows + static_cast<size_t>(r + 1) * H,
                      dense.begin() + static_cast<long>(static_cast<size_t>(at) * H));
        }
        graph_exec::set_input_f32(g.dense, dense);
        graph_exec::set_input_f32(g.keep, keep);
    }
    // Continues in the audio rows where the preceding chunk stopped; the size of rows_in limits
    // the copy to the rows of this chunk.
    if (g.rows_in != nullptr)
        ggml_backend_tensor_set(g.rows_in, prompt.rows + static_cast<size_t>(g.rows_from) * g.rows_in->ne[0], 0,
                                ggml_nbytes(g.rows_in));
    std::vector<int32_t> pos(static_cast<size_t>(g.count));
    for (int32_t i = 0; i < g.count; ++i)
        pos[static_cast<size_t>(i)] = g.first + i;
    graph_exec::set_input_i32(g.positions, pos);
    if (g.kv_idx != nullptr) graph_exec::set_input_i64(g.kv_idx, std::vector<int64_t>(pos.begin(), pos.end()));
    const int32_t n_attend = g.first + g.count;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_attend) * static_cast<size_t>(g.count));
    causal_lm::fill_prefill_chunk_mask(mask.data(), n_attend, g.count, g.first);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

// Builds a graph for one token that can be run again and again: token, position, cache row and
// mask are inputs, while the attention width stays at n_kv. The width therefore has to cover the
// longest sequence the graph will serve.
StepGraph build_step(ggml_context *ctx, const DecoderView &view, causal_lm::KvCache &cache, int32_t n_kv, bool flash,
                     const char *caller, bool audio_row) {
    StepGraph g;
    if (ctx == nullptr || !view_ok(view) || n_kv < 1) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid arg (max_n_kv=%d)", caller, n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: kv_cache not initialized", caller);
        return g;
    }
    if (n_kv > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "%s: max_n_kv=%d exceeds kv_cache.n_ctx=%d", caller, n_kv, cache.n_ctx);
        return g;
    }
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_step_nodes);
    if (graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_new_graph_custom failed", caller);
        return g;
    }
    g.token = input(ctx, GGML_TYPE_I32, 1, 1, "step.input_id");
    g.position = input(ctx, GGML_TYPE_I32, 1, 1, "step.position");
    g.kv_row = input(ctx, GGML_TYPE_I64, 1, 1, "step.kv_idx");
    g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, "step.mask");
    ggml_tensor *x = ggml_get_rows(ctx, view.token_embd, ggml_reshape_1d(ctx, g.token, 1));
    if (audio_row) {
        g.audio_row = input(ctx, GGML_TYPE_F32, view.hidden, 1, "step.audio_in");
        // When audio_row is requested the addition is part of the graph, so the input has to be
        // filled for each run, with zeros for a step without audio.
        x = ggml_add(ctx, x, g.audio_row);
    }
    x = scaled_input(ctx, view, x);
    for (size_t l = 0; l < view.blocks.size(); ++l) {
        x = causal_lm::block_step(ctx, graph, x, view.blocks[l], view.params, cache, static_cast<int>(l), n_kv, g.mask,
                                  ggml_reshape_1d(ctx, g.position, 1), ggml_reshape_1d(ctx, g.kv_row, 1), flash);
    }
    g.logits = ops::named(head(ctx, view, final_norm(ctx, view, x)), "step.logits");
    g.argmax = ops::named(argmax_lowest(ctx, view, g.logits), "step.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    // Expanding from the arg-max pulls in the logits it is computed from, so they need no call of
    // their own.
    ggml_build_forward_expand(graph, g.argmax);
    g.n_kv = n_kv;
    g.graph = graph;
    return g;
}

// Runs several tokens through the cache in one pass and keeps the logits and arg-max of each
// position, so column i tells what the decoder would choose after token i. Cache rows are explicit
// inputs, as in the single step.
VerifyGraph build_verify(ggml_context *ctx, const DecoderView &view, causal_lm::KvCache &cache, int32_t n_tokens,
                         int32_t n_kv, bool flash, const char *caller) {
    VerifyGraph g;
    if (ctx == nullptr || !view_ok(view) || n_tokens < 1 || n_kv < 1 || cache.k == nullptr || n_kv > cache.n_ctx ||
        n_tokens > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid arg (T_verify=%d max_n_kv=%d)", caller, n_tokens, n_kv);
        return g;
    }
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_step_nodes);
    if (graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: graph alloc failed", caller);
        return g;
    }
    g.input_ids = input(ctx, GGML_TYPE_I32, n_tokens, 1, "verify.input_ids");
    g.audio = input(ctx, GGML_TYPE_F32, view.hidden, n_tokens, "verify.audio");
    g.positions = input(ctx, GGML_TYPE_I32, n_tokens, 1, "verify.positions");
    g.kv_idx = input(ctx, GGML_TYPE_I64, n_tokens, 1, "verify.kv_idx");
    g.mask = input(ctx, GGML_TYPE_F16, n_kv, n_tokens, "verify.mask");
    ggml_tensor *x = ggml_get_rows(ctx, view.token_embd, ggml_reshape_1d(ctx, g.input_ids, n_tokens));
    // The audio input is part of the sum in every run, so rows without audio must be uploaded as
    // zeros.
    x = scaled_input(ctx, view, ggml_add(ctx, x, g.audio));
    ggml_tensor *pos = ggml_reshape_1d(ctx, g.positions, n_tokens);
    ggml_tensor *rows = ggml_reshape_1d(ctx, g.kv_idx, n_tokens);
    for (size_t l = 0; l < view.blocks.size(); ++l)
        x = causal_lm::block_step_n(ctx, graph, x, view.blocks[l], view.params, cache, static_cast<int>(l), n_tokens,
                                    n_kv, g.mask, pos, rows, flash);
    g.logits = ops::named(head(ctx, view, final_norm(ctx, view, x)), "verify.logits");
    g.argmax = ops::named(argmax_lowest(ctx, view, g.logits), "verify.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
    g.n_tokens = n_tokens;
    g.n_kv = n_kv;
    g.graph = graph;
    return g;
}

// Prefills n_seq prompts of different lengths in one graph, each in a slot of t_max positions. The
// result has one column of logits per sequence, taken at the row that last_idx names.
BatchedPrefillGraph build_prefill_batched(ggml_context *ctx, const DecoderView &view, causal_lm::KvCache &cache,
                                          int32_t t_max, int32_t t_enc_max, int32_t n_seq, bool flash,
                                          const char *caller) {
    BatchedPrefillGraph g;
    if (ctx == nullptr || !view_ok(view) || t_max < 1 || t_enc_max < 1 || n_seq < 1) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", caller, t_max,
                t_enc_max, n_seq);
        return g;
    }
    // The sequence count is part of the cache's layout, so a cache made for another batch size
    // cannot be used even if it is larger.
    if (cache.k == nullptr || cache.n_seq != n_seq) {
        log_msg(VELORA_LOG_ERROR, "%s: kv_cache mismatch", caller);
        return g;
    }
    // The blocks below are built with flash attention switched on regardless, so a caller that has
    // it off is refused rather than overruled.
    if (!flash) {
        log_msg(VELORA_LOG_ERROR, "%s: requires use_flash", caller);
        return g;
    }
    if (t_max > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "%s: T_prompt_max=%d > n_ctx=%d", caller, t_max, cache.n_ctx);
        return g;
    }
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_prefill_nodes);
    if (graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_new_graph_custom failed", caller);
        return g;
    }
    // Prompts lie one after another in the flattened rows: token t of sequence s is row s * t_max
    // + t, so with t_max 100, token 5 of sequence 2 is row 205. dense and keep must be filled in
    // that order.
    const int64_t H = view.hidden, n_rows = int64_t{t_max} * n_seq;
    g.input_ids = input(ctx, GGML_TYPE_I32, t_max, n_seq, "prefill.input_ids");
    g.dense = input(ctx, GGML_TYPE_F32, H, n_rows, "prefill.audio_dense");
    g.keep = input(ctx, GGML_TYPE_F32, 1, n_rows, "prefill.keep_mask");
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_max);
    ggml_set_name(g.positions, "prefill.positions");
    ggml_set_input(g.positions);
    // One mask and one set of positions serve the whole batch, so a given column has the same
    // position number in each sequence; kv_idx, by contrast, has its own entries per sequence.
    g.mask = input(ctx, GGML_TYPE_F16, t_max, t_max, "prefill.mask");
    g.kv_idx = input(ctx, GGML_TYPE_I64, t_max, n_seq, "prefill.kv_idx");
    g.last_idx = input(ctx, GGML_TYPE_I32, 1, n_seq, "prefill.last_idx");

    ggml_tensor *x = ggml_get_rows(ctx, view.token_embd, ggml_reshape_1d(ctx, g.input_ids, n_rows));
    x = scaled_input(ctx, view, ggml_add(ctx, ggml_mul(ctx, x, g.keep), g.dense));
    x = ggml_reshape_3d(ctx, x, H, t_max, n_seq);
    for (size_t l = 0; l < view.blocks.size(); ++l) {
        x = causal_lm::block_prefill_batched(ctx, graph, x, view.blocks[l], view.params, cache, static_cast<int>(l),
                                             t_max, n_seq, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            log_msg(VELORA_LOG_ERROR, "%s: block %zu failed", caller, l);
            return BatchedPrefillGraph{};
        }
    }
    // last_idx counts within a sequence, not in the flattened rows: a prompt of 80 tokens that
    // starts its slot has its last token at 79, whatever its place in the batch. Picking the rows
    // before the head spares the logits of the other positions.
    x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, n_seq);
    g.logits = ops::named(head(ctx, view, final_norm(ctx, view, x)), "prefill.logits");
    g.argmax = ops::named(argmax_lowest(ctx, view, g.logits), "prefill.argmax");
    ggml_set_output(g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
    g.t_max = t_max;
    g.n_seq = n_seq;
    g.graph = graph;
    return g;
}

// Builds the graph that advances n_seq sequences by one token each. Its inputs are returned in the
// form run_batched_step_loop takes, and a null graph signals refusal or a failed block.
causal_lm::StepBatchedIO build_step_batched(ggml_context *ctx, const DecoderView &view, causal_lm::KvCache &cache,
                                            int32_t n_kv, int32_t n_seq, bool flash, const char *caller,
                                            ggml_tensor **audio_rows) {
    causal_lm::StepBatchedIO io;
    if (ctx == nullptr || !view_ok(view) || n_kv < 1 || n_seq < 1) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid arg (max_n_kv=%d, n_batch=%d)", caller, n_kv, n_seq);
        return io;
    }
    if (cache.k == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: kv_cache not initialized", caller);
        return io;
    }
    if (cache.n_seq != n_seq) {
        log_msg(VELORA_LOG_ERROR, "%s: kv_cache.n_batch=%d != %d", caller, cache.n_seq, n_seq);
        return io;
    }
    if (n_kv > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "%s: max_n_kv=%d exceeds n_ctx=%d", caller, n_kv, cache.n_ctx);
        return io;
    }
    if (!flash) {
        log_msg(VELORA_LOG_ERROR, "%s: requires use_flash", caller);
        return io;
    }
    ggml_cgraph *graph = graph_exec::new_graph(ctx, k_step_nodes);
    if (graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_new_graph_custom failed", caller);
        return io;
    }
    io.token_ids = input(ctx, GGML_TYPE_I32, n_seq, 1, "step.input_ids");
    io.positions = input(ctx, GGML_TYPE_I32, n_seq, 1, "step.position");
    io.kv_rows = input(ctx, GGML_TYPE_I64, 1, n_seq, "step.kv_idx");
    // The last dimension gives each sequence a mask row of its own, since sequences in one batch
    // can differ in how many cache positions they have filled.
    io.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n_seq);
    ggml_set_name(io.mask, "step.mask");
    ggml_set_input(io.mask);
    ggml_tensor *x = ggml_get_rows(ctx, view.token_embd, ggml_reshape_1d(ctx, io.token_ids, n_seq));
    // A caller that passes audio_rows receives the input tensor through it and must fill one row
    // per sequence before a run; with null, the graph has no such input.
    if (audio_rows != nullptr) {
        *audio_rows = input(ctx, GGML_TYPE_F32, view.hidden, n_seq, "step.audio_in");
        x = ggml_add(ctx, x, *audio_rows);
    }
    x = scaled_input(ctx, view, x);
    for (size_t l = 0; l < view.blocks.size(); ++l) {
        x = causal_lm::block_step_batched(ctx, graph, x, view.blocks[l], view.params, cache, static_cast<int>(l), n_kv,
                                          n_seq, io.mask, ggml_reshape_1d(ctx, io.positions, n_seq), io.kv_rows, true);
        if (x == nullptr) {
            log_msg(VELORA_LOG_ERROR, "%s: block %zu build failed", caller, l);
            return causal_lm::StepBatchedIO{};
        }
    }
    ggml_tensor *logits = ops::named(head(ctx, view, final_norm(ctx, view, x)), "step.logits");
    io.out_ids = ops::named(argmax_lowest(ctx, view, logits), "step.argmax");
    // Just the chosen ids are kept as output. The logits are an intermediate whose memory may be
    // reused, so unlike in build_step they cannot be read after the run.
    ggml_set_output(io.out_ids);
    ggml_build_forward_expand(graph, io.out_ids);
    io.graph = graph;
    return io;
}

} // namespace llm
} // namespace velora

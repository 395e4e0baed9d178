// The decoder of the audio-LLM families: a causal language model (token embedding, the causal_lm
// blocks, final RMS norm and an output head, tied or not) and its graphs: a prefill chunk whose
// prompt may carry a run of dense rows (audio embeddings) in place of placeholder tokens, a one-token
// step with the argmax taken on the device, and the batched prefill and step over n sequences.
// Graph tensors carry stable names ("dec.", "step.", "prefill.") that are also the debug dump names.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/nn/causal_lm.h"
#include "ggml.h"

namespace velora {
namespace llm {

struct DecoderView {
    ggml_tensor *token_embd = nullptr;  // [hidden, vocab]
    ggml_tensor *output_norm = nullptr; // [hidden]
    ggml_tensor *output = nullptr;      // [hidden, vocab]: the token embedding when the head is tied
    std::vector<causal_lm::BlockView> blocks;
    causal_lm::BlockParams params;
    int32_t hidden = 0;
    int32_t vocab = 0;
};

// A prompt of token ids in which positions rows_at .. rows_at + n_rows - 1 take dense rows of
// `hidden` floats (row-major) instead of their tokens' embeddings, or, with `sum_rows`, on top of
// them (the token embedding plus the row; the rows' input is then named "dec.audio_in").
// With `row_positions` (n_rows ascending prompt positions) the rows sit at those positions instead,
// interleaved with ordinary tokens: the chunk's input is then embedding x keep + dense, keep being 0
// at the rows' positions (1 with sum_rows) and dense holding the rows ("dec.audio_dense",
// "dec.keep_mask").
struct SplicedPrompt {
    const int32_t *ids = nullptr;
    int32_t n_tokens = 0;
    const float *rows = nullptr;
    int32_t rows_at = 0;
    int32_t n_rows = 0;
    bool sum_rows = false;
    const int32_t *row_positions = nullptr;
};

// What the prefill and step drivers report to a family that words these lines itself. The numbers:
// prefill events the 1-based chunk and the chunk count; step_compute_failed the graph status and 0;
// truncated the token count and 0.
enum class DecodeEvent { prefill_alloc_failed, prefill_compute_failed, step_compute_failed, truncated };
// True when the family logged the event's line: the driver then logs none of its own.
using DecodeReport = std::function<bool(DecodeEvent, int32_t, int32_t)>;

struct PrefillOpts {
    bool flash = false;
    bool last_only = true;   // the last layer and the head work on the final position only
    bool all_logits = false; // the head covers every position of the chunk (last_only is ignored)
    int32_t seq_index = 0;   // sequence of a batched cache written by a whole-prompt chunk
    int32_t n_seq = 1;
    const char *graph_caller = nullptr; // opens the graph builder's refusals (NULL: the run's caller)
    DecodeReport report;                // may be empty: the driver's own lines
};

// One prefill chunk: prompt positions first .. first + count - 1 written to the cache, attending to
// every position up to themselves.
struct PrefillChunkGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *input_ids = nullptr; // "dec.input_ids" I32 [count]
    ggml_tensor *rows_in = nullptr;   // "dec.enc_out" F32 [hidden, rows in chunk], NULL when none
    ggml_tensor *dense = nullptr;     // "dec.audio_dense" F32 [hidden, count], with row_positions
    ggml_tensor *keep = nullptr;      // "dec.keep_mask" F32 [1, count], with row_positions
    ggml_tensor *positions = nullptr; // "dec.positions" I32 [count]
    ggml_tensor *mask = nullptr;      // "dec.attn_mask" F16 [first + count, count]
    ggml_tensor *kv_idx = nullptr;    // "dec.kv_idx" I64 [count], NULL for the first chunk
    ggml_tensor *logits = nullptr;    // "dec.logits_raw" [vocab] or [vocab, count]
    ggml_tensor *argmax = nullptr;    // "dec.argmax" I32 [1] (of the last position)
    // Dump taps.
    ggml_tensor *token_emb = nullptr;
    ggml_tensor *injected = nullptr;
    ggml_tensor *block_first = nullptr;
    ggml_tensor *block_mid = nullptr; // layer (layers / 2), named "dec.block.%d.out"
    ggml_tensor *block_last = nullptr;
    ggml_tensor *before_head = nullptr;
    int32_t first = 0;
    int32_t count = 0;
    int32_t rows_from = 0;  // first dense row this chunk reads
    int32_t rows_count = 0; // dense rows this chunk reads
};

// Empty result (graph NULL) after an ERROR line opened by `caller`.
PrefillChunkGraph build_prefill_chunk(ggml_context *ctx, const DecoderView &view, causal_lm::KvCache &cache,
                                      const SplicedPrompt &prompt, int32_t first, int32_t count,
                                      const PrefillOpts &opts, const char *caller);
// Uploads the chunk's ids, dense rows, positions, row indices and causal mask.
void upload_prefill_chunk(const PrefillChunkGraph &g, const SplicedPrompt &prompt);

struct StepGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *token = nullptr;     // "step.input_id" I32 [1]
    ggml_tensor *audio_row = nullptr; // "step.audio_in" F32 [hidden, 1], added to the token's embedding
    ggml_tensor *position = nullptr;  // "step.position" I32 [1]
    ggml_tensor *kv_row = nullptr;    // "step.kv_idx" I64 [1]
    ggml_tensor *mask = nullptr;      // "step.mask" F16 [n_kv, 1]
    ggml_tensor *logits = nullptr;    // "step.logits" [vocab]
    ggml_tensor *argmax = nullptr;    // "step.argmax" I32 [1]
    int32_t n_kv = 0;
};

// One token attending to the first n_kv cache positions; with `audio_row` its input is the token's
// embedding plus a dense row.
StepGraph build_step(ggml_context *ctx, const DecoderView &view, causal_lm::KvCache &cache, int32_t n_kv, bool flash,
                     const char *caller, bool audio_row = false);

// Several tokens of one sequence in one pass (a speculative verification): each token's input is its
// embedding plus its dense row, its keys and values go to its own cache row, and it attends to the
// first n_kv positions under its mask row; the arg-max of every position.
struct VerifyGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *input_ids = nullptr; // "verify.input_ids" I32 [t]
    ggml_tensor *audio = nullptr;     // "verify.audio" F32 [hidden, t]
    ggml_tensor *positions = nullptr; // "verify.positions" I32 [t]
    ggml_tensor *kv_idx = nullptr;    // "verify.kv_idx" I64 [t]
    ggml_tensor *mask = nullptr;      // "verify.mask" F16 [n_kv, t]
    ggml_tensor *argmax = nullptr;    // "verify.argmax" I32 [t]
    ggml_tensor *logits = nullptr;    // "verify.logits" [vocab, t]
    int32_t n_tokens = 0;
    int32_t n_kv = 0;
};

// Empty result after "<caller>: invalid arg (T_verify=%d max_n_kv=%d)" when the sizes do not fit the
// cache (every written row, up to the cache length, is the caller's to keep inside it).
VerifyGraph build_verify(ggml_context *ctx, const DecoderView &view, causal_lm::KvCache &cache, int32_t n_tokens,
                         int32_t n_kv, bool flash, const char *caller);

// Batched prefill: n sequences padded to t_max positions each, written to a batched cache.
struct BatchedPrefillGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *input_ids = nullptr; // "prefill.input_ids" I32 [t_max, n]
    ggml_tensor *dense = nullptr;     // "prefill.audio_dense" F32 [hidden, t_max x n]
    ggml_tensor *keep = nullptr;      // "prefill.keep_mask" F32 [1, t_max x n]
    ggml_tensor *positions = nullptr; // "prefill.positions" I32 [t_max]
    ggml_tensor *mask = nullptr;      // "prefill.mask" F16 [t_max, t_max]
    ggml_tensor *kv_idx = nullptr;    // "prefill.kv_idx" I64 [t_max, n]
    ggml_tensor *last_idx = nullptr;  // "prefill.last_idx" I32 [1, n]
    ggml_tensor *logits = nullptr;    // "prefill.logits" [vocab, n]
    ggml_tensor *argmax = nullptr;    // "prefill.argmax" I32 [n]
    int32_t t_max = 0;
    int32_t n_seq = 0;
};

// `t_enc_max` is the longest run of dense rows of a sequence, at least 1.
BatchedPrefillGraph build_prefill_batched(ggml_context *ctx, const DecoderView &view, causal_lm::KvCache &cache,
                                          int32_t t_max, int32_t t_enc_max, int32_t n_seq, bool flash,
                                          const char *caller);

// Batched step over n sequences; the handles form the step loop's StepBatchedIO ("step.input_ids",
// "step.position", "step.kv_idx", "step.mask" [n_kv, 1, 1, n], "step.argmax"). With `audio_rows` each
// sequence's input is its token's embedding plus a dense row of the input "step.audio_in" [hidden, n],
// whose handle is stored there.
causal_lm::StepBatchedIO build_step_batched(ggml_context *ctx, const DecoderView &view, causal_lm::KvCache &cache,
                                            int32_t n_kv, int32_t n_seq, bool flash, const char *caller,
                                            ggml_tensor **audio_rows = nullptr);

} // namespace llm
} // namespace velora

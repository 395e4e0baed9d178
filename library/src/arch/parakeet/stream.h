// The parakeet stream hooks: cache-aware streaming for chunked_limited models and buffered streaming
// for chunked_limited_with_rc models, behind one set of hooks.
#pragma once

#include <cstdint>

#include "velora.h"

namespace velora {
namespace parakeet {

class ParakeetModel;
class ParakeetSession;

velora_status parakeet_stream_validate(const velora_session *s, const velora_run_params *rp,
                                       const velora_stream_params *sp);
velora_status parakeet_stream_begin(velora_session *s, const velora_run_params *rp, const velora_stream_params *sp);
velora_status parakeet_stream_feed(velora_session *s, const float *pcm, int n, velora_stream_update *update);
velora_status parakeet_stream_finalize(velora_session *s, velora_stream_update *update);
void parakeet_stream_reset(velora_session *s);
bool parakeet_accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind);

// Buffered branches, called by the hooks for chunked_limited_with_rc models.
velora_status buffered_stream_begin(ParakeetSession &s, const ParakeetModel &m, const velora_run_params *rp,
                                    const velora_stream_params *sp);
velora_status buffered_stream_feed(ParakeetSession &s, const ParakeetModel &m, velora_stream_update *update);
velora_status buffered_stream_finalize(ParakeetSession &s, const ParakeetModel &m, velora_stream_update *update);

// One buffered window: `a` new samples (with the pending right context as centre when `final`) and
// `extra` samples of silence after them. VELORA_OK or the failing step's status.
velora_status emit_buffered_chunk(ParakeetSession &s, const ParakeetModel &m, int64_t a, bool final, int64_t extra);

// Fills an update record from the session's counters (no-op for NULL).
void fill_stream_update(const ParakeetSession &s, velora_stream_update *update, bool changed);

// The stable counts a feed publishes (every token; no words or segments) and those of the final
// result (its tokens, words and segments).
void publish_counts(ParakeetSession &s);
void publish_final_counts(ParakeetSession &s);

// Tells the core that the hook only appends to the result it found: the streams' results grow by
// their new tokens (a rebuild from the first token withdraws this).
void keep_result(ParakeetSession &s);

} // namespace parakeet
} // namespace velora

/*
 * Frees a session's compute scratch, polls for aborts and empties or copies results.
 */
#include "session.h"

#include "teardown.h"

namespace velora {

SessionCore::~SessionCore() {
    // The derived part is already gone, so on_scratch_released() is not called here.
    release_compute_scratch(sched, graph_ctx);
}

void SessionCore::release_scratch() {
    release_compute_scratch(sched, graph_ctx);
    // Zeroed with the context it measured, before the family hook runs.
    compute_ctx_size = 0;
    on_scratch_released();
}

bool SessionCore::abort_requested() {
    // The flag is sticky: once set, later polls return true whatever the callback answers, until
    // reset_for_new_result clears it.
    if (abort_callback != nullptr && abort_callback(abort_user_data)) aborted = true;
    return aborted;
}

} // namespace velora

void velora_session::clear_result() {
    result = ResultSet{};
    stream_revision = 0;
    stream_failure_status = 0;
    stream_text_policy = 0;
    stream_agreement_window = 0;
    stable_segments = 0;
    stable_words = 0;
    stable_tokens = 0;
    stream_audio_received_us = 0;
    stream_audio_processed_us = 0;
    committed_text.clear();
    tail_text.clear();
    stable_len = 0;
    agreement_history.clear();
    stream_kept_tokens = 0;
    stream_kept_text = 0;
    // The memo describes the text just cleared; keeping it would compare the next stream's text
    // with an old result.
    stable_memo = StableTextMemo{};
}

// Status and counters go into the copy only; `result` stays unchanged.
velora_session::ResultSet velora_session::capture_result(int32_t status) const {
    ResultSet r = result;
    r.status = status;
    r.frontend_us = frontend_us;
    r.encode_us = encode_us;
    r.decode_us = decode_us;
    return r;
}

// Leaves `segments`, audio_ms and stream_active as they are.
void velora_diarize_session::clear_stream_scratch() {
    stream_samples_in = 0;
    stream_frames_out = 0;
    stream_chunk_index = 0;
    stream_frame_base = 0;
    stream_frames_pending = 0;
    stream_buffer.clear();
    stream_rows.clear();
}

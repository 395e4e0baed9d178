// The sava role sessions (one stream each) and the operations that feed them frames.
#pragma once

#include <cstdint>

#include "arch.h"
#include "arch/sava/stream.h"
#include "session.h"

namespace velora {
namespace sava {

class VadSession : public velora_vad_session {
  public:
    void on_scratch_released() override { stream.graph.release(); }
    Stream stream;
};

class TurnSession : public velora_turn_session {
  public:
    void on_scratch_released() override {
        stream.graph.release();
        batch_graph.release();
    }
    // Both graphs' schedulers run on the session's compute backends (in the base), which outlive them.
    Stream stream;
    StepGraph batch_graph; // used while this session leads a group of a batched step
};

// Feeds n_frames frames (n_frames x frame_samples samples) to one stream in chunks of at most 64,
// polling the abort callback before each chunk: 0, 7, 8 or 13.
velora_status stream_step(SessionCore &core, Stream &stream, const Model &model, const float *pcm, int64_t n_frames,
                          float *turn_out, float *speech_out);

// Appends a computed chunk of `frames` frames to the stream's trace (dumping on).
void trace_chunk(Stream &stream, const Model &model, int frames);
// Writes the trace when dumping is on and it holds frames, then empties it.
void stream_dump(Stream &stream, const Model &model);

int vad_frame_samples(const velora_model *model);
int vad_lookahead_frames(const velora_model *model);
velora_vad_session *vad_new_session();
void vad_reset(velora_vad_session *session);
velora_status vad_score(velora_vad_session *session, const float *pcm, int64_t n_frames, float *probs);

TurnInfo turn_info(const velora_model *model);
velora_turn_session *turn_new_session();
void turn_reset(velora_turn_session *session);
velora_status turn_step(velora_turn_session *session, const float *pcm, int64_t n_frames, float *turn_out,
                        float *speech_out);
// One frame for each of n sessions of one model; speech_out may be NULL.
velora_status turn_step_batch(velora_turn_session **sessions, int n, int n_threads, const float *const *pcm,
                              float *turn_out, float *speech_out);

// Sessions per shared graph of a batched step: 384 / (layers + 2), clamped to 1..64.
int batch_group_size(const Model &model);

} // namespace sava
} // namespace velora

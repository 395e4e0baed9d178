// The nemotron3 diarize session and the diarize operations the core calls through k_diarize_ops.
#pragma once

#include <cstdint>
#include <vector>

#include "arch.h"
#include "arch/nemotron3_diar/stream_params.h"
#include "diarize_table.h"
#include "session.h"

namespace velora {
namespace nemotron3_diar {

class Nemotron3DiarModel;

// One utterance in the chunk loop: frame-major mel rows of num_mels for the frames still needed.
struct Utterance {
    StreamParams params;
    StreamState state;
    std::vector<float> mel_buf;
    int64_t mel_base_frame = 0; // index of the first row held
    int64_t mel_frames = 0;     // mel frames received
    int64_t next_chunk_frame = 0;
    int32_t chunks_done = 0;

    // Built-in parameters, a fresh state, the buffer freed, the counters 0.
    void reset();
};

class Nemotron3DiarSession : public velora_diarize_session {
  public:
    Nemotron3DiarSession();
    ~Nemotron3DiarSession() override = default;

    std::vector<float> clip_mel;  // bin-major
    std::vector<float> prev_in;   // cache then FIFO embeddings
    std::vector<float> stacked;   // the window's stacked mel rows
    std::vector<float> chunk_emb; // T_enc rows of D
    std::vector<float> up_probs;  // U (T_enc + P) rows of S
    std::vector<int32_t> positions;
    Utterance utt;
    std::vector<float> pcm_buf;
    int64_t pcm_base = 0;
    int64_t pcm_received = 0;
    std::vector<float> stream_mel; // bin-major
    std::vector<float> dump_rows;
};

// Cuts the mel frames into chunks with right context (limit: the mel frame count of a known end, or
// -1 while more may come), runs the step graph per chunk, updates the memories and collects the
// chunks' output rows.
velora_status advance_chunks(Nemotron3DiarSession &s, const Nemotron3DiarModel &m, Utterance &u, int64_t limit);

VELORA_DECLARE_DIARIZE_OPS();

} // namespace nemotron3_diar
} // namespace velora

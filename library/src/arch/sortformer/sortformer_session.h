// The sortformer diarize session: the offline mel, the core's scratch and the push stream's buffers;
// and the diarize operations the core calls through k_diarize_ops.
#pragma once

#include <cstdint>
#include <vector>

#include "arch.h"
#include "common/sortformer_core/stream_core.h"
#include "common/sortformer_core/stream_params.h"
#include "diarize_table.h"
#include "session.h"

namespace velora {
namespace sortformer {

class SortformerModel;

struct SortformerPushStream {
    // Default parameters, buffers emptied and freed, counters zeroed, not begun.
    void clear();

    SortformerStreamParams params;
    bool begun = false;     // set by begin; a feed without it is refused
    std::vector<float> pcm; // samples not yet discarded
    int64_t pcm_first_sample = 0;
    int64_t samples_received = 0;
    std::vector<float> mel; // frame-major rows of mel bins
    int64_t mel_first_frame = 0;
    int64_t mel_frames = 0; // computed so far, absolute
    std::vector<float> mel_scratch;
    std::vector<float> debug_probs; // every row handed out since begin, while dumping
};

class SortformerSession : public velora_diarize_session {
  public:
    SortformerSession();
    ~SortformerSession() override = default;

    std::vector<float> offline_mel; // bin-major
    DiarStreamScratch scratch;
    SortformerPushStream push;
};

// The session's scheduler over the model's backends (8192 nodes), made on first use.
bool ensure_diarize_scheduler(SortformerSession &s, const SortformerModel &m);

VELORA_DECLARE_DIARIZE_OPS();

} // namespace sortformer
} // namespace velora

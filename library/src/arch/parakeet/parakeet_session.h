// The parakeet session: host buffers of the one-shot run, the raw decoder output, the cached
// vocabulary-boost automaton and the state of a live stream.
#pragma once

#include <string>
#include <vector>

#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/stream_state.h"
#include "common/sortformer_core/stream_core.h"
#include "common/text/phrase_boost.h"
#include "session.h"

namespace velora {
namespace parakeet {

class ParakeetSession : public velora_session {
  public:
    ParakeetSession() = default;
    ~ParakeetSession() override = default;

    void on_scratch_released() override;

    ggml_tensor *enc_out = nullptr; // lives in the compute context
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> enc_host;
    std::vector<TdtToken> raw_tokens;
    std::vector<std::string> boost_terms;
    PhraseBoost boost;

    // Live stream.
    std::vector<float> pcm; // samples not yet discarded
    int64_t received = 0;   // samples since stream begin
    velora_run_params stream_params{};
    std::vector<TdtToken> stream_tokens;
    std::vector<float> chunk_mel;
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    StreamingGraphCache graph_cache;
    BufferedStreamState buffered;
    StreamResultProgress stream_result;
    sortformer::DiarStreamScratch mt_diar; // the embedded diarizer's memories of a multitalker run
};

velora_status parakeet_init_context(velora_model *model, const velora_session_params *params, velora_session **out);

} // namespace parakeet
} // namespace velora

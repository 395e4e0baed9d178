// The settings of one whisper run derived from the model, the run params and the "WHRN" record:
// token constants, timestamps, task and language tokens, the fallback ladder.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/window_prompt.h"
#include "velora.h"

namespace velora {
namespace whisper {

class WhisperModel;

struct WhisperRunSettings {
    // Token constants of the model.
    int32_t V = 0;
    int32_t n_text_ctx = 0;
    int32_t sot = -1;
    int32_t no_ts = -1;
    int32_t ts_begin = 0;
    int32_t eot = 50257;
    int32_t prev_sot = -1;
    bool multilingual = false;
    // Window geometry.
    int32_t n_max_frames = 3000;
    int32_t n_samples_30 = 480000;
    int32_t n_mels = 0;
    // Run choices.
    bool timestamps = false;
    bool has_prefix_text = false;
    int32_t task_token = -1;
    int32_t lang_token = -1; // from the run's language; -1: detect on the first window (multilingual)
    velora_whisper_run_ext ext{};
    std::vector<float> ladder;
    int32_t max_initial_index = -1;

    PromptIds prompt_ids() const;
};

// Token constants and window geometry of a model.
void read_model_constants(const WhisperModel &model, WhisperRunSettings &rs);

// Timestamps, task and language against the model: VELORA_ERR_UNSUPPORTED_TIMESTAMPS for word
// timestamps, VELORA_ERR_GGUF_LOAD for a missing task token, VELORA_ERR_INVALID_ARGUMENT for translate on an
// English-only model or a language the model does not have. Logs only when `log` is set.
velora_status resolve_task_and_language(const WhisperModel &model, const velora_run_params &params,
                                        WhisperRunSettings &rs, bool log);

// The run extension (defaults without one), the ladder and the initial-timestamp limit; 1 for
// prompt_condition 1 without condition_on_prev_tokens, 4 for prompt material on a model without
// <|startofprev|>.
velora_status resolve_run_options(const velora_run_params &params, WhisperRunSettings &rs, bool log);

// The run's generator: the extension's seed, or one value of the system random device for seed 0.
std::mt19937 make_generator(uint32_t seed);

} // namespace whisper
} // namespace velora

// Checks that a run or a stream start makes against the model before any family code sees the
// request, the warnings for options the model cannot honour, and the pruning of prompting text.
#pragma once

#include <cstdint>

#include "velora.h"

namespace velora {

class SessionCore;

// Releases a session's compute scratch when the entry leaves, whichever way it leaves; a throwing
// release is logged under the entry's name and swallowed.
class ScopedScratchRelease {
  public:
    ScopedScratchRelease(SessionCore *session, const char *entry) : session_(session), entry_(entry) {}
    ~ScopedScratchRelease();
    ScopedScratchRelease(const ScopedScratchRelease &) = delete;
    ScopedScratchRelease &operator=(const ScopedScratchRelease &) = delete;

  private:
    SessionCore *session_;
    const char *entry_;
};

// Before a run or a stream: clears the result, the aborted, truncated and repetition flags and the
// front-end, encode and decode counters.
void reset_for_new_result(velora_session *s);

// True when none of the n samples is NaN or infinite.
bool all_samples_finite(const float *pcm, int64_t n);

// The architecture name of the model, or "(unknown)" when absent or empty.
const char *arch_name_or_unknown(const velora_model *model);

// Ranges, timestamp granularity, language and translation target, then validate_prompting.
velora_status validate_run_params_common(const velora_session *session, const velora_run_params &params);

// Vocabulary, prompt and prefix against the model's features and the task.
velora_status validate_prompting(const velora_model *model, const velora_run_params &params);

// One warning per control that the caller set and the model lacks; the run goes on.
void warn_unsupported_advisory(const velora_model *model, const velora_run_params &params);

// Drops the prompting material the model has no slot for (with a warning), turns empty texts into
// NULL and checks what is left against the model's tokenizer.
velora_status prepare_prompting(const velora_model *model, velora_run_params &params);

} // namespace velora

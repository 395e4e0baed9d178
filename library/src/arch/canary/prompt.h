// Canary prompting: the languages and task of a run, the two prompt layouts and the transcript
// prefix of the second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/canary/canary_model.h"
#include "arch/canary/hparams.h"
#include "velora.h"

namespace velora {
namespace canary {

// Source "en" without one; with task translate the target is target_language or the source and the
// task "translate", otherwise target = source and task "asr".
struct RunLanguages {
    std::string source;
    std::string target;
    std::string task;
};
RunLanguages resolve_languages(const velora_run_params *params);

// The id of the language token of `code` (exact byte match), -1 for none or NULL.
int32_t find_language_id(const CanaryHParams &hp, const char *code);

// True when the model advertises no pairs or lists "src>tgt"; false for a NULL or empty code.
bool translation_pair_allowed(const CanaryHParams &hp, const char *src, const char *tgt);

// The prefix's ids: over the whole vocabulary with one SentencePiece, else inside the target
// language's sub-vocabulary (VELORA_ERR_UNSUPPORTED_LANGUAGE after a line when there is none).
velora_status encode_canary2_prefix(const CanaryModel &m, const char *prefix, const char *tgt_code,
                                    std::vector<int32_t> &out);

// startoftranscript, src, task token, tgt, pnc-or-nopnc; empty when a token is missing.
std::vector<int32_t> build_prompt_canary(const CanaryHParams &hp, int32_t src_id, int32_t tgt_id, const char *task_name,
                                         bool pnc);

// ["\u2581" with single_sp], startofcontext, startoftranscript, "<|emo:undefined|>", src, tgt,
// pnc-or-nopnc, noitn, notimestamp, nodiarize, then the prefix; empty when a token is missing.
std::vector<int32_t> build_prompt_canary2(const CanaryModel &m, const CanaryHParams &hp, int32_t src_id, int32_t tgt_id,
                                          bool pnc, const std::vector<int32_t> &prefix);

// Prompt tokens before the transcript prefix of the second layout: 9, 10 with single_sp.
int32_t canary2_fixed_tokens(const CanaryHParams &hp);

// The languages of a run checked against the model: VELORA_ERR_UNSUPPORTED_LANGUAGE (with a line
// under `tag` when `log`) for a language without a token or a pair not advertised.
velora_status language_ids(const CanaryHParams &hp, const RunLanguages &l, const char *tag, bool log, int32_t &src_id,
                           int32_t &tgt_id);

// The whole prompt of a run (`prefix` used only by the second layout): VELORA_OK, the prefix
// encoder's status, or VELORA_ERR_INVALID_ARGUMENT when it cannot be built.
velora_status build_run_prompt(const CanaryModel &m, const RunLanguages &l, int32_t src_id, int32_t tgt_id, bool pnc,
                               const char *prefix, std::vector<int32_t> &prompt);

} // namespace canary
} // namespace velora

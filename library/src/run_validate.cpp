/*
 * Screens a request against the model's capabilities and feature bits, and prepares the session
 * for a new result. validate_run_params_common refuses without changing anything and ends in
 * validate_prompting; warn_unsupported_advisory only logs; prepare_prompting edits the parameters
 * in place. The last one relies on the vocabulary pointers having passed validation, so it has to
 * run after it.
 */
#include "run_validate.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch.h"
#include "common/text/prompting.h"
#include "entry.h"
#include "log.h"
#include "model.h"
#include "session.h"

namespace velora {
namespace {

bool non_empty(const char *s) { return s != nullptr && s[0] != '\0'; }

bool has_feature(const velora_model *model, uint32_t bit) { return (model->features & bit) != 0; }

// Rank of a requested timestamp kind: none 0, segment 1, word 2, token 3.
int requested_rank(int32_t timestamps) { return timestamps == VELORA_TIMESTAMPS_NONE ? 0 : timestamps - 1; }

// Rank of what the model produces; auto and unknown kinds rank below none.
int model_rank(int32_t kind) {
    switch (kind) {
    case VELORA_TIMESTAMPS_NONE:
        return 0;
    case VELORA_TIMESTAMPS_SEGMENT:
        return 1;
    case VELORA_TIMESTAMPS_WORD:
        return 2;
    case VELORA_TIMESTAMPS_TOKEN:
        return 3;
    default:
        return -1;
    }
}

// A model that lists no targets accepts any target here. Otherwise the match is exact and
// case-sensitive, and NULL list entries are skipped.
bool is_translate_target(const velora_model *model, const char *target) {
    const velora_capabilities &caps = model->caps;
    if (caps.n_translate_targets <= 0 || caps.translate_targets == nullptr) return true;
    for (int32_t i = 0; i < caps.n_translate_targets; ++i)
        if (caps.translate_targets[i] != nullptr && std::strcmp(caps.translate_targets[i], target) == 0) return true;
    return false;
}

// Logs the reason and hands the status back, so a check can refuse in one return statement.
velora_status refuse(velora_status status, const char *text) {
    log_msg(VELORA_LOG_ERROR, "velora_run: %s", text);
    return status;
}

// Anything but ON reads as OFF; warn_unsupported_advisory calls this only for values other than 0.
const char *on_off(int32_t value) { return value == VELORA_CONTROL_ON ? "ON" : "OFF"; }

void warn_control(const velora_model *model, const char *control, const char *value, const char *what,
                  const char *feature) {
    const char *variant = model->variant.empty() ? "(unknown)" : model->variant.c_str();
    char text[512];
    // A message longer than the buffer is cut at 511 characters. It is then logged through "%s",
    // so a percent sign in a model or variant name is not taken as a format.
    std::snprintf(text, sizeof text,
                  "velora_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s control; "
                  "output will use the model's default behavior. Use velora_model_supports(model, %s) to pre-check.",
                  control, value, arch_name_or_unknown(model), variant, what, feature);
    log_msg(VELORA_LOG_WARNING, "%s", text);
}

} // namespace

ScopedScratchRelease::~ScopedScratchRelease() {
    // release_scratch runs a virtual family hook that may throw, and an exception leaving a
    // destructor would terminate the process; hence the guarded call.
    guarded_teardown(entry_, [this] { session_->release_scratch(); });
}

// The batch result sets and stream_state are not touched here; velora_run handles both itself.
void reset_for_new_result(velora_session *s) {
    s->clear_result();
    s->aborted = false;
    s->truncated = false;
    s->repetition = false;
    s->frontend_us = 0;
    s->encode_us = 0;
    s->decode_us = 0;
}

// Stops at the first bad sample. With n of 0 or less it returns true without reading `pcm`.
bool all_samples_finite(const float *pcm, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        if (!std::isfinite(pcm[i])) return false;
    return true;
}

const char *arch_name_or_unknown(const velora_model *model) {
    if (model == nullptr || model->arch == nullptr || !non_empty(model->arch->name)) return "(unknown)";
    return model->arch->name;
}

velora_status validate_run_params_common(const velora_session *session, const velora_run_params &p) {
    // The cast lets one comparison reject both ends of the range: -1 becomes 4294967295, which is
    // above any maximum used here.
    const auto above = [](int32_t v, uint32_t max) { return static_cast<uint32_t>(v) > max; };
    if (above(p.task, 2) || above(p.timestamps, 4) || above(p.pnc, 2) || above(p.itn, 2) || above(p.diarize, 2) ||
        above(p.transcript_style, 2))
        return VELORA_ERR_INVALID_ARGUMENT;

    // The range checks above apply even without a session or model; the checks below need the
    // model's capabilities.
    const velora_model *model = session != nullptr ? session->model : nullptr;
    if (model == nullptr) return VELORA_OK;

    // AUTO skips the comparison. Asking for words (2) from a segment model (1) is refused, while
    // asking for segments from a token model passes. A model of unknown kind ranks -1, so even
    // NONE (0) is refused.
    if (p.timestamps != VELORA_TIMESTAMPS_AUTO && requested_rank(p.timestamps) > model_rank(model->caps.timestamp_kind))
        return VELORA_ERR_UNSUPPORTED_TIMESTAMPS;

    // A NULL language means none was named, and passes.
    if (p.language != nullptr && !model->accepts_language(p.language)) return VELORA_ERR_UNSUPPORTED_LANGUAGE;

    // For other tasks target_language is not looked up here. The pair can be checked only when the
    // source language is named too.
    if (p.task == VELORA_TASK_TRANSLATE && p.target_language != nullptr) {
        if (!is_translate_target(model, p.target_language)) return VELORA_ERR_UNSUPPORTED_LANGUAGE;
        if (p.language != nullptr && !model->allows_translation_pair(p.language, p.target_language))
            return VELORA_ERR_UNSUPPORTED_LANGUAGE;
    }

    return validate_prompting(model, p);
}

velora_status validate_prompting(const velora_model *model, const velora_run_params &p) {
    // A NULL vocabulary is fine as long as its count is 0.
    if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && p.vocabulary == nullptr))
        return refuse(VELORA_ERR_INVALID_ARGUMENT, "vocabulary is NULL or n_vocabulary is negative");
    for (int32_t i = 0; i < p.n_vocabulary; ++i)
        if (p.vocabulary[i] == nullptr) return refuse(VELORA_ERR_INVALID_ARGUMENT, "vocabulary has a NULL entry");

    // Outside INSTRUCT an unsupported prefix refuses the run, but an unsupported prompt is not
    // refused here: prepare_prompting drops it with a warning. An empty prefix counts as none.
    if (p.task != VELORA_TASK_INSTRUCT) {
        if (non_empty(p.prefix) && !has_feature(model, VELORA_FEATURE_TRANSCRIPT_PREFIX))
            return refuse(VELORA_ERR_INVALID_ARGUMENT,
                          "this model does not support a transcript prefix (VELORA_FEATURE_TRANSCRIPT_PREFIX)");
        return VELORA_OK;
    }

    if (!has_feature(model, VELORA_FEATURE_INSTRUCT))
        return refuse(VELORA_ERR_UNSUPPORTED_TASK,
                      "this model does not support VELORA_TASK_INSTRUCT (VELORA_FEATURE_INSTRUCT)");
    if (!non_empty(p.prompt))
        return refuse(VELORA_ERR_INVALID_ARGUMENT, "VELORA_TASK_INSTRUCT requires a non-empty prompt");
    if (p.target_language != nullptr)
        return refuse(VELORA_ERR_INVALID_ARGUMENT, "VELORA_TASK_INSTRUCT does not take a target_language");
    // validate_run_params_common has already limited the value's range, so only the kinds that ask
    // for real times need naming.
    if (p.timestamps == VELORA_TIMESTAMPS_SEGMENT || p.timestamps == VELORA_TIMESTAMPS_WORD ||
        p.timestamps == VELORA_TIMESTAMPS_TOKEN)
        return refuse(VELORA_ERR_INVALID_ARGUMENT, "VELORA_TASK_INSTRUCT supports timestamps NONE or AUTO only");
    if (non_empty(p.prefix))
        return refuse(VELORA_ERR_INVALID_ARGUMENT, "a transcript prefix is not supported with VELORA_TASK_INSTRUCT");
    return VELORA_OK;
}

// A control at 0 was left to the model and gives no warning. An explicit OFF does warn, since a
// model without the feature cannot promise it either.
void warn_unsupported_advisory(const velora_model *model, const velora_run_params &p) {
    if (model == nullptr) return;
    if (p.pnc != 0 && !has_feature(model, VELORA_FEATURE_PNC))
        warn_control(model, "pnc", on_off(p.pnc), "pnc", "VELORA_FEATURE_PNC");
    if (p.itn != 0 && !has_feature(model, VELORA_FEATURE_ITN))
        warn_control(model, "itn", on_off(p.itn), "itn", "VELORA_FEATURE_ITN");
    if (p.diarize != 0 && !has_feature(model, VELORA_FEATURE_DIARIZATION))
        warn_control(model, "diarize", on_off(p.diarize), "diarization", "VELORA_FEATURE_DIARIZATION");
    if (p.transcript_style != 0 && !has_feature(model, VELORA_FEATURE_TRANSCRIPT_STYLE))
        warn_control(model, "transcript_style",
                     p.transcript_style == VELORA_TRANSCRIPT_STYLE_CLEAN ? "CLEAN" : "VERBATIM", "transcript style",
                     "VELORA_FEATURE_TRANSCRIPT_STYLE");
}

velora_status prepare_prompting(const velora_model *model, velora_run_params &p) {
    if (model == nullptr) return VELORA_OK;
    // Pointer and count are cleared together, because the tokenizer loop below runs on the count
    // alone.
    if (p.n_vocabulary > 0 && !has_feature(model, VELORA_FEATURE_VOCABULARY)) {
        log_msg(VELORA_LOG_WARNING,
                "velora_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
                "velora_model_supports(model, VELORA_FEATURE_VOCABULARY) to pre-check.",
                arch_name_or_unknown(model), p.n_vocabulary);
        p.vocabulary = nullptr;
        p.n_vocabulary = 0;
    }

    // An empty prompt is dropped without a warning. INSTRUCT never gets here with one after
    // validation, and it keeps its prompt even if the model has no context-prompt slot.
    if (p.prompt != nullptr && p.prompt[0] == '\0') {
        p.prompt = nullptr;
    } else if (p.prompt != nullptr && p.task != VELORA_TASK_INSTRUCT &&
               !has_feature(model, VELORA_FEATURE_CONTEXT_PROMPT)) {
        log_msg(VELORA_LOG_WARNING,
                "velora_run: model '%s' has no context-prompt slot; ignoring prompt. Use velora_model_supports(model, "
                "VELORA_FEATURE_CONTEXT_PROMPT) to pre-check, or VELORA_TASK_INSTRUCT on models with "
                "VELORA_FEATURE_INSTRUCT.",
                arch_name_or_unknown(model));
        p.prompt = nullptr;
    }

    if (p.prefix != nullptr && p.prefix[0] == '\0') p.prefix = nullptr;

    const Tokenizer *tokenizer = model->tokenizer();
    // Without a tokenizer the remaining texts go on unchecked and the run is not refused.
    if (tokenizer == nullptr) return VELORA_OK;
    // Runs after the pruning, so a term or prompt the model ignores cannot fail the request. The
    // first text that fails decides the status.
    for (int32_t i = 0; i < p.n_vocabulary; ++i)
        if (velora_status st = prompting::check_plain_text(*tokenizer, p.vocabulary[i], "vocabulary")) return st;
    if (p.prompt != nullptr)
        if (velora_status st = prompting::check_plain_text(*tokenizer, p.prompt, "prompt")) return st;
    if (p.prefix != nullptr)
        if (velora_status st = prompting::check_plain_text(*tokenizer, p.prefix, "prefix")) return st;
    return VELORA_OK;
}

} // namespace velora

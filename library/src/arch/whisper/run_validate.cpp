/*
 * Vets run options before any decoding, so that bad combinations are refused with a status and a
 * log message. The checks run from the extension record to the prefix and then to clashing prompt
 * sources, and the first failure ends them. Checks that need the vocabulary or the decoder size
 * are skipped when the session gives no whisper model.
 */
#include "arch/whisper/run_validate.h"

#include "arch/whisper/whisper_model.h"
#include "arch/whisper/window_prompt.h"
#include "log.h"
#include "records.h"
#include "session.h"

namespace velora {
namespace whisper {

bool whisper_accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind) {
    (void)model;
    return slot == VELORA_EXT_SLOT_RUN && kind == ext_kind("WHRN");
}

velora_status whisper_prefix_ids(const WhisperModel &model, const char *prefix, std::vector<int32_t> &out) {
    return whisper_prefix_ids(model.vocab, whisper_eot_id(model.vocab), prefix, out);
}

velora_status whisper_run_validate(const velora_session *s, const velora_run_params *params) {
    // Null params mean there is nothing to check; past this point params is dereferenced freely.
    if (params == nullptr) return VELORA_OK;
    if (velora_status st = velora_ext_check(params->ext, ext_kind("WHRN"), sizeof(velora_whisper_run_ext))) return st;
    const auto *ext = static_cast<const velora_whisper_run_ext *>(params->ext);
    // Comparing the arch pointer is what makes the downcast valid; a model of another architecture
    // is treated as no model.
    const WhisperModel *model = s != nullptr && s->model != nullptr && s->model->arch == &arch
                                    ? static_cast<const WhisperModel *>(s->model)
                                    : nullptr;

    if (params->prefix != nullptr && params->prefix[0] != '\0') {
        if (params->timestamps == VELORA_TIMESTAMPS_SEGMENT) {
            log_msg(VELORA_LOG_ERROR,
                    "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
            return VELORA_ERR_INVALID_ARGUMENT;
        }
        if (model != nullptr) {
            std::vector<int32_t> ids;
            if (velora_status st = whisper_prefix_ids(*model, params->prefix, ids)) return st;
            // The prefix must stay below half the decoder's positions: with 448 positions the
            // limit is 224, so 223 tokens pass and 224 are refused.
            const int32_t limit = model->hparams.decoder.max_target_positions / 2;
            if (static_cast<int64_t>(ids.size()) >= limit) {
                log_msg(VELORA_LOG_ERROR, "whisper run: transcript prefix is %zu tokens; the limit is %d", ids.size(),
                        limit - 1);
                return VELORA_ERR_INVALID_ARGUMENT;
            }
        }
    }

    // Only explicit prompt tokens or a non-empty initial prompt count here;
    // condition_on_prev_tokens alone can be combined with generic prompting.
    const bool ext_prompt = ext != nullptr && ((ext->prompt_tokens != nullptr && ext->n_prompt_tokens > 0) ||
                                               (ext->initial_prompt != nullptr && ext->initial_prompt[0] != '\0'));
    if (has_generic_prompting(*params) && ext_prompt) {
        log_msg(VELORA_LOG_ERROR, "whisper run: generic vocabulary/prompt cannot be combined with the whisper "
                                  "extension's initial_prompt/prompt_tokens");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    return VELORA_OK;
}

} // namespace whisper
} // namespace velora

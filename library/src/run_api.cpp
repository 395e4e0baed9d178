// velora_run: checks one whole-audio request, hands it to the family's run hook and always releases
// the compute scratch once the previous result is gone.
#include "arch.h"
#include "entry.h"
#include "model.h"
#include "records.h"
#include "run_validate.h"
#include "session.h"

namespace velora {
namespace {

// Refusals made before the scratch guard is created leave the session's current result and flags
// as they were. The parameters live in the local `p`, so prepare_prompting can clear fields
// without touching the caller's struct.
velora_status run_one_inner(velora_session *s, const float *pcm, int32_t n, const velora_run_params *caller) {
    if (s == nullptr || pcm == nullptr || n < 1) return VELORA_ERR_INVALID_ARGUMENT;

    velora_run_params p = default_run_params();
    if (velora_status st = read_params(caller, k_min_run_params, p)) return st;
    p.struct_size = sizeof p;

    if (s->stream_state == VELORA_STREAM_STREAMING) return VELORA_ERR_INVALID_ARGUMENT;

    velora_model *model = s->model;
    const Arch *arch = model != nullptr ? model->arch : nullptr;
    if (p.ext != nullptr && arch != nullptr) {
        const velora_ext_header *head = ext_head(p.ext);
        // The size is checked before `kind` is read, as a shorter struct might not contain that
        // field.
        if (head->struct_size < k_min_ext) return VELORA_ERR_STRUCT_SIZE;
        if (!velora_model_accepts_ext_kind(model, VELORA_EXT_SLOT_RUN, head->kind)) return VELORA_ERR_INVALID_ARGUMENT;
    }

    if (model != nullptr) {
        // Validation comes first because prepare_prompting walks the vocabulary entries without
        // checking them for NULL. The family's own check comes last and sees the pruned
        // parameters.
        if (velora_status st = validate_run_params_common(s, p)) return st;
        warn_unsupported_advisory(model, p);
        if (p.task == VELORA_TASK_TRANSLATE && !model->caps.translate) return VELORA_ERR_UNSUPPORTED_TASK;
        if (velora_status st = prepare_prompting(model, p)) return st;
        if (arch != nullptr && arch->run_validate != nullptr)
            if (velora_status st = arch->run_validate(s, &p)) return st;
    }

    // Created before the reset and the hook, so the scratch is released on each return below and
    // also when the hook throws.
    ScopedScratchRelease release(s, "velora_run");
    reset_for_new_result(s);
    s->stream_state = VELORA_STREAM_IDLE;

    // Tested after the reset, so a model without a run hook still loses its previous result.
    if (arch == nullptr || arch->run == nullptr) return VELORA_ERR_NOT_IMPLEMENTED;
    return arch->run(s, pcm, n, &p);
}

} // namespace
} // namespace velora

extern "C" velora_status velora_run(velora_session *session, const float *pcm, int32_t n_samples,
                                    const velora_run_params *params) {
    return velora::guarded_entry("velora_run", [&] {
        // The scan needs a valid pointer and count; bad ones fall through to run_one_inner, which
        // refuses them.
        if (pcm != nullptr && n_samples >= 1 && !velora::all_samples_finite(pcm, n_samples))
            return VELORA_ERR_INVALID_ARGUMENT;
        // clear_result leaves the batch result sets alone, so they are dropped here, even if the
        // request is then refused.
        if (session != nullptr && pcm != nullptr && n_samples >= 1) session->result_sets.clear();
        return velora::run_one_inner(session, pcm, n_samples, params);
    });
}

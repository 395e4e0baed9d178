// The eight diarize operations of a diarizer family under the names of their table slots: one
// declaration of them in the family's namespace, its table in slot order, and the bodies of the two
// the diarizers share.
#pragma once

#include "arch.h"
#include "model.h"

// Declares, in the enclosing namespace, a diarizer family's eight diarize operations under the names
// of their slots; VELORA_DIARIZE_OPS_TABLE() is the table of those operations in slot order.
#define VELORA_DECLARE_DIARIZE_OPS()                                                                                   \
    int diarize_max_speakers(const velora_model *model);                                                               \
    velora_diarize_session *diarize_new_session();                                                                     \
    velora_status diarize_run_validate(const velora_diarize_params *params);                                           \
    velora_status diarize_run(velora_diarize_session *s, const float *pcm, int n, const velora_diarize_params *params, \
                              ::velora::DiarizeProbs &out);                                                            \
    velora_status diarize_stream_begin(velora_diarize_session *s, const velora_diarize_params *params);                \
    velora_status diarize_stream_feed(velora_diarize_session *s, const float *pcm, int n,                              \
                                      ::velora::DiarizeProbs &out);                                                    \
    velora_status diarize_stream_flush(velora_diarize_session *s, ::velora::DiarizeProbs &out);                        \
    void diarize_stream_reset(velora_diarize_session *s)
#define VELORA_DIARIZE_OPS_TABLE()                                                                                     \
    ::velora::DiarizeOps {                                                                                             \
        diarize_max_speakers, diarize_new_session, diarize_run_validate, diarize_run, diarize_stream_begin,            \
            diarize_stream_feed, diarize_stream_flush, diarize_stream_reset                                            \
    }

namespace velora {

// The diarize_max_speakers operation of a family whose records name the speaker count max_speakers:
// the count of a model bound to `arch`, else 0.
template <class Model> int model_max_speakers(const velora_model *model, const Arch &arch) {
    if (model == nullptr || model->arch != &arch) return 0;
    return static_cast<const Model *>(model)->hparams.max_speakers;
}

// The diarize_run_validate operation: VELORA_OK without parameters; else the extension chain's
// check for the family's record (`ext_kind`, at least `ext_size` bytes), then VELORA_OK when
// `preset_ok(params)` holds, else VELORA_ERR_INVALID_ARGUMENT.
template <class PresetOk>
velora_status validate_diarize_params(const velora_diarize_params *params, uint32_t ext_kind, size_t ext_size,
                                      PresetOk preset_ok) {
    if (params == nullptr) return VELORA_OK;
    if (velora_status st = velora_ext_check(params->ext, ext_kind, ext_size)) return st;
    return preset_ok(params) ? VELORA_OK : VELORA_ERR_INVALID_ARGUMENT;
}

} // namespace velora

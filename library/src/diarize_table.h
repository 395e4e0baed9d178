// The eight diarize operations of a diarizer family under the names of their table slots: one
// declaration of them in the family's namespace and its table in slot order.
#pragma once

#include "arch.h"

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

// The stream hooks of a streaming speech-recognition family: one declaration of them under the
// names of their table slots, and the table slots they fill.
#pragma once

#include "arch.h"

// Declares, in the enclosing namespace, a streaming family's five stream hooks and its extension
// check under the names of their slots.
#define VELORA_DECLARE_STREAM_HOOKS()                                                                                  \
    velora_status stream_validate(const velora_session *s, const velora_run_params *rp,                                \
                                  const velora_stream_params *sp);                                                     \
    velora_status stream_begin(velora_session *s, const velora_run_params *rp, const velora_stream_params *sp);        \
    velora_status stream_feed(velora_session *s, const float *pcm, int n, velora_stream_update *update);               \
    velora_status stream_finalize(velora_session *s, velora_stream_update *update);                                    \
    void stream_reset(velora_session *s);                                                                              \
    bool accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind)

namespace velora {

// Fills the five stream slots of `a` and its extension check.
constexpr void set_stream_hooks(Arch &a, decltype(Arch::stream_validate) validate, decltype(Arch::stream_begin) begin,
                                decltype(Arch::stream_feed) feed, decltype(Arch::stream_finalize) finalize,
                                decltype(Arch::stream_reset) reset, decltype(Arch::accepts_ext_kind) accepts) {
    a.stream_validate = validate;
    a.stream_begin = begin;
    a.stream_feed = feed;
    a.stream_finalize = finalize;
    a.stream_reset = reset;
    a.accepts_ext_kind = accepts;
}

} // namespace velora

// The parakeet hook table.
#include "arch.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/run_batch.h"
#include "arch/parakeet/stream.h"
#include "stream_table.h"

namespace velora {
namespace parakeet {
namespace {

constexpr Arch make_arch() {
    Arch a = batch_asr_arch("parakeet", parakeet_load_header, parakeet_load_weights, parakeet_init_context,
                            parakeet_run, parakeet_run_batch);
    set_stream_hooks(a, parakeet_stream_validate, parakeet_stream_begin, parakeet_stream_feed, parakeet_stream_finalize,
                     parakeet_stream_reset, parakeet_accepts_ext_kind);
    // A parakeet stream reports its stable word and segment counts.
    a.stream_text = StreamTextMethod::family_reported_counts;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace parakeet
} // namespace velora

// The parakeet hook table.
#include "arch.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/parakeet_session.h"

namespace velora {
namespace parakeet {

const Arch arch = {
    "parakeet",
    parakeet_load_header,
    parakeet_load_weights,
    parakeet_init_context,
    parakeet_run,
    nullptr, // run_batch
    parakeet_stream_validate,
    nullptr, // stream_begin
    nullptr, // stream_feed
    nullptr, // stream_finalize
    nullptr, // stream_reset
    nullptr, // accepts_ext_kind
    nullptr, // run_validate
    nullptr, // diarize_ops
    nullptr, // langid_ops
    nullptr, // vad_ops
    nullptr, // turn_ops
};

} // namespace parakeet
} // namespace velora

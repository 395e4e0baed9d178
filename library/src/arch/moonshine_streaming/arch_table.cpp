// The moonshine_streaming hook table.
#include "arch.h"
#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "arch/moonshine_streaming/moonshine_streaming_session.h"
#include "arch/moonshine_streaming/run.h"
#include "arch/moonshine_streaming/stream.h"

namespace velora {
namespace moonshine_streaming {
namespace {

// Fills the batch hooks first and then adds the stream hooks and the text method to the same
// table.
constexpr Arch make_arch() {
    Arch a = batch_asr_arch("moonshine_streaming", load_header, load_weights, init_context, run, run_batch);
    set_stream_hooks(a, stream_validate, stream_begin, stream_feed, stream_finalize, stream_reset, accepts_ext_kind);
    a.stream_text = StreamTextMethod::family_reported_tokens;
    return a;
}

} // namespace

// Built by a constexpr function, so the table can be initialised at compile time instead of
// depending on the order of dynamic initialisers.
const Arch arch = make_arch();

} // namespace moonshine_streaming
} // namespace velora

// The parakeet hook table.
#include "arch.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/parakeet_session.h"

namespace velora {
namespace parakeet {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "parakeet";
    a.load_header = parakeet_load_header;
    a.load_weights = parakeet_load_weights;
    a.init_context = parakeet_init_context;
    a.run = parakeet_run;
    // Streaming (begin, feed, finalize, reset) is not built yet; validation already refuses the
    // heads that cannot stream.
    a.stream_validate = parakeet_stream_validate;
    // A parakeet stream reports its stable word and segment counts.
    a.stream_text = StreamTextMethod::family_reported_counts;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace parakeet
} // namespace velora

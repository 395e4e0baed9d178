// Public moonshine streaming stream extension "MSST".
#include "records.h"

static_assert(sizeof(velora_moonshine_streaming_stream_ext) == 24, "record layout");

// Gives null when the shared record init refuses, with the interval left unwritten; otherwise the
// record starts with update_interval_ms at -1.
extern "C" velora_moonshine_streaming_stream_ext *
velora_moonshine_streaming_stream_ext_init(velora_moonshine_streaming_stream_ext *e) {
    if (velora::init_ext_record(e, velora::ext_kind("MSST")) == nullptr) return nullptr;
    e->update_interval_ms = -1;
    return e;
}

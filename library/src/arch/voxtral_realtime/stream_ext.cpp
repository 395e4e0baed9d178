// Public voxtral realtime stream extension "VRST".
#include "records.h"

static_assert(sizeof(velora_voxtral_realtime_stream_ext) == 24, "record layout");

extern "C" velora_voxtral_realtime_stream_ext *
velora_voxtral_realtime_stream_ext_init(velora_voxtral_realtime_stream_ext *e) {
    if (velora::init_ext_record(e, velora::ext_kind("VRST")) == nullptr) return nullptr;
    // -1 asks for the defaults: stream_begin then takes the model's delay and its own interval,
    // whereas 0 would be a real interval.
    e->delay = -1;
    e->update_interval_ms = -1;
    return e;
}

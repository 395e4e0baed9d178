// Public parakeet stream extensions: "PKST" (cache-aware) and "PKBS" (buffered).
#include "records.h"

// These records cross the public C interface, so a field that changes their size must stop the
// build here.
static_assert(sizeof(velora_parakeet_stream_ext) == 24, "record layout");
static_assert(sizeof(velora_parakeet_buffered_stream_ext) == 32, "record layout");

extern "C" {

// The default is -1 because 0 is a real request: no right context.
velora_parakeet_stream_ext *velora_parakeet_stream_ext_init(velora_parakeet_stream_ext *e) {
    if (velora::init_ext_record(e, velora::ext_kind("PKST")) == nullptr) return nullptr;
    e->att_context_right = -1;
    return e;
}

// As above, 0 ms is a real left or right context.
velora_parakeet_buffered_stream_ext *velora_parakeet_buffered_stream_ext_init(velora_parakeet_buffered_stream_ext *e) {
    if (velora::init_ext_record(e, velora::ext_kind("PKBS")) == nullptr) return nullptr;
    e->left_context_ms = -1;
    e->chunk_ms = -1;
    e->right_context_ms = -1;
    return e;
}

} // extern "C"

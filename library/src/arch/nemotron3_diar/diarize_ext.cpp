// Public nemotron3 diarize extension "N3DD".
#include "records.h"

static_assert(sizeof(velora_nemotron3_diar_diarize_ext) == 24, "record layout");

extern "C" void velora_nemotron3_diar_diarize_ext_init(velora_nemotron3_diar_diarize_ext *e) {
    velora::init_ext_record(e, velora::ext_kind("N3DD"));
}

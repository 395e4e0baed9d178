// Public sortformer diarize extension "SFDR".
#include "records.h"

// Callers compile against this layout, so a size change must stop the build.
static_assert(sizeof(velora_sortformer_diarize_ext) == 24, "record layout");

extern "C" void velora_sortformer_diarize_ext_init(velora_sortformer_diarize_ext *e) {
    velora::init_ext_record(e, velora::ext_kind("SFDR"));
}

// The required "stt.frontend." keys of a family that reads them in its own order between its own
// keys, into the shared front-end record.
#pragma once

#include <initializer_list>

#include "common/audio/frontend_keys.h"
#include "velora.h"

struct gguf_context;

namespace velora {

// Reads "stt.frontend.<name>" for each name in the order given, a required string, u32 or f32 as
// the member of FrontendHParams of that name is: VELORA_OK, or the status of the first missing or
// mistyped key after the reader's "<caller>: required KV ..." line. VELORA_ERR_INVALID_ARGUMENT
// for a name the record does not hold, before anything is read.
velora_status read_required_frontend_keys(const gguf_context *ctx, std::initializer_list<const char *> names,
                                          const char *caller, FrontendHParams &fe);

} // namespace velora

/*
 * Opens a session on a cohere model through the transformer decoder kit, which receives this
 * family's arch to check against.
 */
#include "arch/cohere/cohere_session.h"

#include "arch/cohere/cohere_model.h"
#include "common/transformer_decoder/hooks.h"

namespace velora {
namespace cohere {

velora_status cohere_init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return transformer_decoder::init_context<CohereSession>(model, &arch, params, out);
}

} // namespace cohere
} // namespace velora

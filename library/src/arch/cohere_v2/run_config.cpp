// The run configuration: prompt, language, timestamps, dump level, context and KV type.
#include <cstring>

#include "arch/cohere_v2/run.h"
#include "debug_dump.h"
#include "env.h"
#include "log.h"

namespace velora {
namespace cohere_v2 {
namespace {

constexpr const char *k_caller = "cohere_v2";

// The index of the last entry equal to `name`, or -1.
int last_match(const std::vector<std::string> &list, const std::string &name) {
    int found = -1;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == name) found = static_cast<int>(i);
    return found;
}

// Without debugging the variable is not read. With it, an unset variable means the full level,
// while an unknown value warns and dumps nothing.
int32_t dump_level() {
    if (!debug::enabled()) return 0;
    const char *v = env::str("VELORA_COHERE_V2_DUMP_LEVEL");
    if (v == nullptr || std::strcmp(v, "full") == 0) return 3;
    if (std::strcmp(v, "light") == 0) return 2;
    if (std::strcmp(v, "decoder") == 0) return 1;
    if (std::strcmp(v, "none") == 0) return 0;
    log_msg(VELORA_LOG_WARNING, "%s: unknown VELORA_COHERE_V2_DUMP_LEVEL=%s; dumping nothing", k_caller, v);
    return 0;
}

} // namespace

// Builds the prompt in a fixed order: prefix, style token, language token. On an error return, out
// is only partly filled and must not be used.
velora_status make_run_config(const CohereV2Session &s, const CohereV2Model &m, const velora_run_params *params,
                              RunConfig &out) {
    const HParams &hp = m.hparams;
    out.prompt_ids = hp.prompt_prefix_token_ids;
    const int32_t style = params != nullptr ? params->transcript_style : 0;
    // Any style value other than 1 or 2, and missing params, fall back to the model's default
    // style.
    const std::string name = style == 2 ? "clean" : style == 1 ? "verbatim" : hp.prompt_default_transcript_style;
    const int si = last_match(hp.prompt_transcript_styles, name);
    if (si < 0) {
        log_msg(VELORA_LOG_ERROR, "%s: transcript style \"%s\" is not in the model's prompt", k_caller, name.c_str());
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    // The names and the token ids are parallel lists, so an index found in one is used directly in
    // the other.
    out.prompt_ids.push_back(hp.prompt_transcript_style_token_ids[static_cast<size_t>(si)]);
    if (params != nullptr && params->language != nullptr && params->language[0] != '\0') {
        out.language = params->language;
        const int li = last_match(hp.prompt_languages, out.language);
        if (li < 0) {
            log_msg(VELORA_LOG_ERROR, "%s: unsupported language \"%s\"", k_caller, out.language.c_str());
            return VELORA_ERR_UNSUPPORTED_LANGUAGE;
        }
        out.prompt_ids.push_back(hp.prompt_language_token_ids[static_cast<size_t>(li)]);
    } else {
        // Missing params, a null language and an empty one all end here. join_pieces tests for
        // this exact word.
        out.language = "auto";
        out.prompt_ids.push_back(hp.prompt_auto_language_token_id);
    }
    const int32_t ts = params != nullptr ? params->timestamps : VELORA_TIMESTAMPS_AUTO;
    // Automatic and token requests are both served as word timestamps; other values pass through
    // unchanged.
    out.timestamps = (ts == VELORA_TIMESTAMPS_AUTO || ts == VELORA_TIMESTAMPS_TOKEN) ? VELORA_TIMESTAMPS_WORD : ts;
    out.dump_level = dump_level();
    // The session can lower the model's limit but not raise it: with a limit of 1024, a session
    // value of 256 gives 256, while 0 or 4096 gives 1024.
    out.n_ctx = s.n_ctx > 0 && s.n_ctx < hp.generation_max_length ? s.n_ctx : hp.generation_max_length;
    // At least one position must remain for output: with n_ctx 10, a prompt of 10 tokens is
    // refused and one of 9 accepted.
    if (out.prompt_ids.size() >= static_cast<size_t>(out.n_ctx)) {
        log_msg(VELORA_LOG_ERROR, "%s: n_ctx %d leaves no room for the %zu-token prompt", k_caller, out.n_ctx,
                out.prompt_ids.size());
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    out.kv_type = s.kv_type == 2 ? 1 : 0;
    return VELORA_OK;
}

} // namespace cohere_v2
} // namespace velora

/*
 * Composes the chat prompt around the audio and limits the length of the reply. The hotwords are
 * fitted to a token budget first and come back as text, which then goes into the user turn ahead
 * of the instruction. The audio has no text: its place is filled with placeholder ids, and their
 * offset is handed back for the splice at prefill.
 */
#include "arch/funasr_nano/prompt.h"

#include <algorithm>

#include "arch/funasr_nano/funasr_nano_model.h"

namespace velora {
namespace funasr_nano {
namespace {

const char *const k_head = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
const char *const k_tail = "<|im_end|>\n<|im_start|>assistant\n";
const char *const k_hotword_preamble = "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。"
                                       "\n\n\n**上下文信息：**\n\n\n热词列表：[";
const char *const k_no_itn = "，不进行文本规整";
const char *const k_colon = "：";
constexpr double k_tokens_per_second = 12.0;

} // namespace

bool resolve_use_itn(const FunAsrNanoModel &m, const velora_run_params *params) {
    if (params != nullptr && params->itn == 1) return false;
    if (params != nullptr && params->itn == 2) return true;
    return m.variant == k_itn_variant;
}

velora_status fit_hotwords(const Tokenizer &tok, const velora_run_params *params, int budget, const char *caller,
                           prompting::FittedPrompt &out) {
    // Reset first, so a run without terms returns an empty text and not the result of an earlier
    // call.
    out = prompting::FittedPrompt{};
    const std::vector<std::string> terms = prompting::terms(params);
    if (terms.empty()) return VELORA_OK;
    const prompting::TermsFormat format{k_hotword_preamble, ", ", "]\n"};
    return prompting::fit_terms_and_context(tok, terms, format, "", budget, caller, out);
}

velora_status encode_with_chat_specials(const Tokenizer &tok, const llm::ChatTokens &chat, const std::string &text,
                                        std::vector<int32_t> &out) {
    static const std::string start = "<|im_start|>", end = "<|im_end|>";
    size_t at = 0;
    while (at < text.size()) {
        const size_t a = text.find(start, at), b = text.find(end, at);
        // npos is the largest size_t, so min gives the nearer marker, and npos only when neither
        // is left.
        const size_t next = std::min(a, b);
        const size_t stop = next == std::string::npos ? text.size() : next;
        // Text between markers is encoded on its own, so no BPE merge can cross a marker.
        if (stop > at) {
            std::vector<int32_t> ids;
            if (velora_status st = tok.encode(text.substr(at, stop - at), ids)) return st;
            out.insert(out.end(), ids.begin(), ids.end());
        }
        if (next == std::string::npos) break;
        const bool is_start = next == a;
        out.push_back(is_start ? chat.im_start : chat.im_end);
        at = next + (is_start ? start.size() : end.size());
    }
    return VELORA_OK;
}

velora_status build_funasr_nano_prompt(const Tokenizer &tok, const llm::ChatTokens &chat, const std::string &hotwords,
                                       const char *language, bool use_itn, int n_audio, std::vector<int32_t> &out,
                                       int &audio_offset) {
    out.clear();
    std::string head = std::string(k_head) + hotwords;
    if (language != nullptr && language[0] != '\0')
        head += std::string("语音转写成") + language;
    else
        head += "语音转写";
    if (!use_itn) head += k_no_itn;
    head += k_colon;
    if (velora_status st = encode_with_chat_specials(tok, chat, head, out)) return st;
    audio_offset = static_cast<int>(out.size());
    // Clamped because a negative count would turn into a huge size_t.
    out.insert(out.end(), static_cast<size_t>(std::max(n_audio, 0)), 0);
    return encode_with_chat_specials(tok, chat, k_tail, out);
}

int32_t generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t room) {
    int64_t r = n_audio;
    if (ms_per_audio_token > 0.0) {
        // 100 audio tokens of 480 ms are 48 s, so the estimate is 12 * 48 = 576 tokens. The cap
        // keeps the cast to an integer in range.
        const double v = std::min(k_tokens_per_second * n_audio * ms_per_audio_token / 1000.0, 2147483647.0);
        r = v > 0.0 ? static_cast<int64_t>(v) : 0;
    }
    // The floor is applied before the room, so the room wins: an estimate of 115 rises to 256,
    // then falls to 200 when only 200 positions are left.
    int64_t b = std::max<int64_t>(r, k_min_budget);
    b = std::min<int64_t>(b, room);
    return static_cast<int32_t>(std::max<int64_t>(b, 0));
}

} // namespace funasr_nano
} // namespace velora

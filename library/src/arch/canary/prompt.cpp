/*
 * Turns the languages, task and optional transcript prefix of a run into the decoder prompt, a
 * list of token ids. To build a prompt, resolve_languages picks the codes, language_ids maps them
 * to ids and checks the pair, and build_run_prompt lays them out in the model's format, in that
 * order. The two layout builders signal a missing token with an empty vector, which
 * build_run_prompt turns into a status. No state is kept between calls.
 */
#include "arch/canary/prompt.h"

#include <algorithm>

#include "common/text/prompting.h"
#include "log.h"

namespace velora {
namespace canary {
namespace {

const char k_word_mark[] = "\xE2\x96\x81"; // U+2581
const char k_emotion_piece[] = "<|emo:undefined|>";

// A piece id the embedding has a row for, else -1.
int32_t piece(const CanaryModel &m, const char *text) {
    const int32_t id = m.vocab.find(text);
    // The vocabulary lookup alone is not enough: with a vocab_size of 5000, a piece found at id
    // 5000 has no embedding row and counts as missing.
    return id >= 0 && id < m.hparams.vocab_size ? id : -1;
}

} // namespace

RunLanguages resolve_languages(const velora_run_params *params) {
    RunLanguages l;
    l.source = params != nullptr && params->language != nullptr ? params->language : "en";
    if (params != nullptr && params->task == VELORA_TASK_TRANSLATE) {
        // Translating without a target gives target = source, so "de" becomes the pair "de>de",
        // which language_ids rejects if the model lists pairs without it. Outside translate,
        // target_language is ignored.
        l.target = params->target_language != nullptr ? params->target_language : l.source;
        l.task = "translate";
    } else {
        l.target = l.source;
        l.task = "asr";
    }
    return l;
}

int32_t find_language_id(const CanaryHParams &hp, const char *code) {
    if (code == nullptr) return -1;
    for (size_t i = 0; i < hp.language_codes.size(); ++i)
        if (hp.language_codes[i] == code) return hp.language_ids[i];
    return -1;
}

bool translation_pair_allowed(const CanaryHParams &hp, const char *src, const char *tgt) {
    // This test comes first, so with no advertised pairs even a NULL or empty code is accepted.
    if (hp.translation_pairs.empty()) return true;
    if (src == nullptr || tgt == nullptr || *src == '\0' || *tgt == '\0') return false;
    const std::string pair = std::string(src) + ">" + tgt;
    return std::find(hp.translation_pairs.begin(), hp.translation_pairs.end(), pair) != hp.translation_pairs.end();
}

velora_status encode_canary2_prefix(const CanaryModel &m, const char *prefix, const char *tgt_code,
                                    std::vector<int32_t> &out) {
    // Cleared before any return, so a missing or empty prefix yields no ids together with
    // VELORA_OK.
    out.clear();
    if (prefix == nullptr || *prefix == '\0') return VELORA_OK;
    if (velora_status st = prompting::check_plain_text(m.vocab, prefix, "prefix")) return st;
    const CanaryHParams &hp = m.hparams;
    if (hp.single_sp) return m.vocab.encode_sentencepiece_bpe(prefix, out, 0, -1, false);
    int found = -1;
    for (size_t i = 0; i < hp.lang_codes.size(); ++i)
        if (tgt_code != nullptr && hp.lang_codes[i] == tgt_code) found = static_cast<int>(i);
    if (found < 0) {
        log_msg(VELORA_LOG_ERROR, "canary run: no tokenizer for prefix language '%s'",
                tgt_code != nullptr ? tgt_code : "");
        return VELORA_ERR_UNSUPPORTED_LANGUAGE;
    }
    // The sub-vocabulary's ids start at its offset: offset 1000 and size 500 pass the bounds 1000
    // and 1500 to the encoder.
    const int32_t first = hp.lang_offsets[static_cast<size_t>(found)];
    return m.vocab.encode_sentencepiece_bpe(prefix, out, first, first + hp.lang_sizes[static_cast<size_t>(found)],
                                            true);
}

std::vector<int32_t> build_prompt_canary(const CanaryHParams &hp, int32_t src_id, int32_t tgt_id, const char *task_name,
                                         bool pnc) {
    const bool translate = task_name != nullptr && std::string(task_name) == "translate";
    // Differing languages select the translate token even when the task name is not "translate". A
    // model without that token falls back to transcribe.
    int32_t task = (translate || tgt_id != src_id) && hp.translate_id >= 0 ? hp.translate_id : hp.transcribe_id;
    if (task < 0) task = hp.transcribe_id;
    const int32_t punct = pnc ? hp.pnc_id : hp.nopnc_id;
    if (task < 0 || punct < 0 || hp.startoftranscript_id < 0 || src_id < 0 || tgt_id < 0) return {};
    return {hp.startoftranscript_id, src_id, task, tgt_id, punct};
}

// Must match the ids build_prompt_canary2 pushes ahead of the prefix, because canary_run cuts the
// prompt at this count to recover the prefix.
int32_t canary2_fixed_tokens(const CanaryHParams &hp) { return hp.single_sp ? 10 : 9; }

std::vector<int32_t> build_prompt_canary2(const CanaryModel &m, const CanaryHParams &hp, int32_t src_id, int32_t tgt_id,
                                          bool pnc, const std::vector<int32_t> &prefix) {
    const int32_t emotion = piece(m, k_emotion_piece);
    // Without single_sp the mark is not emitted; the 0 only lets it pass the missing-token check
    // below.
    const int32_t mark = hp.single_sp ? piece(m, k_word_mark) : 0;
    const int32_t punct = pnc ? hp.pnc_id : hp.nopnc_id;
    for (int32_t id : {hp.startofcontext_id, hp.startoftranscript_id, emotion, mark, src_id, tgt_id, punct, hp.noitn_id,
                       hp.notimestamp_id, hp.nodiarize_id})
        if (id < 0) return {};
    std::vector<int32_t> ids;
    if (hp.single_sp) ids.push_back(mark);
    for (int32_t id : {hp.startofcontext_id, hp.startoftranscript_id, emotion, src_id, tgt_id, punct, hp.noitn_id,
                       hp.notimestamp_id, hp.nodiarize_id})
        ids.push_back(id);
    ids.insert(ids.end(), prefix.begin(), prefix.end());
    return ids;
}

velora_status language_ids(const CanaryHParams &hp, const RunLanguages &l, const char *tag, bool log, int32_t &src_id,
                           int32_t &tgt_id) {
    // Both ids are written before any check, so after a failure either may be -1.
    src_id = find_language_id(hp, l.source.c_str());
    tgt_id = find_language_id(hp, l.target.c_str());
    const size_t n = hp.language_codes.size();
    if (src_id < 0) {
        if (log)
            log_msg(VELORA_LOG_ERROR, "%s: source language '%s' has no token id (model supports %zu langs)", tag,
                    l.source.c_str(), n);
        return VELORA_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (tgt_id < 0) {
        if (log)
            log_msg(VELORA_LOG_ERROR, "%s: target language '%s' has no token id (model supports %zu langs)", tag,
                    l.target.c_str(), n);
        return VELORA_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (l.task == "translate" && !translation_pair_allowed(hp, l.source.c_str(), l.target.c_str())) {
        if (log)
            log_msg(VELORA_LOG_ERROR, "%s: translation pair '%s>%s' is not advertised", tag, l.source.c_str(),
                    l.target.c_str());
        return VELORA_ERR_UNSUPPORTED_LANGUAGE;
    }
    return VELORA_OK;
}

velora_status build_run_prompt(const CanaryModel &m, const RunLanguages &l, int32_t src_id, int32_t tgt_id, bool pnc,
                               const char *prefix, std::vector<int32_t> &prompt) {
    const CanaryHParams &hp = m.hparams;
    prompt.clear();
    // The layout is chosen by the format string alone. A format that is neither of the two leaves
    // the prompt empty and ends as VELORA_ERR_INVALID_ARGUMENT.
    if (hp.prompt_format == "canary2") {
        std::vector<int32_t> prefix_ids;
        if (velora_status st = encode_canary2_prefix(m, prefix, l.target.c_str(), prefix_ids)) return st;
        prompt = build_prompt_canary2(m, hp, src_id, tgt_id, pnc, prefix_ids);
    } else if (hp.prompt_format == "canary") {
        prompt = build_prompt_canary(hp, src_id, tgt_id, l.task.c_str(), pnc);
    }
    return prompt.empty() ? VELORA_ERR_INVALID_ARGUMENT : VELORA_OK;
}

} // namespace canary
} // namespace velora

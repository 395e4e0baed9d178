/*
 * Turns GGUF metadata into one ParakeetHParams record and refuses settings that the decoder cannot
 * run. read_parakeet_hparams calls a reader per feature, and the first status that is not
 * VELORA_OK ends the load. The order of the calls matters: the switch to local attention needs the
 * masking choice, and the VAD checks need the front end's sample rate. Optional features are
 * recognised by the presence of a key and leave the defaults in place when it is absent. Rules
 * that span several fields are mostly tested at the end, in final_checks.
 */
#include "arch/parakeet/hparams.h"

#include <cmath>
#include <set>

#include "arch/parakeet/longform.h"
#include "common/audio/frontend_keys.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace parakeet {
namespace {

constexpr const char *k_caller = "parakeet";
// key() puts this prefix before a suffix; calls that pass a literal name spell it out in full.
constexpr const char *k_pfx = "stt.parakeet.";

// Largest frame advance of a TDT duration logit (trained heads use 0 to 4).
constexpr int32_t k_max_tdt_duration = 100;

std::string key(const char *suffix) { return std::string(k_pfx) + suffix; }

// gguf_find_key returns a negative index for an absent key, and index 0 is a valid hit.
bool has_key(const gguf_context *ctx, const std::string &k) { return gguf_find_key(ctx, k.c_str()) >= 0; }

// Takes the suffix without the prefix, whereas req_f32 below takes the full key. The temporary
// string from key() lives until the call returns, so its c_str() stays valid.
velora_status req_u32(const gguf_context *ctx, const char *suffix, int32_t &out) {
    return read_required_u32_kv(ctx, key(suffix).c_str(), k_caller, out);
}

velora_status req_f32(const gguf_context *ctx, const char *full_key, float &out) {
    return read_required_f32_kv(ctx, full_key, k_caller, out);
}

velora_status opt_str(const gguf_context *ctx, const char *suffix, const char *dflt, std::string &out) {
    return read_optional_string_kv(ctx, key(suffix).c_str(), k_caller, dflt, out);
}

// Picks the decoder head and reads only the keys that this head needs. The values are
// range-checked later, in final_checks, so a successful return does not yet mean they are usable.
velora_status read_head(const gguf_context *ctx, ParakeetHParams &hp) {
    std::string kind;
    // A file without the key is taken as a TDT model.
    velora_status st = opt_str(ctx, "head_kind", "tdt", kind);
    if (st != VELORA_OK) return st;
    if (kind == "tdt")
        hp.head_kind = head_tdt;
    else if (kind == "rnnt")
        hp.head_kind = head_rnnt;
    else if (kind == "ctc")
        hp.head_kind = head_ctc;
    else
        return refuse_load(k_caller, "unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", kind.c_str());

    // A CTC head has no predictor or joint, so their fields stay at zero; final_checks skips them
    // because is_transducer() is false.
    if (hp.head_kind == head_ctc) {
        hp.durations.clear();
        hp.max_symbols = 0;
        return VELORA_OK;
    }
    if ((st = req_u32(ctx, "predictor.hidden", hp.predictor.hidden)) != VELORA_OK) return st;
    if ((st = req_u32(ctx, "predictor.n_layers", hp.predictor.n_layers)) != VELORA_OK) return st;
    if ((st = req_u32(ctx, "predictor.vocab", hp.predictor.vocab)) != VELORA_OK) return st;
    if ((st = req_u32(ctx, "joint.hidden", hp.joint.hidden)) != VELORA_OK) return st;
    if ((st = req_u32(ctx, "joint.num_extra_outputs", hp.joint.num_extra_outputs)) != VELORA_OK) return st;
    if ((st = read_required_string_kv(ctx, "stt.parakeet.joint.activation", k_caller, hp.joint.activation)) !=
        VELORA_OK)
        return st;

    if (hp.head_kind == head_rnnt) {
        // An RNN-T head never reads the TDT keys: a stored max_symbols does not apply to it.
        hp.durations.clear();
        hp.max_symbols = 10;
        return VELORA_OK;
    }
    std::vector<int> durations;
    // The array readers return 1 for a value read, 0 for an absent key and 2 for a wrong type.
    // Here both 0 and 2 are refused, since a TDT head cannot decode without its durations.
    if (read_int32_array_kv(ctx, "stt.parakeet.tdt.durations", durations) != 1)
        return refuse_load(k_caller,
                           "required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
    hp.durations.assign(durations.begin(), durations.end());
    // The default stays when the key is absent; only a wrong type is an error.
    uint32_t max_symbols = 10;
    if (read_uint32_kv(ctx, "stt.parakeet.tdt.max_symbols", max_symbols) == 2)
        return refuse_load(k_caller, "optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
    // A stored value above INT32_MAX turns negative in this cast, and final_checks then refuses it
    // for a TDT head.
    hp.max_symbols = static_cast<int32_t>(max_symbols);
    return VELORA_OK;
}

// Only reads the values. They are judged against frontend_rules() in final_checks.
velora_status read_frontend(const gguf_context *ctx, ParakeetFrontendHParams &fe) {
    return read_frontend_keys(core_frontend_readers(ctx, k_caller), k_frontend_type | k_frontend_band, fe);
}

// What the recogniser's front end runs: a Hann window no longer than a power-of-two FFT, per-feature
// or no normalisation.
FrontendRules frontend_rules() {
    // Each list entry pairs the accepted spellings with a phrase that names them, so a newly
    // supported value has to be added to both halves.
    FrontendRules r;
    r.fft_power_of_two = true;
    r.dither = FrontendDither::non_negative;
    r.type = {{"mel"}, "\"mel\""};
    r.window = {{"hann"}, "\"hann\" is implemented"};
    r.normalize = {{"per_feature", "none"}, "\"per_feature\" and \"none\" are implemented"};
    return r;
}

// Reads the optional prompt settings. The locales and indices arrays are parallel: entry i of one
// belongs to entry i of the other, which is why their lengths must match.
velora_status read_prompt(const gguf_context *ctx, ParakeetHParams &hp) {
    if (!has_key(ctx, key("prompt.num_prompts"))) return VELORA_OK;
    ParakeetPromptHParams &p = hp.prompt;
    velora_status st = req_u32(ctx, "prompt.num_prompts", p.num_prompts);
    if (st != VELORA_OK) return st;
    // A count of zero means no prompt, and the other prompt keys are then not required. A u32
    // above INT32_MAX that arrives negative would take this branch too.
    if (p.num_prompts < 1) {
        hp.has_prompt = false;
        return VELORA_OK;
    }
    hp.has_prompt = true;
    if ((st = req_u32(ctx, "prompt.hidden", p.hidden)) != VELORA_OK) return st;
    if ((st = read_required_string_kv(ctx, "stt.parakeet.prompt.field", k_caller, p.field)) != VELORA_OK) return st;
    if ((st = read_required_string_kv(ctx, "stt.parakeet.prompt.activation", k_caller, p.activation)) != VELORA_OK)
        return st;
    // Unlike the optional keys, an absent dictionary (0) is refused just like a wrong type (2),
    // each with its own message.
    int r = read_string_array_kv(ctx, "stt.parakeet.prompt.dictionary.locales", p.locales);
    if (r == 2)
        return refuse_load(k_caller, "stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
    if (r == 0)
        return refuse_load(k_caller, "stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
    std::vector<int> indices;
    r = read_int32_array_kv(ctx, "stt.parakeet.prompt.dictionary.indices", indices);
    if (r == 2)
        return refuse_load(k_caller, "stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
    if (r == 0)
        return refuse_load(k_caller, "stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
    p.indices.assign(indices.begin(), indices.end());
    uint32_t auto_id = 0;
    r = read_uint32_kv(ctx, "stt.parakeet.prompt.auto_id", auto_id);
    if (r == 2) return refuse_load(k_caller, "optional KV \"stt.parakeet.prompt.auto_id\" has wrong type");
    // -1 marks an absent auto_id. The range check further down therefore tests r == 1 and not the
    // value alone, so that an absent key passes while a stored negative does not.
    p.auto_id = r == 1 ? static_cast<int32_t>(auto_id) : -1;

    if (p.locales.size() != p.indices.size())
        return refuse_load(k_caller, "prompt dictionary locales/indices length mismatch (%zu vs %zu)", p.locales.size(),
                           p.indices.size());
    if (p.activation != "relu")
        return refuse_load(k_caller, "unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                           p.activation.c_str());
    if (p.hidden <= 0) return refuse_load(k_caller, "prompt.hidden must be > 0 (got %d)", p.hidden);
    // With num_prompts = 128 the accepted indices are 0 to 127. Several locales may share an
    // index, as duplicates are not refused.
    for (int32_t index : p.indices)
        if (index < 0 || index >= p.num_prompts)
            return refuse_load(k_caller, "prompt dictionary index %d out of range [0, %d)", index, p.num_prompts);
    // A u32 auto_id above INT32_MAX reads as negative; it is out of range as well.
    if (r == 1 && (p.auto_id < 0 || p.auto_id >= p.num_prompts))
        return refuse_load(k_caller, "prompt.auto_id %d out of range [0, %d)", p.auto_id, p.num_prompts);
    return VELORA_OK;
}

// Both settings are strings with defaults, so files without them get no length masking and a
// symbol budget per frame. An unknown spelling is refused rather than replaced by the default.
velora_status read_masking_and_budget(const gguf_context *ctx, ParakeetHParams &hp) {
    std::string masking, budget;
    velora_status st = opt_str(ctx, "encoder.length_masking", "none", masking);
    if (st != VELORA_OK) return st;
    if (masking == "none") {
        hp.length_masking_enabled = hp.length_masking_transformers = false;
    } else if (masking == "kestrel" || masking == "transformers") {
        // Both spellings turn masking on; the second flag tells the "transformers" variant from
        // the other one.
        hp.length_masking_enabled = true;
        hp.length_masking_transformers = masking == "transformers";
    } else {
        return refuse_load(k_caller, "unsupported encoder.length_masking \"%s\"", masking.c_str());
    }
    if ((st = opt_str(ctx, "tdt.symbol_budget", "per_frame", budget)) != VELORA_OK) return st;
    if (budget == "per_frame")
        hp.symbol_budget_global = false;
    else if (budget == "global")
        hp.symbol_budget_global = true;
    else
        return refuse_load(k_caller, "unsupported tdt.symbol_budget \"%s\"", budget.c_str());
    return VELORA_OK;
}

// The presence of vad.hidden decides whether the model has a VAD head. Once it is there, the other
// VAD and segmenter keys become required, and the defaults in ParakeetVadHParams no longer stand
// in for them.
velora_status read_vad(const gguf_context *ctx, ParakeetHParams &hp) {
    if (!has_key(ctx, key("vad.hidden"))) return VELORA_OK;
    hp.has_vad_head = true;
    ParakeetVadHParams &v = hp.vad;
    velora_status st;
    if ((st = req_u32(ctx, "vad.hidden", v.hidden)) != VELORA_OK) return st;
    if ((st = req_u32(ctx, "vad.context_kernel", v.context_kernel)) != VELORA_OK) return st;
    // A table of key and destination lets one loop read the seven floats and stop at the first
    // failure. The pointers lead into hp.vad, so the values land in the record directly.
    const struct {
        const char *key;
        float *out;
    } floats[] = {{"stt.parakeet.vad.speech_threshold", &v.speech_threshold},
                  {"stt.parakeet.vad.min_speech_seconds", &v.min_speech_seconds},
                  {"stt.parakeet.vad.min_gap_seconds", &v.min_gap_seconds},
                  {"stt.parakeet.segmenter.max_segment_seconds", &v.max_segment_seconds},
                  {"stt.parakeet.segmenter.min_segment_seconds", &v.min_segment_seconds},
                  {"stt.parakeet.segmenter.min_pause_seconds", &v.min_pause_seconds},
                  {"stt.parakeet.segmenter.scan_block_seconds", &v.scan_block_seconds}};
    for (const auto &k : floats)
        if ((st = req_f32(ctx, k.key, *k.out)) != VELORA_OK) return st;
    std::string activation;
    if ((st = read_required_string_kv(ctx, "stt.parakeet.vad.activation", k_caller, activation)) != VELORA_OK)
        return st;
    // The comparisons are written as !(a > b) so that a NaN, for which every ordered comparison is
    // false, is refused as well. The kernel must be odd, which gives it a centre frame. A scan
    // block may equal the maximum segment but not be shorter.
    if (activation != "silu" || v.hidden <= 0 || v.context_kernel <= 0 || v.context_kernel % 2 == 0 ||
        !(v.max_segment_seconds > v.min_segment_seconds) || !(v.scan_block_seconds >= v.max_segment_seconds))
        return refuse_load(k_caller, "unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                           activation.c_str(), v.hidden, v.context_kernel);
    // The segmenter advances by whole cuts and scan blocks: a segment must hold at least one analysed
    // block and a scan block must be longer than the planning tail, else cuts and blocks of no
    // samples would never end the segmentation.
    const longform::Params p = longform::longform_params(hp);
    // Kept in double and not cast to int64_t, so a huge setting can be compared without overflow.
    // At 16 kHz, 30 s gives 480000 samples against a minimum of 320, and a 120 s block gives
    // 1920000 against a tail of 8000.
    const double max_samples = std::nearbyint(p.max_segment_s * p.sample_rate);
    const double block_samples = std::nearbyint(p.scan_block_s * p.sample_rate);
    const double tail = static_cast<double>(longform::tail_samples(p));
    if (!std::isfinite(p.max_segment_s) || !std::isfinite(p.scan_block_s) || !(max_samples >= p.min_block_samples) ||
        !(block_samples > tail))
        return refuse_load(
            k_caller,
            "segmenter settings cannot cut (max_segment_seconds %g, scan_block_seconds %g): a segment needs "
            "at least %d samples and a scan block more than %.0f",
            p.max_segment_s, p.scan_block_s, p.min_block_samples, tail);
    return VELORA_OK;
}

// Reads which encoder layers get a speaker kernel. An absent key and an empty array both leave
// has_spk_kernel untouched, and the kernel type is then not required.
velora_status read_speaker_kernel(const gguf_context *ctx, ParakeetHParams &hp) {
    std::vector<int> layers;
    const int r = read_int32_array_kv(ctx, "stt.parakeet.encoder.spk_kernel_layers", layers);
    if (r == 0) return VELORA_OK;
    if (r == 2)
        return refuse_load(k_caller, "stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
    hp.spk_kernel_layers.assign(layers.begin(), layers.end());
    if (layers.empty()) return VELORA_OK;
    hp.has_spk_kernel = true;
    velora_status st =
        read_required_string_kv(ctx, "stt.parakeet.encoder.spk_kernel_type", k_caller, hp.spk_kernel_type);
    if (st != VELORA_OK) return st;
    if (hp.spk_kernel_type != "ff")
        return refuse_load(k_caller, "unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                           hp.spk_kernel_type.c_str());
    st = read_optional_bool_kv(ctx, "stt.parakeet.encoder.add_bg_spk_kernel", k_caller, false, hp.add_bg_spk_kernel);
    if (st != VELORA_OK) return st;
    std::set<int32_t> seen;
    // With both tests the only list that passes is a single 0: {1} fails the first test and {0, 0}
    // the second.
    for (int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0)
            return refuse_load(k_caller, "spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)",
                               layer);
        if (!seen.insert(layer).second) return refuse_load(k_caller, "spk_kernel_layers entry %d repeated", layer);
    }
    return VELORA_OK;
}

// Tests rules that need several readers to have finished. Encoder sizes come first and the encoder
// geometry last, after the head and the front end have been accepted.
velora_status final_checks(const ParakeetHParams &hp) {
    // The status doubles as the condition: VELORA_OK is zero, so the branch is taken only on
    // failure.
    if (velora_status st = fastconformer::check_encoder_sizes(hp, k_caller)) return st;
    if (hp.is_transducer()) {
        // The vocabulary counts the blank, so 2 is the least that leaves one real token.
        if (hp.predictor.hidden < 1 || hp.predictor.n_layers < 1 || hp.predictor.vocab < 2)
            return refuse_load(k_caller, "predictor hparams must be positive");
        if (hp.joint.hidden < 1 || hp.joint.num_extra_outputs < 0)
            return refuse_load(k_caller, "joint hparams invalid");
        const std::string &a = hp.joint.activation;
        if (a != "relu" && a != "sigmoid" && a != "tanh")
            return refuse_load(
                k_caller, "unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)", a.c_str());
        // Extra joint outputs are duration logits, which an RNN-T head does not have.
        if (hp.head_kind == head_rnnt && hp.joint.num_extra_outputs != 0)
            return refuse_load(k_caller, "head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                               hp.joint.num_extra_outputs);
        if (hp.head_kind == head_tdt) {
            if (hp.durations.empty())
                return refuse_load(k_caller, "stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
            // Each duration needs its own logit: durations {0, 1, 2, 3, 4} require
            // num_extra_outputs = 5.
            if (hp.durations.size() != static_cast<size_t>(hp.joint.num_extra_outputs))
                return refuse_load(k_caller,
                                   "stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                                   hp.durations.size(), hp.joint.num_extra_outputs);
            for (int32_t d : hp.durations) {
                // Zero is allowed and means a token that does not advance the frame. A negative
                // value would move decoding backwards.
                if (d < 0) return refuse_load(k_caller, "stt.parakeet.tdt.durations contains negative value %d", d);
                if (d > k_max_tdt_duration)
                    return refuse_load(k_caller, "stt.parakeet.tdt.durations contains %d (at most %d frames)", d,
                                       k_max_tdt_duration);
            }
            if (hp.max_symbols < 0)
                return refuse_load(k_caller, "stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
        }
    }
    if (velora_status st = validate_frontend(hp.frontend, frontend_rules(), k_caller)) return st;
    return fastconformer::check_encoder_geometry(hp, k_caller);
}

} // namespace

// Works on a copy, so the caller's record keeps its own attention settings. The list of choices is
// replaced too, so that it agrees with the left and right context.
ParakeetHParams local_attention_variant(const ParakeetHParams &hp) {
    ParakeetHParams v(hp);
    v.att_context_style = att_regular;
    v.att_context_left = v.att_context_right = k_local_attention_context;
    v.att_context_size_choices = {{k_local_attention_context, k_local_attention_context}};
    return v;
}

velora_status read_parakeet_hparams(const gguf_context *ctx, ParakeetHParams &hp) {
    // Checked before any reader runs, since they all use the context.
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = fastconformer::read_encoder_hparams(ctx, k_pfx, k_caller, hp);
    if (st != VELORA_OK) return st;
    if ((st = read_head(ctx, hp)) != VELORA_OK) return st;
    if ((st = read_frontend(ctx, hp.frontend)) != VELORA_OK) return st;
    if ((st = read_prompt(ctx, hp)) != VELORA_OK) return st;
    if ((st = read_masking_and_budget(ctx, hp)) != VELORA_OK) return st;

    // Negative context on both sides means unlimited attention. Such a model is switched to the
    // local window unless it uses length masking, which keeps full attention. This must follow
    // read_masking_and_budget, because length_masking_enabled still has its default before that.
    if (hp.att_context_style == att_regular && hp.att_context_left < 0 && hp.att_context_right < 0 &&
        !hp.length_masking_enabled) {
        hp.att_context_left = hp.att_context_right = k_local_attention_context;
        hp.att_context_size_choices = {{k_local_attention_context, k_local_attention_context}};
        log_msg(VELORA_LOG_INFO, "parakeet: full-attention checkpoint; using local attention [%d, %d]",
                k_local_attention_context, k_local_attention_context);
    }

    if ((st = read_vad(ctx, hp)) != VELORA_OK) return st;
    // Tested after read_vad, which sets has_vad_head. The switch above does not affect the
    // outcome, as it leaves the style regular.
    if ((hp.length_masking_enabled || hp.has_vad_head) && hp.att_context_style != att_regular)
        return refuse_load(k_caller, "kestrel masking / VAD head require regular attention");
    // The budget key is read for every head, so the combination can only be refused here, where
    // both values are known. The default per_frame passes with any head.
    if (hp.symbol_budget_global && hp.head_kind != head_tdt)
        return refuse_load(k_caller, "tdt.symbol_budget=global requires a TDT head");
    if ((st = read_speaker_kernel(ctx, hp)) != VELORA_OK) return st;
    return final_checks(hp);
}

} // namespace parakeet
} // namespace velora

/*
 * Loads the front-end record from model metadata, checks it against a family's rules and turns it
 * into the mel settings. read_frontend_keys takes its values through a set of callbacks, which
 * core_frontend_readers builds over a gguf context, so the key order stays apart from how a value
 * is fetched. validate_frontend then refuses the first value that breaks a rule. mel_config copies
 * without checking, so it relies on validation having run before it.
 */
#include "common/audio/frontend_keys.h"

#include <algorithm>
#include <cstring>

#include "metadata.h"

namespace velora {
namespace {

// A power of two shares no bit with its predecessor: 512 & 511 is 0, while 400 & 399 is 384. The n
// > 0 test keeps out 0, which would pass the bit test.
bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// On success 1 <= hop_length <= win_length <= n_fft <= k_max_frontend_n_fft holds. Sizes of 512,
// 400 and 160 for n_fft, window and hop pass the order tests, unless window_is_fft asks for a
// window of 512.
velora_status check_sizes(const FrontendHParams &fe, const FrontendRules &rules, const char *caller) {
    if (fe.num_mels < 1 || fe.sample_rate < 1 || fe.n_fft < 1 || fe.win_length < 1 || fe.hop_length < 1)
        return refuse_load(caller, "frontend dimensions must be positive");
    if (fe.n_fft > k_max_frontend_n_fft || fe.num_mels > k_max_frontend_num_mels)
        return refuse_load(caller, "frontend n_fft (%d) or num_mels (%d) too large (at most %d and %d)", fe.n_fft,
                           fe.num_mels, k_max_frontend_n_fft, k_max_frontend_num_mels);
    // Tested before the general window limit, so under this rule a window that is too long is also
    // reported as a mismatch.
    if (rules.window_is_fft && fe.win_length != fe.n_fft)
        return refuse_load(caller, "frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                           fe.win_length, fe.n_fft);
    if (fe.win_length > fe.n_fft)
        return refuse_load(caller, "frontend win_length (%d) > n_fft (%d)", fe.win_length, fe.n_fft);
    // A hop above the window would skip samples between frames and stretch every time.
    if (fe.hop_length > fe.win_length)
        return refuse_load(caller, "frontend hop_length (%d) > win_length (%d)", fe.hop_length, fe.win_length);
    if (fe.sample_rate != k_frontend_sample_rate)
        return refuse_load(caller, "unsupported frontend sample_rate=%d (only %d Hz)", fe.sample_rate,
                           k_frontend_sample_rate);
    return VELORA_OK;
}

velora_status check_band(const FrontendHParams &fe, const char *caller) {
    // Written as a negated condition so that a NaN in either bound is refused: comparisons with
    // NaN are false. Equal bounds, an empty band, are refused too.
    if (!(fe.f_min >= 0.0f && fe.f_min < fe.f_max))
        return refuse_load(caller, "frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(fe.f_min),
                           static_cast<double>(fe.f_max));
    // The limit itself is allowed: at 16000 Hz an f_max of 8000 passes. An infinite f_max gets
    // past the test above and is stopped here.
    if (!(static_cast<double>(fe.f_max) <= fe.sample_rate / 2.0))
        return refuse_load(caller, "frontend f_max=%f is above half the sample rate (%d Hz)",
                           static_cast<double>(fe.f_max), fe.sample_rate);
    return VELORA_OK;
}

} // namespace

// An empty accepted list means the family does not restrict this name. The match is exact and
// case-sensitive; `only` is just text for the message and plays no part in the decision.
velora_status check_frontend_name(const FrontendNames &names, const char *key, const std::string &value,
                                  const char *caller) {
    if (names.accepted.empty() ||
        std::find(names.accepted.begin(), names.accepted.end(), value) != names.accepted.end())
        return VELORA_OK;
    if (names.only == nullptr) return refuse_load(caller, "unsupported frontend %s \"%s\"", key, value.c_str());
    return refuse_load(caller, "unsupported frontend %s \"%s\" (only %s)", key, value.c_str(), names.only);
}

// Looks up each key among five string members and demands one exact value. Names are handled in
// order, so a key outside the five gives VELORA_ERR_INVALID_ARGUMENT only after the names before
// it have passed.
velora_status check_frontend_only_names(const FrontendHParams &fe, std::initializer_list<FrontendOnlyName> names,
                                        const char *caller) {
    const struct {
        const char *key;
        const std::string *value;
    } fields[] = {{"type", &fe.type},
                  {"window", &fe.window},
                  {"normalize", &fe.normalize},
                  {"pad_mode", &fe.pad_mode},
                  {"mel_norm", &fe.mel_norm}};
    for (const FrontendOnlyName &n : names) {
        const std::string *value = nullptr;
        for (const auto &f : fields)
            if (std::strcmp(f.key, n.key) == 0) value = f.value;
        if (value == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
        // Held in a named string because the call below passes its c_str(), which must stay valid
        // while the message is formatted.
        const std::string only = std::string("\"") + n.value + "\"";
        if (velora_status st = check_frontend_name({{n.value}, only.c_str()}, n.key, *value, caller)) return st;
    }
    return VELORA_OK;
}

// The callbacks capture the two pointers, not what they point to, so `ctx` and the `caller` text
// must outlive the returned readers.
FrontendKeyReaders core_frontend_readers(const gguf_context *ctx, const char *caller) {
    FrontendKeyReaders r;
    r.string = [ctx, caller](const char *key, std::string &out) {
        return read_required_string_kv(ctx, key, caller, out);
    };
    r.u32 = [ctx, caller](const char *key, int32_t &out) { return read_required_u32_kv(ctx, key, caller, out); };
    // The default passed by read_frontend_keys is ignored here: with these readers the f32 keys
    // are required.
    r.f32 = [ctx, caller](const char *key, float, float &out) { return read_required_f32_kv(ctx, key, caller, out); };
    r.optional_string = [ctx, caller](const char *key, const char *dflt, std::string &out) {
        return read_optional_string_kv(ctx, key, caller, dflt, out);
    };
    r.optional_bool = [ctx, caller](const char *key, bool dflt, bool &out) {
        return read_optional_bool_kv(ctx, key, caller, dflt, out);
    };
    r.optional_count = [ctx, caller](const char *key, int32_t &out) {
        uint32_t v = 0;
        const int found = read_uint32_kv(ctx, key, v);
        // A count above INT32_MAX is refused like a wrong type, since the cast below could not
        // hold it: 3000000000 would become -1294967296. An absent key leaves `out` as it was and
        // succeeds.
        if (found == 2 || (found == 1 && v > static_cast<uint32_t>(INT32_MAX)))
            return refuse_load(caller, "optional KV \"%s\" has wrong type", key);
        if (found == 1) out = static_cast<int32_t>(v);
        return VELORA_OK;
    };
    return r;
}

// The first failure stays in `st` and turns the later helper calls into no-ops, so its status is
// the one returned. The record may then be partly filled. Groups not selected in `keys` leave
// their members untouched.
velora_status read_frontend_keys(const FrontendKeyReaders &r, uint32_t keys, FrontendHParams &fe) {
    velora_status st = VELORA_OK;
    auto u32 = [&](const char *key, int32_t &out) {
        if (st == VELORA_OK) st = r.u32(key, out);
    };
    auto str = [&](const char *key, std::string &out) {
        if (st == VELORA_OK) st = r.string(key, out);
    };
    auto f32 = [&](const char *key, float dflt, float &out) {
        if (st == VELORA_OK) st = r.f32(key, dflt, out);
    };
    auto count = [&](const char *key, int32_t &out) {
        if (st == VELORA_OK) st = r.optional_count(key, out);
    };
    if (keys & k_frontend_type) str("stt.frontend.type", fe.type);
    u32("stt.frontend.num_mels", fe.num_mels);
    u32("stt.frontend.sample_rate", fe.sample_rate);
    u32("stt.frontend.n_fft", fe.n_fft);
    u32("stt.frontend.win_length", fe.win_length);
    u32("stt.frontend.hop_length", fe.hop_length);
    str("stt.frontend.window", fe.window);
    str("stt.frontend.normalize", fe.normalize);
    f32("stt.frontend.dither", 0.0f, fe.dither);
    f32("stt.frontend.pre_emphasis", 0.0f, fe.pre_emphasis);
    if (keys & k_frontend_band) {
        f32("stt.frontend.f_min", 0.0f, fe.f_min);
        f32("stt.frontend.f_max", 8000.0f, fe.f_max);
    }
    // These readers are called directly rather than through the helpers above, so `st` is tested
    // here; otherwise a success would overwrite an earlier error.
    if ((keys & k_frontend_layout) && st == VELORA_OK) {
        st = r.optional_string("stt.frontend.pad_mode", "reflect", fe.pad_mode);
        if (st == VELORA_OK) st = r.optional_bool("stt.frontend.center", true, fe.center);
        if (st == VELORA_OK) st = r.optional_string("stt.frontend.mel_norm", "slaney", fe.mel_norm);
    }
    if (keys & k_frontend_window_sizes) {
        count("stt.frontend.chunk_length", fe.chunk_length);
        count("stt.frontend.n_samples", fe.n_samples);
        count("stt.frontend.nb_max_frames", fe.nb_max_frames);
    }
    return st;
}

// The order of the checks decides which refusal is reported when several values are bad. Sizes
// come first, so the band check works with a sample rate already known to be valid.
velora_status validate_frontend(const FrontendHParams &fe, const FrontendRules &rules, const char *caller) {
    if (velora_status st = check_sizes(fe, rules, caller)) return st;
    if (rules.band)
        if (velora_status st = check_band(fe, caller)) return st;
    // The negated form also refuses a NaN dither.
    if (rules.dither == FrontendDither::non_negative && !(fe.dither >= 0.0f))
        return refuse_load(caller, "frontend dither must be >= 0 (got %f)", static_cast<double>(fe.dither));
    if (velora_status st = check_frontend_name(rules.type, "type", fe.type, caller)) return st;
    if (velora_status st = check_frontend_name(rules.window, "window", fe.window, caller)) return st;
    if (velora_status st = check_frontend_name(rules.normalize, "normalize", fe.normalize, caller)) return st;
    if (velora_status st = check_frontend_name(rules.mel_norm, "mel_norm", fe.mel_norm, caller)) return st;
    if (velora_status st = check_frontend_name(rules.pad_mode, "pad_mode", fe.pad_mode, caller)) return st;
    if (rules.centred && !fe.center) return refuse_load(caller, "non-centered STFT is not supported");
    if (rules.dither == FrontendDither::zero && fe.dither != 0.0f)
        return refuse_load(caller, "stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                           static_cast<double>(fe.dither));
    if (rules.fft_power_of_two && !is_power_of_two(fe.n_fft))
        return refuse_load(caller, "frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", fe.n_fft);
    return VELORA_OK;
}

// Type, center, dither and mel_norm are not carried over, so a family that depends on them has to
// settle them through its rules.
MelConfig mel_config(const FrontendHParams &fe) {
    MelConfig c;
    c.sample_rate = fe.sample_rate;
    c.num_mels = fe.num_mels;
    c.n_fft = fe.n_fft;
    c.win_length = fe.win_length;
    c.hop_length = fe.hop_length;
    c.pre_emphasis = fe.pre_emphasis;
    c.f_min = fe.f_min;
    c.f_max = fe.f_max;
    // An empty name, possible when the layout keys were not read, keeps MelConfig's own default.
    if (!fe.pad_mode.empty()) c.pad_mode = fe.pad_mode;
    c.window = fe.window;
    c.normalize = fe.normalize;
    // From here on the values are fixed and do not depend on the record.
    c.global_log_mel_max = 1.5f;
    c.log_clamp_min = 0.0f;
    c.top_db = 0.0f;
    c.ceil_frames = false;
    return c;
}

} // namespace velora

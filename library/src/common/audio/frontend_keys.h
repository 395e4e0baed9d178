// The "stt.frontend." keys of a log-mel front end: one reader that reads them in one order through
// the family's own key readers (so a bad key is worded as the family words it), one validator of
// what the mel front-end and the library's 16 kHz input can run, and the mapping onto a MelConfig.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/audio/mel.h"
#include "velora.h"

struct gguf_context;

namespace velora {

// The front-end values as a model file stores them.
struct FrontendHParams {
    std::string type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    bool center = true;
    std::string mel_norm;
    int32_t chunk_length = 0;  // seconds; 0 = unset
    int32_t n_samples = 0;     // samples per window; 0 = unset
    int32_t nb_max_frames = 0; // mel frames per window; 0 = unset
};

// Largest FFT and mel count accepted, well above what any model uses (FFT 400 or 512, 80 or 128
// mels): the front end's tables grow with their product.
constexpr int32_t k_max_frontend_n_fft = 8192;
constexpr int32_t k_max_frontend_num_mels = 1024;
// The only sample rate the library takes audio at.
constexpr int32_t k_frontend_sample_rate = 16000;

// Keys beyond the geometry ("num_mels", "sample_rate", "n_fft", "win_length", "hop_length",
// "window", "normalize", "dither", "pre_emphasis"), which are always read.
enum FrontendKeySet : uint32_t {
    k_frontend_type = 1u << 0,         // "type", first
    k_frontend_band = 1u << 1,         // "f_min", "f_max"
    k_frontend_layout = 1u << 2,       // "pad_mode", "center", "mel_norm"
    k_frontend_window_sizes = 1u << 3, // "chunk_length", "n_samples", "nb_max_frames"
};

// The readers a family reads the keys with; each returns VELORA_OK or the status after its own
// error line.
struct FrontendKeyReaders {
    std::function<velora_status(const char *key, std::string &out)> string;
    std::function<velora_status(const char *key, int32_t &out)> u32;
    // `dflt` is the value of an absent key where the family reads the key as optional.
    std::function<velora_status(const char *key, float dflt, float &out)> f32;
    std::function<velora_status(const char *key, const char *dflt, std::string &out)> optional_string;
    std::function<velora_status(const char *key, bool dflt, bool &out)> optional_bool;
    // Absent leaves `out` as it is.
    std::function<velora_status(const char *key, int32_t &out)> optional_count;
};

// The core readers under `caller`: "%s: required KV \"%s\" missing or wrong type" for the
// required keys (strings, u32, f32) and "%s: optional KV \"%s\" has wrong type" for the optional
// ones (strings, bools, u32 counts).
FrontendKeyReaders core_frontend_readers(const gguf_context *ctx, const char *caller);

// Reads, in this order: type, num_mels, sample_rate, n_fft, win_length, hop_length, window,
// normalize, dither (default 0), pre_emphasis (0), f_min (0), f_max (8000), pad_mode ("reflect"),
// center (true), mel_norm ("slaney"), chunk_length, n_samples, nb_max_frames; keys outside `keys`
// are skipped. Stops at the first failing reader and returns its status.
velora_status read_frontend_keys(const FrontendKeyReaders &readers, uint32_t keys, FrontendHParams &fe);

// Accepted values of one string key; a refusal reads "<caller>: unsupported frontend <key> \"<v>\""
// followed by " (only <only>)" when `only` is set.
struct FrontendNames {
    std::vector<std::string> accepted; // empty: every value
    const char *only = nullptr;
};

// VELORA_OK for a value among `names`, else that refusal under `caller` and VELORA_ERR_GGUF_LOAD.
velora_status check_frontend_name(const FrontendNames &names, const char *key, const std::string &value,
                                  const char *caller);

// A string key ("type", "window", "normalize", "pad_mode" or "mel_norm") and the one value a family
// runs.
struct FrontendOnlyName {
    const char *key;
    const char *value;
};

// Checks each key in order: "<caller>: unsupported frontend <key> \"<v>\" (only \"<value>\")" and
// VELORA_ERR_GGUF_LOAD for the first that holds another value; VELORA_ERR_INVALID_ARGUMENT for a
// key the record does not hold as a name.
velora_status check_frontend_only_names(const FrontendHParams &fe, std::initializer_list<FrontendOnlyName> names,
                                        const char *caller);

enum class FrontendDither { any, non_negative, zero };

// What a family's front end runs beyond the checks every family makes.
struct FrontendRules {
    bool window_is_fft = false;    // win_length must equal n_fft, else at most n_fft
    bool fft_power_of_two = false; // radix-2 FFT only
    bool band = true;              // f_min and f_max come from the file
    FrontendDither dither = FrontendDither::any;
    bool centred = false; // "center" must be true
    FrontendNames type, window, normalize, mel_norm, pad_mode;
};

// Checks, in this order, each failure one error line under `caller` and VELORA_ERR_GGUF_LOAD:
// positive sizes ("frontend dimensions must be positive"); n_fft and num_mels at most the bounds
// above; the window length against n_fft; hop_length at most win_length; sample_rate 16000; with
// `band`, 0 <= f_min < f_max and f_max at most half the sample rate; a non-negative dither; type,
// window, normalize, mel_norm and pad_mode among their names; centred frames; a zero dither;
// n_fft a power of two.
velora_status validate_frontend(const FrontendHParams &fe, const FrontendRules &rules, const char *caller);

// A MelConfig of the file's geometry, pre-emphasis, band, padding (when read), window name and
// normalisation, with global_log_mel_max 1.5, no tables, no log clamp, no top-dB floor and no
// frame-count ceiling; the family adjusts what its front end does differently.
MelConfig mel_config(const FrontendHParams &fe);

// Sets the front-end geometry, window and normalisation of `fe` from a family's record, which names
// them as the file's keys do (num_mels, sample_rate, n_fft, win_length, hop_length, window,
// normalize); the other values are the family's to set.
template <class H> void set_frontend_geometry(FrontendHParams &fe, const H &hp) {
    fe.num_mels = hp.num_mels;
    fe.sample_rate = hp.sample_rate;
    fe.n_fft = hp.n_fft;
    fe.win_length = hp.win_length;
    fe.hop_length = hp.hop_length;
    fe.window = hp.window;
    fe.normalize = hp.normalize;
}

} // namespace velora

// Whisper models from the legacy ".bin" layout: the parsed header, vocabulary and tensor directory
// become the same WhisperModel that a GGUF file gives, with tensors under the catalog's names whose
// payloads are copied from the file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/whisper/legacy_model.h"
#include "arch/whisper/whisper_model.h"
#include "log.h"
#include "result_builder.h"

namespace velora {
namespace whisper {
namespace {

constexpr const char *k_tag = "whisper-bin";
// Serves as FFT size and window length alike; it also fixes the filterbank's 201 frequency bins
// and the 400 window coefficients.
constexpr int32_t k_bin_n_fft = 400;
// Smallest vocabulary size treated as multilingual; anything below it uses the English-only token
// numbering and suppression list.
constexpr int32_t k_first_multilingual_vocab = 51865;
constexpr int32_t k_bin_window_frames = 3000; // one 30 s window of mel frames
constexpr double k_pi = 3.14159265358979323846;

// A tensor that occurs once per model. `flatten` collapses all its dimensions into one, which the
// convolution bias rows ask for.
struct StaticRename {
    const char *legacy;
    const char *catalog;
    bool flatten;
};

// A tensor that occurs once per layer. Both names are printf formats with a single %d for the
// layer index, as layer_name passes exactly one integer.
struct LayeredRename {
    const char *legacy;
    const char *catalog;
};

// The tables must name every tensor of the file: place_catalog fails on a row whose tensor is
// absent and also on a tensor that no row takes. These 11 rows, the 15 per encoder layer and the
// 24 per decoder layer also enter the size of the ggml context in load_from_bin_header.
const StaticRename k_static_renames[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

// Attention keys have a weight row but no bias row, here and in the decoder table, so a file that
// carries a key bias is refused as having an unconsumed tensor.
const LayeredRename k_encoder_renames[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
};

const LayeredRename k_decoder_renames[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
};

// The position is part of the token id: entry i belongs to id sot + 1 + i, so "en" is 50259 and
// "de" 50261. Reordering or inserting codes would attach languages to the wrong tokens.
const char *const k_whisper_lang_codes[100] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv",  "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur",  "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et",  "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn",  "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk",  "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

// Token ids in the multilingual numbering. The list agrees with the English one up to 93 and
// differs from there on, so the two cannot be exchanged.
const int32_t k_non_speech_multilingual[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,
    893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,
    3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331,
    12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130,
    26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254,
};

const int32_t k_non_speech_english[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,
    59,    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,
    705,   796,   930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,
    2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,
    10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203,
    19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146,
};

static_assert(sizeof k_non_speech_multilingual / sizeof k_non_speech_multilingual[0] == 82, "82 ids");
static_assert(sizeof k_non_speech_english / sizeof k_non_speech_english[0] == 84, "84 ids");

// Special token ids of the two vocabulary numberings.
struct SpecialIds {
    // special_ids fills these by position, so a change of order here has to be made in both of its
    // initialisers too.
    int32_t eot, sot, translate, transcribe, solm, prev, nospeech, notimestamps, timestamp_begin;
};

// The English numbering is fixed. In the multilingual one the ids up to sot are fixed, while those
// behind the language tokens are counted from the end of the vocabulary, so that they move with
// the number of languages. For n_vocab = 51865 translate is 50358 and timestamp_begin 50364; for
// 51866 they are 50359 and 50365. The last timestamp, timestamp_begin + 1500, is then n_vocab - 1,
// the final id.
SpecialIds special_ids(int32_t n_vocab) {
    if (n_vocab < k_first_multilingual_vocab) return {50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363};
    return {50257,          50258,          n_vocab - 1507, n_vocab - 1506, n_vocab - 1505,
            n_vocab - 1504, n_vocab - 1503, n_vocab - 1502, n_vocab - 1501};
}

// Names the model by its encoder depth. Depth 32 is shared by several models: 4 decoder layers
// decide first, then 128 mel bins, and the rest is plain "whisper-large". An unlisted depth gives
// "whisper", and the ".en" suffix applies to that name as well.
std::string variant_for(const bin_loader::WhisperBinHParams &h, bool multilingual) {
    std::string v;
    switch (h.n_audio_layer) {
    case 4:
        v = "whisper-tiny";
        break;
    case 6:
        v = "whisper-base";
        break;
    case 12:
        v = "whisper-small";
        break;
    case 24:
        v = "whisper-medium";
        break;
    case 32:
        v = h.n_text_layer == 4 ? "whisper-large-v3-turbo" : h.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
        break;
    default:
        v = "whisper";
        break;
    }
    if (!multilingual) v += ".en";
    return v;
}

// Refuses a header whose derived sizes do not fit the hyper-parameter record, or whose encoder
// cannot take the one window length this layout decodes with.
velora_status check_derived_geometry(const bin_loader::WhisperBinHParams &h) {
    const struct {
        const char *key;
        int32_t state;
    } widths[] = {{"n_audio_state", h.n_audio_state}, {"n_text_state", h.n_text_state}};
    for (const auto &w : widths) {
        // The product is formed in 64 bits so that the test itself cannot overflow. A state of
        // 536870911 still passes; 536870912 gives 2147483648 and is refused. fill_hparams
        // multiplies in 32 bits and relies on this check having run.
        if (4 * static_cast<int64_t>(w.state) > std::numeric_limits<int32_t>::max()) {
            log_msg(VELORA_LOG_ERROR, "%s: %s=%d is too large (its feed-forward width 4 x %d does not fit 32 bits)",
                    k_tag, w.key, w.state, w.state);
            return VELORA_ERR_GGUF_LOAD;
        }
    }
    // The encoder yields one position for two mel frames, so 3000 frames need 1500 positions;
    // n_audio_ctx = 1500 passes and 1499 does not.
    if (h.n_audio_ctx < k_bin_window_frames / 2) {
        log_msg(VELORA_LOG_ERROR,
                "%s: n_audio_ctx=%d cannot hold one 30-second window (%d mel frames need %d encoder positions)", k_tag,
                h.n_audio_ctx, k_bin_window_frames, k_bin_window_frames / 2);
        return VELORA_ERR_GGUF_LOAD;
    }
    return VELORA_OK;
}

// Supplies what a GGUF file would state in its metadata: sizes come from the header, token ids
// from special_ids, and the rest are constants of this layout. Expects a header that
// check_derived_geometry has accepted.
void fill_hparams(const bin_loader::WhisperBinModel &bin, const SpecialIds &ids, WhisperHParams &hp) {
    const bin_loader::WhisperBinHParams &h = bin.hparams;
    hp.encoder.n_layers = h.n_audio_layer;
    hp.encoder.d_model = h.n_audio_state;
    hp.encoder.n_heads = h.n_audio_head;
    hp.encoder.ffn_dim = 4 * h.n_audio_state;
    hp.encoder.num_mel_bins = h.n_mels;
    hp.encoder.max_source_positions = h.n_audio_ctx;
    hp.encoder.activation = "gelu";
    hp.decoder.n_layers = h.n_text_layer;
    hp.decoder.d_model = h.n_text_state;
    hp.decoder.n_heads = h.n_text_head;
    hp.decoder.ffn_dim = 4 * h.n_text_state;
    hp.decoder.max_target_positions = h.n_text_ctx;
    hp.decoder.vocab_size = h.n_vocab;
    hp.decoder.activation = "gelu";
    hp.decoder.tie_word_embeddings = true;
    hp.decoder.scale_embedding = false;
    hp.decoder_start_token_id = ids.sot;
    hp.sot_token_id = ids.sot;
    hp.no_timestamps_token_id = ids.notimestamps;
    hp.prev_sot_token_id = ids.prev;
    // An English-only model reports no task tokens, although special_ids gives numbers for them;
    // -1 marks them as absent.
    hp.transcribe_token_id = bin.multilingual ? ids.transcribe : -1;
    hp.translate_token_id = bin.multilingual ? ids.translate : -1;

    const bool ml = h.n_vocab >= k_first_multilingual_vocab;
    if (ml)
        hp.suppress_tokens.assign(std::begin(k_non_speech_multilingual), std::end(k_non_speech_multilingual));
    else
        hp.suppress_tokens.assign(std::begin(k_non_speech_english), std::end(k_non_speech_english));
    // The control tokens join the list for both numberings, including the task ids that an
    // English-only model reports as -1 above. The totals are 82 + 6 = 88 ids for multilingual and
    // 84 + 6 = 90 for English.
    for (int32_t id : {ids.sot, ids.translate, ids.transcribe, ids.solm, ids.prev, ids.nospeech})
        hp.suppress_tokens.push_back(id);
    hp.begin_suppress_tokens = {220, ids.eot};

    WhisperFrontendHParams &fe = hp.frontend;
    fe.type = "mel";
    fe.num_mels = h.n_mels;
    fe.sample_rate = k_sample_rate;
    fe.n_fft = k_bin_n_fft;
    fe.win_length = k_bin_n_fft;
    fe.hop_length = 160;
    fe.window = "hann_periodic";
    fe.normalize = "whisper_logmel";
    fe.dither = 0.0f;
    fe.pre_emphasis = 0.0f;
    fe.f_min = 0.0f;
    fe.f_max = 8000.0f;
    fe.pad_mode = "reflect";
    fe.center = true;
    fe.mel_norm = "slaney";
    fe.chunk_length = 30;
    // These lengths depend on one another: 480000 samples at a hop of 160 make the 3000 frames
    // below, and over 30 seconds they mean 16000 samples per second. Changing one calls for
    // changing the others.
    fe.n_samples = 480000;
    fe.nb_max_frames = k_bin_window_frames;
    hp.lang_detect = bin.multilingual;
    hp.translate = bin.multilingual;
    hp.timestamps = true;
}

// Moves the vocabulary out of `bin`, which is why `bin` is not const; its vocab must not be relied
// on afterwards. The special pieces are registered after the load, once the ordinary pieces have
// been handed over.
velora_status install_vocab(bin_loader::WhisperBinModel &bin, const SpecialIds &ids, Tokenizer &vocab) {
    Tokenizer::DecodeOnlySpecials specials;
    specials.unknown_id = -1;
    // Start and end of text share one id in this layout, and -1 stands for the unknown and blank
    // tokens, which it does not have.
    specials.bos_id = ids.eot;
    specials.eos_id = ids.eot;
    specials.blank_id = -1;
    const velora_status st = vocab.load_decode_only_raw_bytes(std::move(bin.vocab), specials);
    if (st != VELORA_OK) return st;
    vocab.add_special_piece("<|endoftext|>", ids.eot);
    vocab.add_special_piece("<|startoftranscript|>", ids.sot);
    vocab.add_special_piece("<|startofprev|>", ids.prev);
    vocab.add_special_piece("<|nospeech|>", ids.nospeech);
    vocab.add_special_piece("<|notimestamps|>", ids.notimestamps);
    if (bin.multilingual) {
        vocab.add_special_piece("<|translate|>", ids.translate);
        vocab.add_special_piece("<|transcribe|>", ids.transcribe);
        // The cap at 100 keeps the index inside k_whisper_lang_codes. The model's own count
        // matters as well: with 51865 tokens, id 50358 is translate, while entry 99, "yue", would
        // be given that same id.
        const int32_t n = std::min<int32_t>(bin.n_languages, 100);
        for (int32_t i = 0; i < n; ++i)
            vocab.add_special_piece(std::string("<|") + k_whisper_lang_codes[i] + "|>", ids.sot + 1 + i);
    }
    char piece[32];
    // Both ends are included, which makes 1501 pieces in steps of 0.02 s, from "<|0.00|>" at
    // timestamp_begin to "<|30.00|>" at timestamp_begin + 1500.
    for (int32_t i = 0; i <= 1500; ++i) {
        std::snprintf(piece, sizeof piece, "<|%.2f|>", i * 0.02);
        vocab.add_special_piece(piece, ids.timestamp_begin + i);
    }
    return VELORA_OK;
}

// Creates one catalog tensor from a directory entry and its stream slot.
velora_status place_tensor(WhisperModel &m, const bin_loader::BinTensorEntry &e, const char *catalog, bool flatten) {
    const ggml_type type = static_cast<ggml_type>(e.type);
    int64_t ne[4] = {e.ne[0], e.ne[1], e.ne[2], e.ne[3]};
    int n_dims = e.n_dims;
    // Flattening keeps the element count: a (1, 384) bias becomes a vector of 384. It has to
    // precede the block test, which looks at the final row length.
    if (flatten) {
        ne[0] = e.ne[0] * e.ne[1] * e.ne[2] * e.ne[3];
        ne[1] = ne[2] = ne[3] = 1;
        n_dims = 1;
    }
    // A row that is not a whole number of blocks has no ggml layout.
    const int64_t block = ggml_blck_size(type);
    ggml_tensor *t = nullptr;
    // The test for a positive block size comes first because the % after it would otherwise divide
    // by zero. With blocks of 32, a row of 384 passes and a row of 100 is refused.
    if (block > 0 && ne[0] % block == 0 && n_dims >= 1 && n_dims <= 4)
        t = ggml_new_tensor(m.weight_ctx, type, n_dims, ne);
    if (t == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", k_tag, catalog);
        return VELORA_ERR_GGUF_LOAD;
    }
    ggml_set_name(t, catalog);
    m.legacy_slots.push_back({t, e.offset, e.nbytes});
    return VELORA_OK;
}

// These two get no entry in legacy_slots, since their contents are not in the tensor directory:
// the filterbank comes from the parsed mel filters and the window from periodic_hann. 400 / 2 + 1
// gives 201 bins per mel row. The mel count is read from m.hparams, so fill_hparams must have run.
velora_status place_front_end_tensors(WhisperModel &m) {
    const int64_t bins = k_bin_n_fft / 2 + 1;
    ggml_tensor *fb = ggml_new_tensor_2d(m.weight_ctx, GGML_TYPE_F32, bins, m.hparams.frontend.num_mels);
    ggml_tensor *win = ggml_new_tensor_1d(m.weight_ctx, GGML_TYPE_F32, k_bin_n_fft);
    if (fb == nullptr || win == nullptr) return VELORA_ERR_GGUF_LOAD;
    ggml_set_name(fb, "frontend.mel_filterbank");
    ggml_set_name(win, "frontend.window");
    return VELORA_OK;
}

// Tracks which file tensors the rename tables have used. index must succeed before take is called,
// and the entries passed to it must outlive this object, which keeps a pointer to them rather than
// a copy.
class TensorDirectory {
  public:
    velora_status index(const std::vector<bin_loader::BinTensorEntry> &entries) {
        for (size_t i = 0; i < entries.size(); ++i) {
            // emplace does not replace an existing key, so its false result reveals a repeated
            // name; without the check the second tensor could never be found by name.
            if (!by_name_.emplace(entries[i].name, i).second) {
                log_msg(VELORA_LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", k_tag, entries[i].name.c_str());
                return VELORA_ERR_GGUF_LOAD;
            }
        }
        consumed_.assign(entries.size(), false);
        entries_ = &entries;
        return VELORA_OK;
    }

    // The entry of a legacy name, marked consumed; NULL after the missing-tensor line.
    const bin_loader::BinTensorEntry *take(const std::string &legacy, const char *catalog) {
        const auto it = by_name_.find(legacy);
        if (it == by_name_.end()) {
            log_msg(VELORA_LOG_ERROR,
                    "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model", k_tag,
                    legacy.c_str(), catalog);
            return nullptr;
        }
        // consumed_ runs parallel to the entries, so the index stored under the name serves both.
        consumed_[it->second] = true;
        return &(*entries_)[it->second];
    }

    // Logs every entry no rename row took; true when there is none.
    bool all_consumed() const {
        // Goes on after the first leftover so that a single load attempt logs them all.
        bool all = true;
        for (size_t i = 0; i < consumed_.size(); ++i) {
            if (consumed_[i]) continue;
            log_msg(VELORA_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", k_tag,
                    (*entries_)[i].name.c_str());
            all = false;
        }
        return all;
    }

  private:
    std::map<std::string, size_t> by_name_;
    std::vector<bool> consumed_;
    const std::vector<bin_loader::BinTensorEntry> *entries_ = nullptr;
};

velora_status place_renamed(WhisperModel &m, TensorDirectory &dir, const std::string &legacy,
                            const std::string &catalog, bool flatten) {
    const bin_loader::BinTensorEntry *e = dir.take(legacy, catalog.c_str());
    if (e == nullptr) return VELORA_ERR_GGUF_LOAD;
    return place_tensor(m, *e, catalog.c_str(), flatten);
}

// Expands a rename row for one layer: "encoder.blocks.%d.mlp.2.bias" with layer 3 gives
// "encoder.blocks.3.mlp.2.bias". snprintf would cut a longer name at 127 characters, so new rows
// have to stay within that.
std::string layer_name(const char *format, int layer) {
    char name[128];
    std::snprintf(name, sizeof name, format, layer);
    return name;
}

// Creates every weight tensor in m.weight_ctx without reading payloads. A missing, duplicate or
// unplaceable tensor stops it at once, whereas leftovers are reported at the end, when all rows
// have had their turn.
velora_status place_catalog(WhisperModel &m, const bin_loader::WhisperBinModel &bin) {
    TensorDirectory dir;
    velora_status st = dir.index(bin.tensors);
    if (st != VELORA_OK) return st;
    st = place_front_end_tensors(m);
    if (st != VELORA_OK) return st;
    for (const StaticRename &r : k_static_renames) {
        st = place_renamed(m, dir, r.legacy, r.catalog, r.flatten);
        if (st != VELORA_OK) return st;
    }
    for (int l = 0; l < bin.hparams.n_audio_layer; ++l) {
        for (const LayeredRename &r : k_encoder_renames) {
            st = place_renamed(m, dir, layer_name(r.legacy, l), layer_name(r.catalog, l), false);
            if (st != VELORA_OK) return st;
        }
    }
    for (int l = 0; l < bin.hparams.n_text_layer; ++l) {
        for (const LayeredRename &r : k_decoder_renames) {
            st = place_renamed(m, dir, layer_name(r.legacy, l), layer_name(r.catalog, l), false);
            if (st != VELORA_OK) return st;
        }
    }
    return dir.all_consumed() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

// Dividing by n rather than n - 1 makes the window periodic: for n = 400 it starts at 0, reaches
// 0.5 at index 100 and 1 at index 200, and index 399 equals index 1 instead of returning to 0.
std::vector<float> periodic_hann(int n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * k_pi * i / static_cast<double>(n))));
    return w;
}

// Copies host floats into a tensor whose memory is already allocated. The sizes must match
// exactly: 80 mel rows of 201 bins need 64320 bytes. A NULL tensor is refused even when `values`
// is empty and both sizes are 0.
velora_status upload(ggml_tensor *t, const std::vector<float> &values, const char *what) {
    const size_t have = values.size() * sizeof(float);
    const size_t want = t != nullptr ? ggml_nbytes(t) : 0;
    if (t == nullptr || have != want) {
        log_msg(VELORA_LOG_ERROR, "%s: %s size mismatch (have %zu bytes, expected %zu)", k_tag, what, have, want);
        return VELORA_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(t, values.data(), 0, have);
    return VELORA_OK;
}

} // namespace

// First of two phases: builds the model with hyper-parameters, vocabulary and tensor descriptions,
// but no weight data. `*out` is cleared up front and set only at the very end, so it is NULL after
// any later failure, and the unique_ptr then destroys the unfinished model.
velora_status load_from_bin_header(const char *path, velora_model **out) {
    if (path == nullptr || out == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    bin_loader::WhisperBinModel bin;
    velora_status st = bin_loader::parse_whisper_bin(path, bin);
    if (st != VELORA_OK) return st;

    const bin_loader::WhisperBinHParams &h = bin.hparams;
    st = check_derived_geometry(h);
    if (st != VELORA_OK) return st;
    const SpecialIds ids = special_ids(h.n_vocab);
    auto m = std::make_unique<WhisperModel>();
    m->variant = variant_for(h, bin.multilingual);
    m->backend_name.clear();
    fill_hparams(bin, ids, m->hparams);

    st = install_vocab(bin, ids, m->vocab);
    if (st != VELORA_OK) return st;

    apply_family_invariants(*m);
    // Stands after apply_family_invariants so that these two values are the ones that remain for
    // an English-only model.
    if (!bin.multilingual) {
        m->caps.lang_detect = false;
        m->caps.translate = false;
    }
    std::vector<std::string> languages;
    if (bin.multilingual) {
        const int32_t n = std::min<int32_t>(bin.n_languages, 100);
        for (int32_t i = 0; i < n; ++i) {
            languages.emplace_back(k_whisper_lang_codes[i]);
            // In the multilingual numbering sot is 50258, so this is the same id, sot + 1 + i,
            // under which install_vocab registers the language piece.
            m->language_token_ids.push_back(50259 + i);
        }
    } else {
        languages.emplace_back("en");
    }
    m->language_codes = languages;
    m->set_languages(std::move(languages));

    // Room for 24 tensors per decoder layer and 15 per encoder layer, plus a fixed share for the
    // 11 static and 2 front-end tensors. With 4 layers each this gives 96 + 60 + 111 = 267 places
    // for 169 tensors. New rename rows per layer must raise the factors.
    const size_t n_tensors = 24 * static_cast<size_t>(h.n_text_layer) + 15 * static_cast<size_t>(h.n_audio_layer) + 111;
    // The last field is no_alloc: the context holds tensor descriptions only, so its size does not
    // depend on the size of the weights.
    ggml_init_params params = {n_tensors * ggml_tensor_overhead(), nullptr, true};
    m->weight_ctx = ggml_init(params);
    if (m->weight_ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;

    st = place_catalog(*m, bin);
    if (st != VELORA_OK) return st;
    // Needs the finished catalog in weight_ctx; it fills m->weights, through which the second
    // phase reaches the filterbank and window tensors.
    st = build_whisper_weights(m->weight_ctx, m->hparams, m->weights);
    if (st != VELORA_OK) return st;

    // `bin` ends with this function, so the model keeps what the second phase needs: the path, to
    // read the payloads, and the mel filters.
    m->legacy_path = bin.path;
    m->legacy_mel_filters = std::move(bin.mel_filters);
    *out = m.release();
    return VELORA_OK;
}

// Second phase, for a model from load_from_bin_header. The order is fixed: backends are chosen,
// memory is allocated on them, and only then can payloads be streamed and the front-end tensors
// uploaded.
velora_status load_from_bin_weights(const velora_model_load_params *params, velora_model *base) {
    if (params == nullptr || base == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Makes the downcast below valid: only a model of this architecture may be treated as a
    // WhisperModel.
    if (base->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    WhisperModel &m = static_cast<WhisperModel &>(*base);
    velora_status st = load_common::init_model_backends(m, m.plan, params, "whisper");
    if (st != VELORA_OK) return st;
    st = load_common::allocate_copied_weights(m.weight_ctx, m.plan, k_tag, m.storage);
    if (st != VELORA_OK) return st;
    st = bin_loader::stream_tensor_data_from_bin(m.legacy_path, m.legacy_slots, "whisper");
    if (st != VELORA_OK) return st;

    std::vector<float> filters = std::move(m.legacy_mel_filters);
    m.legacy_mel_filters.clear();
    // The window is computed from n_fft, which fill_hparams sets equal to win_length; its 400
    // floats match the tensor made by place_front_end_tensors.
    std::vector<float> window = periodic_hann(m.hparams.frontend.n_fft);
    st = upload(m.weights.mel_filterbank, filters, "mel filterbank");
    if (st != VELORA_OK) return st;
    st = upload(m.weights.window, window, "hann window");
    if (st != VELORA_OK) return st;
    // Comes after both uploads because it takes the two host buffers by move, leaving nothing to
    // upload from.
    st = install_mel_from_buffers(m.hparams, std::move(filters), std::move(window), m.mel);
    // The slots have served their purpose once everything has succeeded; after a failure here they
    // are kept.
    if (st == VELORA_OK) m.legacy_slots.clear();
    return st;
}

} // namespace whisper
} // namespace velora

/*
 * Builds a synthetic Whisper model and writes it as a GGUF or a legacy file from the same data.
 * The constructor turns a profile into an ordered list of tensor specs, each with a catalogue
 * name, a legacy name, a shape and a type. values() generates a tensor's numbers on demand from
 * its name and the fixture's seed, so a test can ask for the expected numbers without reading the
 * file. Token ids follow from the vocabulary size, and the piece lists are built in id order to
 * match them. Both writers walk the same specs.
 */
#include "support/whisper_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "support/whisper_bin_fixture.h"

namespace velora_test {
namespace {

constexpr int k_n_fft = 400;
// A real 400-point transform has 201 distinct bins, which is the row length of the mel filter
// bank.
constexpr int k_n_bins = k_n_fft / 2 + 1;
constexpr double k_pi = 3.14159265358979323846;

const char k_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// 26 + 26 + 10 characters, without the string's terminating zero.
constexpr int k_alpha = 62;

// FNV-1a with the seed mixed into the start value. Hashing the name gives a tensor a sequence that
// stays the same when other tensors are added or reordered.
uint32_t fnv1a(const std::string &s, uint32_t seed) {
    uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Equal arguments give equal values within one standard library. How uniform_real_distribution
// maps the generator's output is left to the library, so exact values can differ between
// platforms.
std::vector<float> uniform(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float &x : v)
        x = dist(rng);
    return v;
}

int64_t count_of(const std::vector<int64_t> &ne) {
    int64_t n = 1;
    for (int64_t d : ne)
        n *= d;
    return n;
}

bool contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

// The size test comes first because the unsigned subtraction would wrap when s is shorter than the
// tail.
bool ends_with(const std::string &s, const char *tail) {
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Produces one to three bytes, enough for code points up to U+FFFF; byte_chars() goes no higher
// than U+0143. U+0120 becomes C4 A0.
std::string utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// The byte-level BPE character of each byte value.
std::vector<std::string> byte_chars() {
    std::vector<uint32_t> cp(256, 0);
    std::vector<bool> direct(256, false);
    // Bytes in these three ranges keep their own value as code point: 94 + 12 + 82 = 188 of them.
    for (int b = 33; b <= 126; ++b)
        direct[b] = true;
    for (int b = 161; b <= 172; ++b)
        direct[b] = true;
    for (int b = 174; b <= 255; ++b)
        direct[b] = true;
    uint32_t next = 256;
    // The other 68 take code points from 256 up in byte order, so no piece holds a raw space or
    // control character: byte 0 gets U+0100 and the space, byte 32, gets U+0120.
    for (int b = 0; b < 256; ++b)
        cp[b] = direct[b] ? static_cast<uint32_t>(b) : next++;
    std::vector<std::string> out;
    for (uint32_t c : cp)
        out.push_back(utf8(c));
    return out;
}

// Synthetic ordinary piece k (after the 256 byte pieces): two, then three alphanumeric characters.
std::string synthetic_piece(int k) {
    std::string s;
    // k counts in base 62: 0 is "aa", 63 is "bb", and 3844 starts the three-character pieces at
    // "aaa". The piece lists go up to k = 50000, far below the point where three characters would
    // wrap, so the pieces stay distinct.
    if (k < k_alpha * k_alpha) {
        s += k_alphabet[k / k_alpha];
        s += k_alphabet[k % k_alpha];
    } else {
        const int j = k - k_alpha * k_alpha;
        s += k_alphabet[(j / (k_alpha * k_alpha)) % k_alpha];
        s += k_alphabet[(j / k_alpha) % k_alpha];
        s += k_alphabet[j % k_alpha];
    }
    return s;
}

// Position gives these pieces their ids: the first lands on t.eot, and the sequence must match the
// offsets in whisper_tokens(). For a vocabulary of 51865 it is 2 + 99 languages + 6 + 1501
// timestamps = 1608 pieces, ids 50257 to 51864.
std::vector<std::string> special_pieces(const WhisperTokens &t, int n_vocab) {
    std::vector<std::string> p;
    p.push_back("<|endoftext|>");
    p.push_back("<|startoftranscript|>");
    const auto &codes = whisper_language_codes();
    // Language slots beyond the 100 known codes get numbered placeholders, so the ids after them
    // do not shift.
    for (int i = 0; i < t.translate - t.first_language; ++i)
        p.push_back(i < static_cast<int>(codes.size()) ? "<|" + codes[i] + "|>" : "<|lang" + std::to_string(i) + "|>");
    for (const char *s :
         {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"})
        p.push_back(s);
    char piece[32];
    // Timestamps fill the rest of the vocabulary in steps of 0.02 s; 1501 of them run from 0.00 to
    // 30.00.
    for (int i = 0; t.timestamp_begin + i < n_vocab; ++i) {
        std::snprintf(piece, sizeof piece, "<|%.2f|>", i * 0.02);
        p.push_back(piece);
    }
    return p;
}

// The standard suppress list of a multilingual or English-only vocabulary.
std::vector<int32_t> suppress_list(const WhisperTokens &t) {
    std::vector<int32_t> ids = {1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93};
    // These ids move with the vocabulary: sot is 50257 in the English-only one and 50258 in the
    // multilingual one.
    for (int32_t id : {t.sot, t.translate, t.transcribe, t.start_of_lm, t.prev, t.nospeech})
        ids.push_back(id);
    return ids;
}

// Forwards keys to a GgufFixture unless the test asked to leave them out, so the writer can list
// the full set without a condition at each key. It keeps references, so the fixture and the omit
// set must both outlive it.
class KeyWriter {
  public:
    KeyWriter(GgufFixture &f, const std::set<std::string> &omit) : f_(f), omit_(omit) {}
    bool skip(const std::string &k) const { return omit_.count(k) != 0; }
    void u32(const std::string &k, uint32_t v) {
        if (!skip(k)) f_.set_u32(k, v);
    }
    void f32(const std::string &k, float v) {
        if (!skip(k)) f_.set_f32(k, v);
    }
    void boolean(const std::string &k, bool v) {
        if (!skip(k)) f_.set_bool(k, v);
    }
    void str(const std::string &k, const std::string &v) {
        if (!skip(k)) f_.set_str(k, v);
    }
    void strs(const std::string &k, const std::vector<std::string> &v) {
        if (!skip(k)) f_.set_str_array(k, v);
    }
    void i32s(const std::string &k, const std::vector<int32_t> &v) {
        if (!skip(k)) f_.set_i32_array(k, v);
    }

  private:
    GgufFixture &f_;
    const std::set<std::string> &omit_;
};

// Encodes values in ggml's storage form, row by row. Their number must be a multiple of ne0, and
// for block types ne0 must be a multiple of the block size: a Q8_0 row of 64 values is two blocks
// of 34 bytes, so 64 rows take 4352 bytes.
std::vector<uint8_t> encode_as(ggml_type type, const std::vector<float> &values, int64_t ne0) {
    const int64_t n = static_cast<int64_t>(values.size());
    std::vector<uint8_t> bytes(ggml_row_size(type, ne0) * static_cast<size_t>(n / ne0));
    switch (type) {
    case GGML_TYPE_F32:
        std::memcpy(bytes.data(), values.data(), bytes.size());
        break;
    case GGML_TYPE_F16:
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t *>(bytes.data()), n);
        break;
    default:
        ggml_quantize_chunk(type, values.data(), bytes.data(), 0, n / ne0, ne0, nullptr);
        break;
    }
    return bytes;
}

} // namespace

// The vocabulary size and mel count are not set here and keep what the struct gives them.
WhisperProfile WhisperProfile::tiny() {
    WhisperProfile p;
    p.variant = "whisper-tiny";
    p.n_audio_layer = p.n_text_layer = 4;
    p.n_state = 384;
    p.n_head = 6;
    p.n_audio_ctx = 1500;
    p.n_text_ctx = 448;
    return p;
}

WhisperProfile WhisperProfile::base() {
    // Starting from tiny() carries over the 1500 and 448 positions. Both profiles have 64 values
    // per head: 384 / 6 and 512 / 8.
    WhisperProfile p = tiny();
    p.variant = "whisper-base";
    p.n_audio_layer = p.n_text_layer = 6;
    p.n_state = 512;
    p.n_head = 8;
    return p;
}

// Two layers a side with 16 values per head. A width of 64 still holds two whole blocks of 32, so
// types with that block size, such as Q8_0, can be used for the matrices.
WhisperProfile WhisperProfile::compact() {
    WhisperProfile p;
    p.variant = "whisper-compact";
    p.n_audio_layer = p.n_text_layer = 2;
    p.n_state = 64;
    p.n_head = 4;
    p.n_audio_ctx = 50;
    p.n_text_ctx = 64;
    return p;
}

// Derives the special ids from the vocabulary size alone; 51865 is the smallest size taken as
// multilingual.
WhisperTokens whisper_tokens(int n_vocab) {
    WhisperTokens t{};
    t.multilingual = n_vocab >= 51865;
    t.eot = t.multilingual ? 50257 : 50256;
    t.sot = t.eot + 1;
    t.first_language = t.sot + 1;
    // Counting back from the end turns extra entries into languages: 1507 covers translate, the
    // five ids after it and 1501 timestamps. 51865 gives translate 50358 and 99 languages; 51866
    // gives 50359 and 100. The English-only id is fixed and leaves 99 language slots too.
    t.translate = t.multilingual ? n_vocab - 1507 : 50357;
    t.transcribe = t.translate + 1;
    t.start_of_lm = t.translate + 2;
    t.prev = t.translate + 3;
    t.nospeech = t.translate + 4;
    t.notimestamps = t.translate + 5;
    t.timestamp_begin = t.translate + 6;
    t.n_languages = t.translate - t.first_language;
    return t;
}

const std::vector<std::string> &whisper_language_codes() {
    // A code's position is its id offset from first_language, so the order must not change; a
    // vocabulary with 99 languages stops before "yue".
    static const std::vector<std::string> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    return codes;
}

// Lists the tensors in the order both writers emit them. tokens_ is computed from profile_, not
// from the moved-from parameter, so profile_ has to be declared before tokens_. With two layers on
// each side the list has 9 + 2 x 15 + 4 + 2 x 24 = 91 entries.
WhisperFixture::WhisperFixture(WhisperProfile profile, ggml_type matrix_type, uint32_t seed)
    : profile_(std::move(profile)), tokens_(whisper_tokens(profile_.n_vocab)), matrix_type_(matrix_type), seed_(seed) {
    const int64_t D = profile_.n_state, F = 4 * D, M = profile_.n_mels, V = profile_.n_vocab;
    // A kernel row has 3 values and cannot fill a quantization block, so the kernels use F16 when
    // the matrices are quantized.
    const ggml_type conv = matrix_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const ggml_type mat = matrix_type, f32 = GGML_TYPE_F32;
    // An empty legacy name marks a tensor that gets no record of its own in the legacy file.
    add_spec("frontend.mel_filterbank", "", {k_n_bins, M}, f32);
    add_spec("frontend.window", "", {k_n_fft}, f32);
    add_spec("enc.conv.0.weight", "encoder.conv1.weight", {3, M, D}, conv);
    add_spec("enc.conv.0.bias", "encoder.conv1.bias", {D}, f32);
    add_spec("enc.conv.1.weight", "encoder.conv2.weight", {3, D, D}, conv);
    add_spec("enc.conv.1.bias", "encoder.conv2.bias", {D}, f32);
    add_spec("enc.pos_emb.weight", "encoder.positional_embedding", {D, profile_.n_audio_ctx}, f32);
    add_spec("enc.final_norm.weight", "encoder.ln_post.weight", {D}, f32);
    add_spec("enc.final_norm.bias", "encoder.ln_post.bias", {D}, f32);
    // Name tails of one encoder block in both layouts, with a shape class; add_rows puts the layer
    // prefix in front. The key projection has no bias, as in Whisper.
    const struct Row {
        const char *catalog;
        const char *legacy;
        int kind; // 0 norm/bias (D), 1 matrix (D, D), 2 fc1 (D, F), 3 fc1 bias (F), 4 fc2 (F, D)
    } enc_rows[] = {
        {"norm_attn.weight", "attn_ln.weight", 0}, {"norm_attn.bias", "attn_ln.bias", 0},
        {"attn.q.weight", "attn.query.weight", 1}, {"attn.q.bias", "attn.query.bias", 0},
        {"attn.k.weight", "attn.key.weight", 1},   {"attn.v.weight", "attn.value.weight", 1},
        {"attn.v.bias", "attn.value.bias", 0},     {"attn.out.weight", "attn.out.weight", 1},
        {"attn.out.bias", "attn.out.bias", 0},     {"norm_ffn.weight", "mlp_ln.weight", 0},
        {"norm_ffn.bias", "mlp_ln.bias", 0},       {"ffn.fc1.weight", "mlp.0.weight", 2},
        {"ffn.fc1.bias", "mlp.0.bias", 3},         {"ffn.fc2.weight", "mlp.2.weight", 4},
        {"ffn.fc2.bias", "mlp.2.bias", 0},
    };
    const Row dec_rows[] = {
        {"norm_self.weight", "attn_ln.weight", 0},
        {"norm_self.bias", "attn_ln.bias", 0},
        {"self_attn.q.weight", "attn.query.weight", 1},
        {"self_attn.q.bias", "attn.query.bias", 0},
        {"self_attn.k.weight", "attn.key.weight", 1},
        {"self_attn.v.weight", "attn.value.weight", 1},
        {"self_attn.v.bias", "attn.value.bias", 0},
        {"self_attn.out.weight", "attn.out.weight", 1},
        {"self_attn.out.bias", "attn.out.bias", 0},
        {"norm_cross.weight", "cross_attn_ln.weight", 0},
        {"norm_cross.bias", "cross_attn_ln.bias", 0},
        {"cross_attn.q.weight", "cross_attn.query.weight", 1},
        {"cross_attn.q.bias", "cross_attn.query.bias", 0},
        {"cross_attn.k.weight", "cross_attn.key.weight", 1},
        {"cross_attn.v.weight", "cross_attn.value.weight", 1},
        {"cross_attn.v.bias", "cross_attn.value.bias", 0},
        {"cross_attn.out.weight", "cross_attn.out.weight", 1},
        {"cross_attn.out.bias", "cross_attn.out.bias", 0},
        {"norm_ffn.weight", "mlp_ln.weight", 0},
        {"norm_ffn.bias", "mlp_ln.bias", 0},
        {"ffn.fc1.weight", "mlp.0.weight", 2},
        {"ffn.fc1.bias", "mlp.0.bias", 3},
        {"ffn.fc2.weight", "mlp.2.weight", 4},
        {"ffn.fc2.bias", "mlp.2.bias", 0},
    };
    // Expands a row table over the layers: for layer 1, "attn.q.weight" becomes
    // "enc.blocks.1.attn.q.weight", paired with "encoder.blocks.1.attn.query.weight".
    auto add_rows = [&](const Row *rows, size_t n, int layers, const char *cat, const char *leg) {
        for (int l = 0; l < layers; ++l) {
            for (size_t i = 0; i < n; ++i) {
                const Row &r = rows[i];
                const std::string name = std::string(cat) + std::to_string(l) + "." + r.catalog;
                const std::string legacy = std::string(leg) + std::to_string(l) + "." + r.legacy;
                switch (r.kind) {
                case 0:
                    add_spec(name, legacy, {D}, f32);
                    break;
                case 1:
                    add_spec(name, legacy, {D, D}, mat);
                    break;
                case 2:
                    // ne[0] is the input width, so the feed-forward pair is {D, 4D} on the way up
                    // and {4D, D} on the way back.
                    add_spec(name, legacy, {D, F}, mat);
                    break;
                case 3:
                    add_spec(name, legacy, {F}, f32);
                    break;
                default:
                    add_spec(name, legacy, {F, D}, mat);
                    break;
                }
            }
        }
    };
    add_rows(enc_rows, sizeof enc_rows / sizeof enc_rows[0], profile_.n_audio_layer, "enc.blocks.", "encoder.blocks.");
    // No separate output matrix is listed, which agrees with the tie_word_embeddings key in
    // write_gguf().
    add_spec("dec.token_embd.weight", "decoder.token_embedding.weight", {D, V}, mat);
    add_spec("dec.pos_emb.weight", "decoder.positional_embedding", {D, profile_.n_text_ctx}, f32);
    add_spec("dec.final_norm.weight", "decoder.ln.weight", {D}, f32);
    add_spec("dec.final_norm.bias", "decoder.ln.bias", {D}, f32);
    add_rows(dec_rows, sizeof dec_rows / sizeof dec_rows[0], profile_.n_text_layer, "dec.blocks.", "decoder.blocks.");
}

void WhisperFixture::add_spec(const std::string &name, const std::string &legacy, std::vector<int64_t> ne,
                              ggml_type type) {
    // The size before the push is the index of the new entry.
    index_[name] = specs_.size();
    specs_.push_back({name, legacy, std::move(ne), type});
}

// The reference points into specs_, so it is good no longer than the fixture; an unknown name
// throws.
const WhisperFixture::TensorSpec &WhisperFixture::spec(const std::string &name) const {
    const auto it = index_.find(name);
    if (it == index_.end()) throw std::out_of_range("no whisper tensor " + name);
    return specs_[it->second];
}

// Picks the value range from the name, so the order of the tests matters: norm weights are caught
// before the general matrix case, while norm biases go on to the bias range. The result is F32
// whatever the tensor's type.
std::vector<float> WhisperFixture::values(const std::string &name) const {
    const TensorSpec &s = spec(name);
    const size_t n = static_cast<size_t>(count_of(s.ne));
    const uint32_t seed = fnv1a(name, seed_);
    if (name == "frontend.window") {
        std::vector<float> w(n);
        // Dividing by n rather than n - 1 makes the Hann window periodic: of 400 values, w[0] is 0
        // and w[200] is 1. The seed plays no part.
        for (size_t i = 0; i < n; ++i)
            w[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * k_pi * i / n)));
        return w;
    }
    if (name == "frontend.mel_filterbank") return uniform(n, seed, 0.0f, 0.02f);
    if (contains(name, "norm") && ends_with(name, ".weight")) return uniform(n, seed, 0.8f, 1.2f);
    if (ends_with(name, ".bias")) return uniform(n, seed, -0.1f, 0.1f);
    if (contains(name, "pos_emb")) return uniform(n, seed, -0.5f, 0.5f);
    // Matrices and kernels: unit output variance for unit inputs.
    const int64_t fan_in = s.ne.size() == 3 ? s.ne[0] * s.ne[1] : s.ne[0];
    // Uniform values in [-a, a] have variance a^2 / 3, here 1 / fan_in. A matrix with D = 64 gets
    // a = 0.217; the first kernel over 80 mels has fan_in 3 x 80 = 240 and a = 0.112.
    const float a = std::sqrt(3.0f / static_cast<float>(fan_in));
    return uniform(n, seed, -a, a);
}

// Encodes and decodes the values to include the rounding of the tensor's type. The type is the
// catalogue's, so one set through GgufOptions::types is not taken into account.
std::vector<float> WhisperFixture::stored_values(const std::string &name) const {
    const TensorSpec &s = spec(name);
    std::vector<float> v = values(name);
    if (s.type == GGML_TYPE_F32) return v;
    const std::vector<uint8_t> bytes = encode_as(s.type, v, s.ne[0]);
    ggml_get_type_traits(s.type)->to_float(bytes.data(), v.data(), static_cast<int64_t>(v.size()));
    return v;
}

std::vector<std::string> WhisperFixture::gguf_pieces() const {
    std::vector<std::string> p = byte_chars();
    // Ids 0 to 255 are the bytes in order, so synthetic pieces start at 256 and run up to eot; the
    // special pieces then complete the n_vocab entries.
    for (int k = 0; static_cast<int>(p.size()) < tokens_.eot; ++k)
        p.push_back(synthetic_piece(k));
    for (std::string &s : special_pieces(tokens_, profile_.n_vocab))
        p.push_back(std::move(s));
    return p;
}

// Matches gguf_pieces() id for id below eot, but holds the raw byte in place of its printable
// character. The list ends at eot: a vocabulary of 51865 yields 50257 pieces.
std::vector<std::string> WhisperFixture::raw_pieces() const {
    std::vector<std::string> p;
    for (int b = 0; b < 256; ++b)
        p.push_back(std::string(1, static_cast<char>(b)));
    for (int k = 0; static_cast<int>(p.size()) < tokens_.eot; ++k)
        p.push_back(synthetic_piece(k));
    return p;
}

// Sets the keys, runs the test's edit, then adds the tensors. The edit thus sees the complete set
// of keys, and what it sets is not filtered by omit_keys.
bool WhisperFixture::write_gguf(const std::string &path, const GgufOptions &o) const {
    const WhisperProfile &p = profile_;
    const WhisperTokens &t = tokens_;
    GgufFixture f;
    KeyWriter k(f, o.omit_keys);
    k.str("general.architecture", "whisper");
    k.str("stt.variant", p.variant);
    const auto &codes = whisper_language_codes();
    // The cap of 100 is the length of the code list and keeps the end iterator inside it. An
    // English-only vocabulary has language slots too but declares just "en".
    if (t.multilingual)
        k.strs("general.languages",
               std::vector<std::string>(codes.begin(), codes.begin() + std::min(t.n_languages, 100)));
    else
        k.strs("general.languages", {"en"});

    k.u32("stt.whisper.encoder.n_layers", p.n_audio_layer);
    k.u32("stt.whisper.encoder.d_model", p.n_state);
    k.u32("stt.whisper.encoder.n_heads", p.n_head);
    k.u32("stt.whisper.encoder.ffn_dim", 4 * p.n_state);
    k.u32("stt.whisper.encoder.num_mel_bins", p.n_mels);
    k.u32("stt.whisper.encoder.max_source_positions", p.n_audio_ctx);
    k.str("stt.whisper.encoder.activation", "gelu");
    k.u32("stt.whisper.decoder.n_layers", p.n_text_layer);
    k.u32("stt.whisper.decoder.d_model", p.n_state);
    k.u32("stt.whisper.decoder.n_heads", p.n_head);
    k.u32("stt.whisper.decoder.ffn_dim", 4 * p.n_state);
    k.u32("stt.whisper.decoder.max_target_positions", p.n_text_ctx);
    k.u32("stt.whisper.decoder.vocab_size", p.n_vocab);
    k.str("stt.whisper.decoder.activation", "gelu");
    k.boolean("stt.whisper.decoder.tie_word_embeddings", true);
    k.boolean("stt.whisper.decoder.scale_embedding", false);
    k.u32("stt.whisper.decoder_start_token_id", t.sot);
    k.u32("stt.whisper.no_timestamps_token_id", t.notimestamps);
    k.u32("stt.whisper.sot_token_id", t.sot);
    if (t.multilingual) {
        k.u32("stt.whisper.transcribe_token_id", t.transcribe);
        k.u32("stt.whisper.translate_token_id", t.translate);
    }
    k.u32("stt.whisper.prev_sot_token_id", t.prev);
    k.i32s("stt.whisper.suppress_tokens", suppress_list(t));
    k.i32s("stt.whisper.begin_suppress_tokens", {220, t.eot});

    k.str("stt.frontend.type", "mel");
    k.u32("stt.frontend.num_mels", p.n_mels);
    k.u32("stt.frontend.sample_rate", 16000);
    k.u32("stt.frontend.n_fft", k_n_fft);
    k.u32("stt.frontend.win_length", k_n_fft);
    k.u32("stt.frontend.hop_length", 160);
    k.str("stt.frontend.window", "hann_periodic");
    k.str("stt.frontend.normalize", "whisper_logmel");
    k.f32("stt.frontend.dither", 0.0f);
    k.f32("stt.frontend.pre_emphasis", 0.0f);
    k.f32("stt.frontend.f_min", 0.0f);
    k.f32("stt.frontend.f_max", 8000.0f);
    k.str("stt.frontend.pad_mode", "reflect");
    k.boolean("stt.frontend.center", true);
    k.str("stt.frontend.mel_norm", "slaney");
    // Counted in whole seconds; a window under one second would divide to 0, hence the floor of 1.
    k.u32("stt.frontend.chunk_length", std::max(1, p.window_samples() / 16000));
    k.u32("stt.frontend.n_samples", p.window_samples());
    k.u32("stt.frontend.nb_max_frames", p.window_frames());
    k.boolean("stt.capability.lang_detect", t.multilingual);
    k.boolean("stt.capability.translate", t.multilingual);
    k.boolean("stt.capability.timestamps", true);

    const std::vector<std::string> pieces = gguf_pieces();
    std::vector<int32_t> types(pieces.size(), 1);
    // Ids from eot up are control tokens, type 3 in GGUF; those below stay normal, type 1.
    for (size_t i = static_cast<size_t>(t.eot); i < types.size(); ++i)
        types[i] = 3;
    std::vector<std::string> merges;
    // One merge per synthetic piece, in id order, so that each can be built from single
    // characters: "aa" comes from "a a", and "aaa" from "aa a", whose left half an earlier merge
    // has made.
    for (int k2 = 0; 256 + k2 < t.eot; ++k2) {
        const std::string s = synthetic_piece(k2);
        merges.push_back(s.size() == 2 ? s.substr(0, 1) + " " + s.substr(1) : s.substr(0, 2) + " " + s.substr(2));
    }
    k.str("tokenizer.ggml.model", "gpt2");
    k.str("tokenizer.ggml.pre", "whisper");
    k.strs("tokenizer.ggml.tokens", pieces);
    // This array goes to f directly, so the omit test is made here.
    if (!k.skip("tokenizer.ggml.token_type")) f.set_i32_array("tokenizer.ggml.token_type", types);
    k.strs("tokenizer.ggml.merges", merges);
    k.u32("tokenizer.ggml.bos_token_id", t.eot);
    k.u32("tokenizer.ggml.eos_token_id", t.eot);
    if (o.edit) o.edit(f);

    if (o.with_tensors) {
        for (const TensorSpec &s : specs_) {
            if (o.omit_tensors.count(s.name) != 0) continue;
            // An override changes the type given for this file; the values passed in stay the
            // same.
            const auto it = o.types.find(s.name);
            f.add_tensor(s.name, it != o.types.end() ? it->second : s.type, s.ne, values(s.name));
        }
    }
    return f.write(path);
}

bool WhisperFixture::write_bin(const std::string &path, const BinOptions &o) const {
    const WhisperProfile &p = profile_;
    WhisperBinFixture bin;
    bin.n_vocab = p.n_vocab;
    bin.n_audio_ctx = p.n_audio_ctx;
    bin.n_audio_state = bin.n_text_state = p.n_state;
    bin.n_audio_head = bin.n_text_head = p.n_head;
    bin.n_audio_layer = p.n_audio_layer;
    bin.n_text_ctx = p.n_text_ctx;
    bin.n_text_layer = p.n_text_layer;
    bin.n_mels = p.n_mels;
    // This is a header word and does not steer the records, which carry their own types.
    bin.ftype = matrix_type_ == GGML_TYPE_F32 ? 0 : matrix_type_ == GGML_TYPE_F16 ? 1 : 7;
    // The filter bank goes ahead of the vocabulary, not into a record: n_mels x 201 values, which
    // fits the default filter sizes.
    bin.mel_filters = values("frontend.mel_filterbank");
    bin.vocab = raw_pieces();
    for (const TensorSpec &s : specs_) {
        // Omissions are matched by legacy name here, by catalogue name in write_gguf().
        if (s.legacy.empty() || o.omit_tensors.count(s.legacy) != 0) continue;
        std::vector<int32_t> ne(s.ne.begin(), s.ne.end());
        // The convolution biases are stored with a leading unit dimension.
        if (ends_with(s.legacy, "conv1.bias") || ends_with(s.legacy, "conv2.bias")) ne = {1, ne[0]};
        bin.add_tensor(s.legacy, s.type, ne, values(s.name));
        // A listed name gets a second, identical record right after the first.
        if (std::find(o.repeat_tensors.begin(), o.repeat_tensors.end(), s.legacy) != o.repeat_tensors.end())
            bin.tensors.push_back(bin.tensors.back());
    }
    // Extra records come after the catalogue's, with four floats each.
    for (const std::string &name : o.extra_tensors)
        bin.add_tensor(name, GGML_TYPE_F32, {4}, {0.0f, 1.0f, 2.0f, 3.0f});
    return bin.write(path);
}

} // namespace velora_test

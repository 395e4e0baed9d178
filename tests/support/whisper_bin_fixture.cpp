/*
 * Collects header words, filters, vocabulary and tensor records in public fields and serializes
 * them in one pass. The add_ methods turn values into payload bytes and end in add_raw_tensor(),
 * which appends a record; bytes() then writes the fields as they stand, without checking them
 * against each other. tensors_offset() repeats the layout arithmetic of bytes(), so a change to
 * one must be made in the other.
 */
#include "support/whisper_bin_fixture.h"

#include <cstring>
#include <fstream>
#include <functional>

#include "support/gguf_fixture.h"

namespace velora_test {

std::string le_u32(uint32_t v) {
    std::string out(4, '\0');
    // Shifting the value instead of copying its memory puts the low byte first on any host:
    // 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

std::string le_i32(int32_t v) { return le_u32(static_cast<uint32_t>(v)); }

WhisperBinFixture::WhisperBinFixture()
    : n_vocab(51864), n_audio_ctx(4), n_audio_state(8), n_audio_head(2), n_audio_layer(1), n_text_ctx(4),
      n_text_state(8), n_text_head(2), n_text_layer(1), n_mels(80), ftype(1), vocab({"!", "hello", " world"}) {}

WhisperBinFixture &WhisperBinFixture::add_tensor(const std::string &name, ggml_type type,
                                                 const std::vector<int32_t> &ne, const std::vector<float> &values) {
    int64_t n = 1;
    for (int32_t d : ne) n *= d;
    std::string payload;
    // F32 and F16 payloads take their length from values, not from ne, so the two can disagree.
    if (type == GGML_TYPE_F32) {
        payload.assign(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(float));
    } else if (type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> half(values.size());
        ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
        payload.assign(reinterpret_cast<const char *>(half.data()), half.size() * sizeof(ggml_fp16_t));
    } else {
        // ggml quantizes whole rows, so ne[0] must be a multiple of the type's block size and
        // values must hold all n: {64, 8} is 8 rows of 64.
        const int64_t rows = n / ne[0];
        payload.assign(ggml_row_size(type, ne[0]) * static_cast<size_t>(rows), '\0');
        ggml_quantize_chunk(type, values.data(), &payload[0], 0, rows, ne[0], nullptr);
    }
    return add_raw_tensor(name, type, ne, payload);
}

WhisperBinFixture &WhisperBinFixture::add_random_tensor(const std::string &name, ggml_type type,
                                                        const std::vector<int32_t> &ne) {
    int64_t n = 1;
    for (int32_t d : ne) n *= d;
    // The name's hash, cut to 32 bits, is the seed, so the values do not depend on the order of
    // calls.
    return add_tensor(name, type, ne,
                      random_values(static_cast<size_t>(n), static_cast<uint32_t>(std::hash<std::string>{}(name)), 0.5f));
}

WhisperBinFixture &WhisperBinFixture::add_raw_tensor(const std::string &name, int32_t ttype,
                                                     const std::vector<int32_t> &ne, const std::string &payload) {
    tensors.push_back({name, ttype, ne, payload});
    return *this;
}

std::vector<float> WhisperBinFixture::written_mel_filters() const {
    if (!mel_filters.empty()) return mel_filters;
    const int32_t rows = filter_n_mel < 0 ? n_mels : filter_n_mel;
    // A zero or negative size yields no filters, while bytes() still writes both size words.
    const int64_t n = static_cast<int64_t>(rows > 0 ? rows : 0) * (filter_n_fft > 0 ? filter_n_fft : 0);
    return random_values(static_cast<size_t>(n), 7, 1.0f);
}

size_t WhisperBinFixture::tensors_offset() const {
    // Magic 4, eleven words 44, filter sizes 8, filters, vocabulary count 4. With the defaults
    // that is 60 + 80 x 201 x 4 = 64380, and three tokens add 24, giving 64404.
    size_t n = 4 + 11 * 4 + 8 + written_mel_filters().size() * sizeof(float) + 4;
    for (const std::string &t : vocab) n += 4 + t.size();
    return n;
}

std::string WhisperBinFixture::bytes() const {
    std::string out = le_u32(0x67676d6c);
    for (int32_t v : {n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
                      n_text_head, n_text_layer, n_mels, ftype})
        out += le_i32(v);
    out += le_i32(filter_n_mel < 0 ? n_mels : filter_n_mel);
    out += le_i32(filter_n_fft);
    const std::vector<float> filters = written_mel_filters();
    out.append(reinterpret_cast<const char *>(filters.data()), filters.size() * sizeof(float));
    // The count word may differ from the number of tokens that follow; the whole vocabulary is
    // written either way.
    out += le_i32(vocab_count < 0 ? static_cast<int32_t>(vocab.size()) : vocab_count);
    for (const std::string &t : vocab) out += le_u32(static_cast<uint32_t>(t.size())) + t;
    // No payload length is stored, so a reader has to work it out from the type and the
    // dimensions.
    for (const WhisperBinTensor &t : tensors) {
        out += le_i32(static_cast<int32_t>(t.ne.size()));
        out += le_i32(static_cast<int32_t>(t.name.size()));
        out += le_i32(t.ttype);
        for (int32_t d : t.ne) out += le_i32(d);
        out += t.name;
        out += t.payload;
    }
    return out;
}

bool WhisperBinFixture::write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

bool WhisperBinFixture::write(const std::string &path) const { return write_bytes(path, bytes()); }

} // namespace velora_test

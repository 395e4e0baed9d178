/*
 * Reads the legacy whisper .bin format in two phases. parse_whisper_bin walks the file once from
 * front to back (header, mel filters, vocabulary, tensor records), validates what it reads and
 * records where each tensor payload lies without loading it. stream_tensor_data_from_bin later
 * reopens the file and copies payloads into tensors that already have backend storage. The
 * sections carry no index, so the parsers must run in file order, and the filter and vocabulary
 * steps also check against the header's values.
 */
#include "arch/whisper/bin_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <sys/stat.h>

#include "ggml-backend.h"
#include "log.h"

namespace velora {
namespace bin_loader {
namespace {

constexpr const char *k_tag = "whisper-bin";
// These two limits cap how much memory a length field read from the file can request.
constexpr uint32_t k_max_token_len = 1024;
constexpr int32_t k_max_name_len = 256;

// Type numbers in the file are compared with ggml's enum values directly, with no translation
// table.
const int32_t k_accepted_types[] = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
    GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_Q8_K, GGML_TYPE_BF16,
};

// Owns the stream and closes it on scope exit. Copying is deleted because two owners would close
// the same stream twice. The open may fail, so f must be tested before the first read.
struct File {
    explicit File(const char *path) : f(std::fopen(path, "rb")) {}
    ~File() {
        if (f != nullptr) std::fclose(f);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // A partial read counts as failure. Integers are taken as raw bytes in the host's byte order.
    bool read(void *dst, size_t n) { return std::fread(dst, 1, n, f) == n; }
    bool read_i32(int32_t &v) { return read(&v, sizeof v); }
    bool read_u32(uint32_t &v) { return read(&v, sizeof v); }

    std::FILE *f;
};

bool accepted_type(int32_t t) {
    for (int32_t a : k_accepted_types)
        if (a == t) return true;
    return false;
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Checks the header before its numbers are used for sizes or divisions. The head counts are tested
// for being at least 1 before the modulo, which would otherwise divide by zero.
bool known_geometry(const WhisperBinHParams &h) {
    if (!in_range(h.n_audio_layer, 1, 64) || !in_range(h.n_text_layer, 1, 64)) return false;
    if (h.n_mels != 80 && h.n_mels != 128) return false;
    if (!in_range(h.n_vocab, 51864, 51866)) return false;
    if (h.n_audio_head < 1 || h.n_audio_state < 1 || h.n_audio_state % h.n_audio_head != 0) return false;
    if (h.n_text_head < 1 || h.n_text_state < 1 || h.n_text_state % h.n_text_head != 0) return false;
    if (!in_range(h.n_audio_ctx, 1, 4096) || !in_range(h.n_text_ctx, 1, 4096)) return false;
    // Only the last three decimal digits are judged, so an ftype of 2007 is checked as 7.
    return in_range(h.ftype % 1000, 0, 30);
}

// Clamping to the maximum instead of wrapping keeps an oversized shape looking oversized, so the
// later comparison with the file size rejects it.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Logs one parser error line (the format's first argument is the tag) and returns
// VELORA_ERR_GGUF_LOAD.
#define BIN_FAIL(...)                                                                                                  \
    do {                                                                                                               \
        log_msg(VELORA_LOG_ERROR, __VA_ARGS__);                                                                        \
        return VELORA_ERR_GGUF_LOAD;                                                                                   \
    } while (0)

velora_status read_header(File &file, WhisperBinModel &out) {
    uint32_t magic = 0;
    if (!file.read_u32(magic)) BIN_FAIL("%s: short read on magic", k_tag);
    if (magic != k_whisper_bin_magic)
        BIN_FAIL("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", k_tag, magic,
                 k_whisper_bin_magic);

    WhisperBinHParams &h = out.hparams;
    // The order of this array is the order of the fields in the file. Rearranging it would load
    // values into the wrong members without any read error.
    int32_t *fields[] = {&h.n_vocab,       &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head,
                         &h.n_audio_layer, &h.n_text_ctx,  &h.n_text_state,  &h.n_text_head,
                         &h.n_text_layer,  &h.n_mels,      &h.ftype};
    for (int32_t *field : fields)
        if (!file.read_i32(*field)) BIN_FAIL("%s: short read on hparams", k_tag);
    if (!known_geometry(h)) {
        log_msg(VELORA_LOG_ERROR,
                "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                "n_vocab=%d) — refusing to load as Whisper",
                k_tag, h.n_audio_layer, h.n_text_layer, h.n_mels, h.n_vocab);
        // A readable header with unfamiliar dimensions gets its own status, distinct from the load
        // error used for damaged data.
        return VELORA_ERR_UNSUPPORTED_ARCH;
    }
    // The smallest accepted vocabulary, 51864, is the English-only one. The language count follows
    // from the size: 51865 gives 51865 - 51765 - 1 = 99, and 51866 gives 100.
    out.multilingual = h.n_vocab > 51864;
    out.n_languages = h.n_vocab - 51765 - (out.multilingual ? 1 : 0);
    return VELORA_OK;
}

velora_status read_mel_filters(File &file, WhisperBinModel &out) {
    if (!file.read_i32(out.filter_n_mel) || !file.read_i32(out.filter_n_fft))
        BIN_FAIL("%s: short read on mel filter dims", k_tag);
    if (out.filter_n_mel != out.hparams.n_mels)
        BIN_FAIL("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", k_tag, out.filter_n_mel,
                 out.hparams.n_mels);
    if (out.filter_n_mel < 1 || out.filter_n_fft < 1)
        BIN_FAIL("%s: invalid mel filter dims n_mel=%d n_fft=%d", k_tag, out.filter_n_mel, out.filter_n_fft);
    if (out.filter_n_fft != k_whisper_bin_n_fft)
        BIN_FAIL("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                 k_tag, out.filter_n_fft);
    // Both dimensions are verified by now, so the table is either 80 x 201 = 16080 or 128 x 201 =
    // 25728 floats.
    const size_t n = static_cast<size_t>(out.filter_n_mel) * k_whisper_bin_n_fft;
    out.mel_filters.resize(n);
    if (!file.read(out.mel_filters.data(), n * sizeof(float)))
        BIN_FAIL("%s: short read on mel filterbank (%zu floats)", k_tag, n);
    return VELORA_OK;
}

velora_status read_vocab(File &file, WhisperBinModel &out) {
    int32_t count = 0;
    if (!file.read_i32(count)) BIN_FAIL("%s: short read on vocab count", k_tag);
    // Checked before the reserve below. The count may exceed n_vocab by up to 64, so a header
    // value of 51865 allows 51929 entries.
    if (count < 1 || count > out.hparams.n_vocab + 64)
        BIN_FAIL("%s: implausible vocab count %d (hparams n_vocab=%d)", k_tag, count, out.hparams.n_vocab);
    out.vocab.reserve(static_cast<size_t>(count));
    std::string token;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t len = 0;
        if (!file.read_u32(len)) BIN_FAIL("%s: short read on vocab token %d length", k_tag, i);
        if (len > k_max_token_len) BIN_FAIL("%s: vocab token %d claims absurd length %u", k_tag, i, len);
        token.assign(len, '\0');
        // An empty token has no body to read but is still appended, because skipping it would
        // shift the id of each later token.
        if (len > 0 && !file.read(&token[0], len)) BIN_FAIL("%s: short read on vocab token %d body", k_tag, i);
        out.vocab.push_back(token);
    }
    return VELORA_OK;
}

// One tensor record; `done` is set at a clean end of file before the record.
velora_status read_tensor(File &file, uint64_t file_size, WhisperBinModel &out, bool &done) {
    const size_t accepted = out.tensors.size();
    int32_t n_dims = 0;
    // Uses fread directly because the byte count matters: zero bytes at end of file is the normal
    // end of the tensor list, while one to three bytes is a truncated record.
    const size_t got = std::fread(&n_dims, 1, sizeof n_dims, file.f);
    if (got == 0 && std::feof(file.f)) {
        done = true;
        return VELORA_OK;
    }
    int32_t name_len = 0;
    int32_t ttype = 0;
    if (got != sizeof n_dims || !file.read_i32(name_len) || !file.read_i32(ttype))
        BIN_FAIL("%s: truncated tensor header (after %zu tensors)", k_tag, accepted);
    // Also bounds the index into ne, which has four elements. Dimensions the record does not give
    // keep their default of 1.
    if (!in_range(n_dims, 1, 4)) BIN_FAIL("%s: tensor n_dims=%d out of range", k_tag, n_dims);
    if (!in_range(name_len, 1, k_max_name_len)) BIN_FAIL("%s: tensor name_len=%d out of range", k_tag, name_len);
    if (!accepted_type(ttype)) BIN_FAIL("%s: unknown ttype %d", k_tag, ttype);

    BinTensorEntry e;
    e.type = ttype;
    e.n_dims = n_dims;
    for (int32_t d = 0; d < n_dims; ++d) {
        int32_t v = 0;
        if (!file.read_i32(v)) BIN_FAIL("%s: truncated tensor dims", k_tag);
        if (v < 1) BIN_FAIL("%s: tensor dim ne[%d]=%d non-positive", k_tag, d, v);
        e.ne[d] = v;
    }
    e.name.assign(static_cast<size_t>(name_len), '\0');
    if (!file.read(&e.name[0], e.name.size())) BIN_FAIL("%s: truncated tensor name", k_tag);

    // The record holds no payload size, so it is derived from type and shape. With type and
    // dimensions already checked, zero here points to a first dimension that is not a whole number
    // of blocks.
    e.nbytes = tensor_nbytes(ttype, e.ne);
    if (e.nbytes == 0)
        BIN_FAIL("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                 k_tag, e.name.c_str(), ggml_type_name(static_cast<ggml_type>(ttype)), static_cast<long long>(e.ne[0]),
                 static_cast<long long>(e.ne[1]), static_cast<long long>(e.ne[2]), static_cast<long long>(e.ne[3]));

    const off_t pos = ftello(file.f);
    // The payload starts right after the name, with no padding. If the position is unknown,
    // file_size is stored just to give the error message a value.
    e.offset = pos < 0 ? file_size : static_cast<uint64_t>(pos);
    // Testing nbytes against file_size first keeps the subtraction from wrapping, and subtracting
    // avoids an overflowing offset + nbytes. With 1000 bytes in the file, offset 900 and nbytes
    // 200, 900 > 800 is refused. The explicit test is needed because seeking past the end of a
    // file can succeed.
    if (pos < 0 || e.nbytes > file_size || e.offset > file_size - e.nbytes ||
        fseeko(file.f, static_cast<off_t>(e.offset + e.nbytes), SEEK_SET) != 0)
        BIN_FAIL("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated", k_tag,
                 e.name.c_str(), static_cast<unsigned long long>(e.offset), static_cast<unsigned long long>(e.nbytes));
    out.tensors.push_back(std::move(e));
    return VELORA_OK;
}

} // namespace

uint64_t tensor_nbytes(int32_t type, const int64_t ne[4]) {
    if (type < 0 || type >= GGML_TYPE_COUNT) return 0;
    const int64_t block = ggml_blck_size(static_cast<ggml_type>(type));
    const size_t type_size = ggml_type_size(static_cast<ggml_type>(type));
    if (block <= 0 || type_size == 0 || ne[0] < 1) return 0;
    // ggml lays out rows of whole blocks, so the first dimension itself must be a multiple of the block.
    if (ne[0] % block != 0) return 0;
    // For Q4_0, with 32 values in an 18-byte block, a 64 x 10 tensor takes 2 x 18 = 36 bytes per
    // row and 360 in total.
    uint64_t bytes = saturating_mul(static_cast<uint64_t>(ne[0] / block), type_size);
    // Higher dimensions below 2 count as 1, so an unset one cannot turn the product into zero.
    for (int d = 1; d < 4; ++d)
        bytes = saturating_mul(bytes, static_cast<uint64_t>(ne[d] < 2 ? 1 : ne[d]));
    return bytes;
}

velora_status parse_whisper_bin(const char *path, WhisperBinModel &out) {
    // Clears results of an earlier parse. After a failure, out may hold the sections read so far.
    out = WhisperBinModel();
    if (path == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    struct stat st;
    // Other stat errors fall through to the open below, which logs them as a failure to open.
    if (::stat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return VELORA_ERR_FILE_NOT_FOUND;
    out.path = path;

    File file(path);
    if (file.f == nullptr || fseeko(file.f, 0, SEEK_END) != 0) BIN_FAIL("%s: failed to open %s", k_tag, path);
    const off_t end = ftello(file.f);
    if (end < 0 || fseeko(file.f, 0, SEEK_SET) != 0) BIN_FAIL("%s: failed to open %s", k_tag, path);
    const uint64_t file_size = static_cast<uint64_t>(end);

    velora_status s = read_header(file, out);
    if (s == VELORA_OK) s = read_mel_filters(file, out);
    if (s == VELORA_OK) s = read_vocab(file, out);
    for (bool done = false; s == VELORA_OK && !done;)
        s = read_tensor(file, file_size, out, done);
    if (s != VELORA_OK) return s;
    // A file that ends right after the vocabulary leaves the loop without an error, so the empty
    // list is caught here.
    if (out.tensors.empty()) BIN_FAIL("%s: file declares no tensors", k_tag);
    return VELORA_OK;
}

velora_status stream_tensor_data_from_bin(const std::string &path, const std::vector<BinStreamSlot> &slots,
                                          const char *caller) {
    File file(path.c_str());
    if (file.f == nullptr) BIN_FAIL("%s: failed to reopen %s for tensor data", caller, path.c_str());
    std::vector<unsigned char> staging;
    for (const BinStreamSlot &slot : slots) {
        if (slot.dst == nullptr) BIN_FAIL("%s: stream slot has null dst tensor", caller);
        const size_t expected = ggml_nbytes(slot.dst);
        // The read and the copy both use ggml's size, so a slot that disagrees must be refused
        // before any bytes move.
        if (slot.nbytes != expected)
            BIN_FAIL("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", caller, slot.dst->name,
                     static_cast<unsigned long long>(slot.nbytes), expected);
        // One buffer serves all slots and never shrinks. It at least doubles when it grows: from
        // 100 bytes, a 120-byte tensor makes it 200.
        if (staging.size() < slot.nbytes) staging.resize(std::max<size_t>(expected, staging.size() * 2));
        if (slot.offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
            fseeko(file.f, static_cast<off_t>(slot.offset), SEEK_SET) != 0)
            BIN_FAIL("%s: seek failed for tensor \"%s\"", caller, slot.dst->name);
        if (!file.read(staging.data(), expected)) BIN_FAIL("%s: short read for tensor \"%s\"", caller, slot.dst->name);
        // The set call finishes its copy before returning, so the next slot can reuse the staging
        // buffer.
        ggml_backend_tensor_set(slot.dst, staging.data(), 0, expected);
    }
    return VELORA_OK;
}

} // namespace bin_loader
} // namespace velora

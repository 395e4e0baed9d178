/*
 * Loads the legacy .bin in two passes. load_from_bin_header checks the fixed header, then walks
 * the records, noting the type, size and offset of each payload without reading it, and returns a
 * model that holds these notes and the path. load_from_bin_weights reopens that path, creates,
 * binds and allocates the tensors, then seeks to each noted payload and uploads it as F32. The
 * second pass depends on the notes of the first, so the header step must have run on the same
 * model. File reads go through BinReader, which checks each request against the bytes left.
 */
#include "arch/silero_vad/bin_loader.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "arch/silero_vad/silero_model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "log.h"

namespace velora {
namespace silero_vad {
namespace {

constexpr const char *k_caller = "silero_vad";
constexpr uint32_t k_magic = 0x67676D6Cu;
constexpr uint32_t k_format = 10;
constexpr char k_tag[] = "silero-16k";
// sizeof counts the terminating NUL, which the tag in the file does not carry: 11 - 1 = 10 bytes.
constexpr size_t k_tag_len = sizeof k_tag - 1;
// The words that must follow the version, in this order. One difference refuses the file, which is
// why the loader can fill the hparams from set_standard_geometry instead of from the file.
constexpr uint32_t k_geometry[] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
constexpr uint32_t k_max_rank = 3;
constexpr uint32_t k_max_name = 128;
// Index of the STFT basis row in k_bin_tensors; it has to follow that row if the table is
// reordered.
constexpr int k_basis_row = 14;

velora_status invalid() {
    log_msg(VELORA_LOG_ERROR, "%s: invalid or unsupported Silero .bin", k_caller);
    return VELORA_ERR_GGUF_LOAD;
}

struct Version {
    uint32_t major, minor, patch;
    const char *text;
    const char *variant;
};
constexpr Version k_versions[] = {{5, 1, 2, "5.1.2", "silero-vad-v5.1.2"}, {6, 2, 0, "6.2.0", "silero-vad-v6.2.0"}};

// The header up to the records; the accepted version, or NULL.
const Version *read_header(BinReader &r) {
    uint32_t word = 0;
    char tag[k_tag_len];
    if (!r.u32(word) || word != k_magic || !r.u32(word) || word != k_format || !r.bytes(tag, k_tag_len) ||
        std::memcmp(tag, k_tag, k_tag_len) != 0)
        return nullptr;
    uint32_t v[3];
    for (uint32_t &x : v)
        if (!r.u32(x)) return nullptr;
    const Version *version = nullptr;
    // All three parts must match a known entry, so 5.1.3 is refused just as 4.0.0 is.
    for (const Version &known : k_versions)
        if (known.major == v[0] && known.minor == v[1] && known.patch == v[2]) version = &known;
    if (version == nullptr) return nullptr;
    for (uint32_t expected : k_geometry)
        if (!r.u32(word) || word != expected) return nullptr;
    return version;
}

// One record: checks it against its row and skips its payload.
bool read_record(BinReader &r, std::vector<BinRecord> &records) {
    uint32_t rank = 0, name_len = 0, type = 0;
    // The bounds are tested before anything is stored: rank limits the writes to dims and name_len
    // the bytes read into name, both fixed arrays.
    if (!r.u32(rank) || rank > k_max_rank || !r.u32(name_len) || name_len < 1 || name_len > k_max_name ||
        !r.u32(type) || type > 1)
        return false;
    uint32_t dims[k_max_rank] = {};
    for (uint32_t i = 0; i < rank; ++i)
        if (!r.u32(dims[i])) return false;
    char name[k_max_name];
    if (!r.bytes(name, name_len)) return false;
    int row = -1;
    // The name read from the file has no terminating NUL, so the lengths are compared first and
    // then the bytes.
    for (int i = 0; i < k_bin_tensor_count; ++i)
        if (std::strlen(k_bin_tensors[i].bin_name) == name_len &&
            std::memcmp(k_bin_tensors[i].bin_name, name, name_len) == 0)
            row = i;
    // A repeated name is refused here and a missing one after the loop in load_from_bin_header, so
    // each table row occurs exactly once, in whatever order the file has them.
    if (row < 0 || records[row].seen || static_cast<int>(rank) != k_bin_tensors[row].rank) return false;
    // Starting at 1 gives a rank 0 record, such as head.bias, one element.
    int64_t elements = 1;
    for (uint32_t i = 0; i < rank; ++i) {
        if (dims[i] != k_bin_tensors[row].dims[i]) return false;
        elements *= dims[i];
    }
    // Type 0 is F32 and type 1 half precision. The first convolution weight has 3 * 129 * 128 =
    // 49536 elements, so 198144 or 99072 bytes.
    const uint64_t payload = static_cast<uint64_t>(elements) * (type == 0 ? 4 : 2);
    BinRecord &rec = records[row];
    rec.seen = true;
    rec.type = static_cast<int32_t>(type);
    rec.n_elements = elements;
    // The position is taken before the skip, so it points at the first payload byte.
    rec.offset = r.position();
    // Fails when the payload would run past the end of the file, so a truncated file is refused
    // before a model is created.
    return r.skip(payload);
}

// A record's payload as F32, or false for a short read or a value that is not finite.
bool read_payload(BinReader &r, const BinRecord &rec, std::vector<float> &out) {
    const size_t n = static_cast<size_t>(rec.n_elements);
    out.resize(n);
    if (!r.seek(rec.offset)) return false;
    if (rec.type == 0) {
        if (!r.bytes(out.data(), n * sizeof(float))) return false;
    } else {
        // Half-precision values are read into a buffer of their own and widened, since the tensors
        // are created as F32 whatever the record type.
        std::vector<ggml_fp16_t> half(n);
        if (!r.bytes(half.data(), n * sizeof(ggml_fp16_t))) return false;
        for (size_t i = 0; i < n; ++i)
            out[i] = ggml_fp16_to_fp32(half[i]);
    }
    for (float v : out)
        if (!std::isfinite(v)) return false;
    return true;
}

} // namespace

// The row index is shared: bin_records[i] describes row i, and k_basis_row points into this order.
// Dimensions beyond a row's rank are 0 and are not compared.
const BinTensor k_bin_tensors[k_bin_tensor_count] = {
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128, 0, 0}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64, 0, 0}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64, 0, 0}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128, 0, 0}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", 2, {128, 512, 0}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", 2, {128, 512, 0}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", 1, {512, 0, 0}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", 1, {512, 0, 0}},
    {"_model.decoder.decoder.2.weight", "head.weight", 1, {128, 0, 0}},
    {"_model.decoder.decoder.2.bias", "head.bias", 0, {0, 0, 0}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", 3, {256, 1, 258}},
};

// Opening at the end lets tellg give the file size. If the open or tellg fails, remaining stays -1
// and the later calls are refused.
BinReader::BinReader(const std::string &path) : in_(path, std::ios::binary | std::ios::ate) {
    if (!in_) return;
    const std::streamoff end = in_.tellg();
    if (end < 0) return;
    size_ = static_cast<uint64_t>(end);
    remaining = static_cast<int64_t>(end);
    in_.seekg(0);
}

bool BinReader::u32(uint32_t &out) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    // Assembled from single bytes, so the file is little-endian whatever the host's order: 0A 00
    // 00 00 gives 10.
    out = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
          static_cast<uint32_t>(b[3]) << 24;
    return true;
}

bool BinReader::bytes(void *out, size_t n) {
    // The sign is tested first because -1 cast to unsigned would pass as a huge number of bytes
    // left.
    if (remaining < 0 || static_cast<uint64_t>(remaining) < n || !in_) return false;
    in_.read(static_cast<char *>(out), static_cast<std::streamsize>(n));
    if (!in_) return false;
    remaining -= static_cast<int64_t>(n);
    return true;
}

bool BinReader::skip(uint64_t n) {
    if (remaining < 0 || static_cast<uint64_t>(remaining) < n) return false;
    // position() + n cannot overflow, as n is at most the bytes left.
    return seek(position() + n);
}

bool BinReader::seek(uint64_t offset) {
    // An offset equal to the size is accepted and leaves 0 bytes, which is how skipping the last
    // payload ends the record loop.
    if (remaining < 0 || offset > size_) return false;
    // Clears any end-of-file or failure state of an earlier read, which would make seekg fail.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_) return false;
    remaining = static_cast<int64_t>(size_ - offset);
    return true;
}

bool claims_legacy_file(const unsigned char *head, size_t n) {
    auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(head[at]) | static_cast<uint32_t>(head[at + 1]) << 8 |
               static_cast<uint32_t>(head[at + 2]) << 16 | static_cast<uint32_t>(head[at + 3]) << 24;
    };
    // The length test comes first and guards the reads: 8 bytes of words plus the 10-byte tag need
    // n >= 18.
    return n >= 8 + k_tag_len && le32(0) == k_magic && le32(4) == k_format &&
           std::memcmp(head + 8, k_tag, k_tag_len) == 0;
}

velora_status load_from_bin_header(const char *path, velora_model **out) {
    if (out == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr) return invalid();
    BinReader r(path);
    const Version *version = read_header(r);
    if (version == nullptr) return invalid();
    std::vector<BinRecord> records(k_bin_tensor_count);
    // The records have no count in front; they run to the end of the file, so trailing bytes are
    // parsed as another record and refuse the file if they do not form a valid one.
    while (r.remaining > 0)
        if (!read_record(r, records)) return invalid();
    for (const BinRecord &rec : records)
        if (!rec.seen) return invalid();

    // The model is created only after the checks have passed, so the refusals above have nothing
    // to release.
    auto model = std::make_unique<Model>();
    set_standard_geometry(model->hparams);
    model->variant = version->variant;
    model->string_metadata["general.architecture"] = "silero_vad";
    model->string_metadata["general.version"] = version->text;
    model->string_metadata["stt.variant"] = version->variant;
    model->roles = 8;
    model->features |= 8;
    model->bin_path = path;
    model->bin_records = std::move(records);
    *out = model.release();
    return VELORA_OK;
}

velora_status load_from_bin_weights(const velora_model_load_params *params, velora_model *base) {
    // The arch comparison must come before the cast, which is valid only for a model of this
    // family.
    if (base == nullptr || base->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    Model &m = static_cast<Model &>(*base);
    BinReader r(m.bin_path);
    // Also refuses a second call after a successful load, since the notes are cleared at the end.
    if (m.bin_records.size() != k_bin_tensor_count) return invalid();
    // Room for the tensor headers alone; with no_alloc the data has no memory until init_storage
    // has run.
    ggml_init_params ip = {k_bin_tensor_count * ggml_tensor_overhead(), nullptr, /*no_alloc=*/true};
    m.weights_ctx = ggml_init(ip);
    if (m.weights_ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    for (int i = 0; i < k_bin_tensor_count; ++i) {
        const BinTensor &row = k_bin_tensors[i];
        int64_t ne[3] = {1, 1, 1};
        for (int d = 0; d < row.rank; ++d)
            ne[d] = row.dims[d];
        if (i == k_basis_row) ne[1] = row.dims[2], ne[2] = 1; // {256, 1, 258} is kept as {256, 258}
        ggml_tensor *t = ggml_new_tensor_3d(m.weights_ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2]);
        ggml_set_name(t, row.model_name);
    }
    // Binding needs the named tensors created above, and the uploads below need the storage, so
    // this order is fixed.
    velora_status st = bind_weights(m.weights_ctx, m.hparams, m.weights);
    if (st == VELORA_OK) st = init_storage(m, params, m.bin_path, nullptr);
    if (st != VELORA_OK) return st;
    std::vector<float> values;
    for (int i = 0; i < k_bin_tensor_count; ++i) {
        if (!read_payload(r, m.bin_records[i], values)) return invalid();
        ggml_tensor *t = ggml_get_tensor(m.weights_ctx, k_bin_tensors[i].model_name);
        ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    }
    // Runs after the last upload because the derived weights are computed from the loaded ones.
    if ((st = build_derived_weights(m)) != VELORA_OK) return st;
    m.bin_records.clear();
    return VELORA_OK;
}

} // namespace silero_vad
} // namespace velora

// The legacy whisper file parser and its payload copy, on handcrafted files.
#include <gtest/gtest.h>

#include <limits>

#include "arch/whisper/bin_loader.h"
#include "fixtures/whisper/whisper_bin_fixture.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using velora::bin_loader::WhisperBinModel;
using velora_test::le_i32;
using velora_test::LogCapture;
using velora_test::TempDir;
using velora_test::WhisperBinFixture;

// Three tensors: F32 [4, 2], F16 [8] and Q4_0 [32, 2].
WhisperBinFixture base_fixture() {
    // The numbers in the tests below rest on these three records: payloads of 32, 16 and 36 bytes,
    // with "q" last in the file. A change here moves the offsets and the "after 3 tensors" log
    // lines that they expect.
    WhisperBinFixture f;
    f.add_random_tensor("a", GGML_TYPE_F32, {4, 2});
    f.add_random_tensor("b", GGML_TYPE_F16, {8});
    f.add_random_tensor("q", GGML_TYPE_Q4_0, {32, 2});
    return f;
}

// The parser takes a path, so the bytes go through a file in a TempDir local to this call. The
// parsed entries give payloads as offset and size, so a caller that checks payloads must keep its
// own copy of the bytes.
velora_status parse_bytes(const std::string &bytes, WhisperBinModel &out) {
    TempDir dir;
    const std::string path = dir.file("model.bin");
    EXPECT_TRUE(WhisperBinFixture::write_bytes(path, bytes));
    return velora::bin_loader::parse_whisper_bin(path.c_str(), out);
}

TEST(WhisperBin, ParsesEveryPart) {
    const WhisperBinFixture f = base_fixture();
    const std::string bytes = f.bytes();
    WhisperBinModel m;
    ASSERT_EQ(parse_bytes(bytes, m), VELORA_OK);
    EXPECT_EQ(m.hparams.n_vocab, 51864);
    EXPECT_EQ(m.hparams.n_audio_state, 8);
    EXPECT_EQ(m.hparams.n_text_layer, 1);
    EXPECT_EQ(m.hparams.ftype, 1);
    EXPECT_EQ(m.filter_n_mel, 80);
    EXPECT_EQ(m.filter_n_fft, 201);
    EXPECT_EQ(m.mel_filters, f.written_mel_filters());
    EXPECT_EQ(m.vocab, f.vocab);
    ASSERT_EQ(m.tensors.size(), 3u);

    // Walks the file as the parser should. A record is three 32-bit fields (12 bytes), 4 bytes per
    // dimension, the name, then the payload with no padding. From the start of the tensors, "a"
    // has its payload at 12 + 8 + 1 = 21, "b" at 21 + 32 + 17 = 70 and "q" at 70 + 16 + 21 = 107.
    size_t offset = f.tensors_offset();
    // F32 takes 4 x 2 x 4 = 32 bytes and F16 8 x 2 = 16. Q4_0 packs 32 elements into an 18-byte
    // block, so two rows of one block take 36.
    const uint64_t nbytes[] = {32, 16, 2 * 18};
    for (size_t i = 0; i < 3; ++i) {
        const velora::bin_loader::BinTensorEntry &e = m.tensors[i];
        const velora_test::WhisperBinTensor &t = f.tensors[i];
        offset += 12 + 4 * t.ne.size() + t.name.size();
        EXPECT_EQ(e.name, t.name);
        EXPECT_EQ(e.type, t.ttype);
        EXPECT_EQ(e.n_dims, static_cast<int32_t>(t.ne.size()));
        // Dimensions the record does not have must read 1, not 0, or a product over all four would
        // be zero.
        for (size_t d = 0; d < 4; ++d)
            EXPECT_EQ(e.ne[d], d < t.ne.size() ? t.ne[d] : 1);
        EXPECT_EQ(e.offset, offset) << t.name;
        EXPECT_EQ(e.nbytes, nbytes[i]) << t.name;
        EXPECT_EQ(bytes.substr(e.offset, e.nbytes), t.payload);
        offset += t.payload.size();
    }
    EXPECT_EQ(offset, bytes.size()); // the file ends exactly after the last record
}

// The three rows fit n_vocab - 51765 - (multilingual ? 1 : 0): 51864 gives 99, 51865 gives 99 and
// 51866 gives 100.
TEST(WhisperBin, VocabularySizeDecidesLanguages) {
    const struct {
        int32_t n_vocab;
        bool multilingual;
        int32_t languages;
    } cases[] = {{51864, false, 99}, {51865, true, 99}, {51866, true, 100}};
    for (const auto &c : cases) {
        // The fixture keeps its short token list whatever n_vocab says, so this also shows that a
        // file may hold fewer tokens than n_vocab.
        WhisperBinFixture f = base_fixture();
        f.n_vocab = c.n_vocab;
        WhisperBinModel m;
        ASSERT_EQ(parse_bytes(f.bytes(), m), VELORA_OK) << c.n_vocab;
        EXPECT_EQ(m.multilingual, c.multilingual) << c.n_vocab;
        EXPECT_EQ(m.n_languages, c.languages) << c.n_vocab;
    }
}

// The passing side of limits whose failing side is in the Header cases below: a token of 1025
// bytes, 65 layers and a context of 4097 are refused there.
TEST(WhisperBin, EdgeValuesThatPass) {
    WhisperBinFixture f = base_fixture();
    // The thousands carry ggml's quantization version, so the range check must apply to 1001 %
    // 1000 = 1. A plain 31 is refused below.
    f.ftype = 1001; // remainder 1
    // A length of zero is a valid token and must keep its place in the list, since a token's id is
    // its index.
    f.vocab = {"", std::string(1024, 'x'), "z"};
    // The filterbank rows follow n_mels unless filter_n_mel is set, so the file stays consistent
    // and carries 128 x 201 floats.
    f.n_mels = 128;
    f.n_audio_layer = 64;
    f.n_text_ctx = 4096;
    WhisperBinModel m;
    ASSERT_EQ(parse_bytes(f.bytes(), m), VELORA_OK);
    EXPECT_EQ(m.vocab[0], "");
    EXPECT_EQ(m.vocab[1].size(), 1024u);
    EXPECT_EQ(m.mel_filters.size(), 128u * 201u);
}

TEST(WhisperBin, PathProblems) {
    LogCapture capture;
    TempDir dir;
    WhisperBinModel m;
    m.vocab = {"stale"};
    EXPECT_EQ(velora::bin_loader::parse_whisper_bin(nullptr, m), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(m.vocab.empty()); // the output is reset first
    EXPECT_EQ(velora::bin_loader::parse_whisper_bin(dir.file("absent.bin").c_str(), m), VELORA_ERR_FILE_NOT_FOUND);
}

// One refused file. `bytes` is a function so that the file is built when its test runs, not when
// the cases are registered. `label` becomes part of the test name, so it must be unique within its
// suite and hold only letters, digits and underscores. `line` is the log text expected at error
// level.
struct BinCase {
    const char *label;
    std::function<std::string()> bytes;
    velora_status status;
    const char *line;
};

class WhisperBinRefusal : public ::testing::TestWithParam<BinCase> {};

// Many cases share one status, so the log line is what proves that the intended check refused the
// file and not an earlier one. The capture has to exist before the parse. On a mismatch the last
// captured line is printed.
TEST_P(WhisperBinRefusal, StatusAndLine) {
    LogCapture capture;
    WhisperBinModel m;
    EXPECT_EQ(parse_bytes(GetParam().bytes(), m), GetParam().status);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, GetParam().line))
        << (capture.lines().empty() ? std::string("(no line)") : capture.lines().back().text);
}

// The base file changed by `edit`.
std::function<std::string()> edited(std::function<void(WhisperBinFixture &)> edit) {
    // The edit is captured by value because the returned function outlives this call. Each call
    // starts from a new base file, so cases cannot affect each other.
    return [edit] {
        WhisperBinFixture f = base_fixture();
        edit(f);
        return f.bytes();
    };
}

// The base file cut to its first n bytes (negative: that many bytes before the end).
std::function<std::string()> cut(long n) {
    return [n] {
        const std::string b = base_fixture().bytes();
        // cut(20), for example, keeps the 4 magic bytes and 16 of the 44 header bytes, which gives
        // a short read on the hparams.
        return b.substr(0, n >= 0 ? static_cast<size_t>(n) : b.size() - static_cast<size_t>(-n));
    };
}

// The base file followed by raw bytes.
std::function<std::string()> appended(std::string extra) {
    // Records are read until the file ends, so the extra bytes are taken as the start of a fourth
    // record. That is why the truncated-header lines say "after 3 tensors".
    return [extra] { return base_fixture().bytes() + extra; };
}

// A tensor record header: n_dims, name_len, ttype, then the dims.
std::string record(int32_t n_dims, int32_t name_len, int32_t ttype, const std::vector<int32_t> &ne) {
    // Nothing checks the arguments against each other, so a record can contradict itself: n_dims 2
    // with one entry in `ne` gives cut dimensions. Name and payload are left out; a case that
    // needs name bytes adds them itself, as "name_cut" does with two of four.
    std::string r = le_i32(n_dims) + le_i32(name_len) + le_i32(ttype);
    for (int32_t d : ne)
        r += le_i32(d);
    return r;
}

// The arguments are turned into text as they are spelled, so pass plain literals: a constant's
// name would land in the expected line. The message shows four of the checked values. A case that
// breaks another one, such as the head count or ftype, therefore expects the base values 1, 1, 80,
// 51864.
#define GEOMETRY(al, tl, mels, vocab)                                                                                  \
    "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=" #al " n_text_layer=" #tl              \
    " n_mels=" #mels " n_vocab=" #vocab ") — refusing to load as Whisper"

// E4 stands for a file that is cut short or malformed, E5 for a header that reads in full but
// describes no known Whisper geometry.
const velora_status E4 = VELORA_ERR_GGUF_LOAD;
const velora_status E5 = VELORA_ERR_UNSUPPORTED_ARCH;
// Magic 4, hparams 44, two filter dimensions 8 and 80 x 201 floats of 4 bytes: 64376. The cuts
// below build on it: 4 bytes of count, then 5 and 9 bytes for tokens 0 and 1 (a 4-byte length plus
// 1 and 5 characters), which leads to the length of token 2. It holds only for 80 mel rows and
// must follow any change to the fixture's first tokens.
constexpr long k_vocab_at = 4 + 44 + 8 + 80 * 201 * 4; // offset of the vocabulary count

// Faults from the magic to the last token, roughly in file order. The magic is read as a
// little-endian number, so the bytes "GGUF" (47 47 55 46) are reported as 0x46554747. The token
// count may exceed n_vocab by up to 64: 51864 + 65 = 51929 is refused as a count, while 51928 gets
// past that check.
INSTANTIATE_TEST_SUITE_P(
    Header, WhisperBinRefusal,
    ::testing::Values(
        BinCase{"short_magic", [] { return std::string("lm"); }, E4, "whisper-bin: short read on magic"},
        BinCase{"gguf_magic", [] { return std::string("GGUF") + std::string(60, '\0'); }, E4,
                "whisper-bin: bad magic 0x46554747 (expected 0x67676d6c for legacy whisper.cpp .bin)"},
        BinCase{"short_hparams", cut(20), E4, "whisper-bin: short read on hparams"},
        BinCase{"vocab_51867", edited([](WhisperBinFixture &f) { f.n_vocab = 51867; }), E5, GEOMETRY(1, 1, 80, 51867)},
        BinCase{"audio_layers_0", edited([](WhisperBinFixture &f) { f.n_audio_layer = 0; }), E5,
                GEOMETRY(0, 1, 80, 51864)},
        BinCase{"text_layers_65", edited([](WhisperBinFixture &f) { f.n_text_layer = 65; }), E5,
                GEOMETRY(1, 65, 80, 51864)},
        BinCase{"mels_81", edited([](WhisperBinFixture &f) { f.n_mels = 81; }), E5, GEOMETRY(1, 1, 81, 51864)},
        BinCase{"state_not_multiple_of_heads", edited([](WhisperBinFixture &f) { f.n_audio_state = 9; }), E5,
                GEOMETRY(1, 1, 80, 51864)},
        BinCase{"audio_heads_0", edited([](WhisperBinFixture &f) { f.n_audio_head = 0; }), E5,
                GEOMETRY(1, 1, 80, 51864)},
        BinCase{"text_state_0", edited([](WhisperBinFixture &f) { f.n_text_state = 0; }), E5,
                GEOMETRY(1, 1, 80, 51864)},
        BinCase{"text_heads_negative", edited([](WhisperBinFixture &f) { f.n_text_head = -2; }), E5,
                GEOMETRY(1, 1, 80, 51864)},
        BinCase{"audio_ctx_4097", edited([](WhisperBinFixture &f) { f.n_audio_ctx = 4097; }), E5,
                GEOMETRY(1, 1, 80, 51864)},
        BinCase{"text_ctx_0", edited([](WhisperBinFixture &f) { f.n_text_ctx = 0; }), E5, GEOMETRY(1, 1, 80, 51864)},
        BinCase{"ftype_31", edited([](WhisperBinFixture &f) { f.ftype = 31; }), E5, GEOMETRY(1, 1, 80, 51864)},
        BinCase{"ftype_negative", edited([](WhisperBinFixture &f) { f.ftype = -1; }), E5, GEOMETRY(1, 1, 80, 51864)},
        BinCase{"short_filter_dims", cut(52), E4, "whisper-bin: short read on mel filter dims"},
        BinCase{"filter_rows_disagree", edited([](WhisperBinFixture &f) {
                    // Both are set because the filter rows would otherwise follow n_mels and agree
                    // with it.
                    f.n_mels = 128;
                    f.filter_n_mel = 80;
                }),
                E4, "whisper-bin: mel filter n_mel=80 disagrees with hparams n_mels=128"},
        BinCase{"filter_fft_0", edited([](WhisperBinFixture &f) { f.filter_n_fft = 0; }), E4,
                "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
        BinCase{"filter_fft_200", edited([](WhisperBinFixture &f) { f.filter_n_fft = 200; }), E4,
                "whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing "
                "to load"},
        BinCase{"short_filterbank", cut(1000), E4, "whisper-bin: short read on mel filterbank (16080 floats)"},
        BinCase{"short_vocab_count", cut(k_vocab_at + 2), E4, "whisper-bin: short read on vocab count"},
        BinCase{"vocab_count_0", edited([](WhisperBinFixture &f) { f.vocab_count = 0; }), E4,
                "whisper-bin: implausible vocab count 0 (hparams n_vocab=51864)"},
        BinCase{"vocab_count_above_limit", edited([](WhisperBinFixture &f) { f.vocab_count = 51864 + 65; }), E4,
                "whisper-bin: implausible vocab count 51929 (hparams n_vocab=51864)"},
        BinCase{"vocab_count_at_limit_reads_tokens", edited([](WhisperBinFixture &f) {
                    // 51928 is the highest accepted count, so parsing goes on to the tokens. With
                    // the tensors removed the file ends after its three tokens, and reading the
                    // length of token 3 falls short instead of taking tensor bytes for a length.
                    f.vocab_count = 51864 + 64;
                    f.tensors.clear();
                }),
                E4, "whisper-bin: short read on vocab token 3 length"},
        BinCase{"token_too_long", edited([](WhisperBinFixture &f) { f.vocab[1] = std::string(1025, 'x'); }), E4,
                "whisper-bin: vocab token 1 claims absurd length 1025"},
        BinCase{"short_token_length", cut(k_vocab_at + 4 + 5 + 9 + 2), E4,
                "whisper-bin: short read on vocab token 2 length"},
        BinCase{"short_token_body", cut(k_vocab_at + 4 + 5 + 9 + 4 + 3), E4,
                "whisper-bin: short read on vocab token 2 body"}),
    [](const ::testing::TestParamInfo<BinCase> &info) { return std::string(info.param.label); });

// Faults in the tensor records. The appended ones follow three good records and mostly break a
// single field, so the expected line names that field. Those without name bytes must be refused
// before the name is read, or they would report a truncated name instead.
INSTANTIATE_TEST_SUITE_P(
    Tensors, WhisperBinRefusal,
    ::testing::Values(
        BinCase{"no_tensors", edited([](WhisperBinFixture &f) { f.tensors.clear(); }), E4,
                "whisper-bin: file declares no tensors"},
        BinCase{"header_cut_in_n_dims", appended("\x02\x00"), E4,
                "whisper-bin: truncated tensor header (after 3 tensors)"},
        BinCase{"header_cut_in_ttype", appended(le_i32(1) + le_i32(1) + "\x01"), E4,
                "whisper-bin: truncated tensor header (after 3 tensors)"},
        BinCase{"n_dims_0", appended(record(0, 1, 0, {})), E4, "whisper-bin: tensor n_dims=0 out of range"},
        BinCase{"n_dims_5", appended(record(5, 1, 0, {1, 1, 1, 1, 1})), E4,
                "whisper-bin: tensor n_dims=5 out of range"},
        BinCase{"name_len_0", appended(record(1, 0, 0, {4})), E4, "whisper-bin: tensor name_len=0 out of range"},
        BinCase{"name_len_257", appended(record(1, 257, 0, {4})), E4, "whisper-bin: tensor name_len=257 out of range"},
        BinCase{"ttype_4", appended(record(1, 1, 4, {4})), E4, "whisper-bin: unknown ttype 4"},
        BinCase{"ttype_negative", appended(record(1, 1, -1, {4})), E4, "whisper-bin: unknown ttype -1"},
        BinCase{"dims_cut", appended(record(2, 1, 0, {4})), E4, "whisper-bin: truncated tensor dims"},
        BinCase{"dim_zero", appended(record(2, 1, 0, {4, 0})), E4, "whisper-bin: tensor dim ne[1]=0 non-positive"},
        BinCase{"name_cut", appended(record(1, 4, 0, {4}) + "ab"), E4, "whisper-bin: truncated tensor name"},
        BinCase{"q4_0_first_dim_not_whole_blocks", edited([](WhisperBinFixture &f) {
                    // 16 x 4 = 64 elements would fill two blocks, and the 36 payload bytes match
                    // that. Only a check per row refuses it, since a row of 16 is half a block.
                    f.add_raw_tensor("bad", GGML_TYPE_Q4_0, {16, 4}, std::string(36, '\0'));
                }),
                E4, "whisper-bin: tensor \"bad\" has 0 nbytes (type=q4_0, ne=[16,4,1,1] not a multiple of block size)"},
        BinCase{
            "q8_0_elements_not_whole_blocks",
            edited([](WhisperBinFixture &f) { f.add_raw_tensor("odd", GGML_TYPE_Q8_0, {48}, std::string(51, '\0')); }),
            E4, "whisper-bin: tensor \"odd\" has 0 nbytes (type=q8_0, ne=[48,1,1,1] not a multiple of block size)"}),
    [](const ::testing::TestParamInfo<BinCase> &info) { return std::string(info.param.label); });

// The boundary case: "q" is the last record, so dropping one byte leaves 35 of its 36. The parse
// itself must fail, before any payload is copied. The expected offset comes from the full size,
// because the cut does not move the payload's start.
TEST(WhisperBin, PayloadOneBytePastTheEnd) {
    LogCapture capture;
    const std::string bytes = base_fixture().bytes();
    const size_t q_payload = 36;
    WhisperBinModel m;
    EXPECT_EQ(parse_bytes(bytes.substr(0, bytes.size() - 1), m), VELORA_ERR_GGUF_LOAD);
    const std::string line =
        "whisper-bin: tensor \"q\" payload runs past end of file (offset=" + std::to_string(bytes.size() - q_payload) +
        " nbytes=36) — file is truncated";
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, line));
}

TEST(WhisperBin, SizeThatWrapsIn64BitsIsRefused) {
    // 1048576 x 213005 x 1429 x 14449 floats are 2^64 + 4 MiB bytes: a 64-bit product wraps to
    // 4 MiB, which this file holds, so only an overflow-checked size refuses it.
    LogCapture capture;
    WhisperBinFixture f = base_fixture();
    f.add_raw_tensor("huge", GGML_TYPE_F32, {1048576, 213005, 1429, 14449}, std::string(size_t(4) << 20, '\0'));
    const std::string bytes = f.bytes();
    WhisperBinModel m;
    EXPECT_EQ(parse_bytes(bytes, m), VELORA_ERR_GGUF_LOAD);
    // The size printed is the largest 64-bit value, which tensor_nbytes returns on overflow. The
    // end-of-file check must not add it to the offset: that sum wraps to offset - 1 and would look
    // as if it fitted.
    const std::string line = "whisper-bin: tensor \"huge\" payload runs past end of file (offset=" +
                             std::to_string(bytes.size() - (size_t(4) << 20)) +
                             " nbytes=18446744073709551615) — file is truncated";
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, line));
}

// Two results are special: 0 means that a row is not a whole number of blocks, and the largest
// 64-bit value means that the size overflows. Otherwise it is bytes per row times rows: Q4_0 [64,
// 3] has 2 blocks of 18 bytes per row and 3 rows, 108 in all.
TEST(WhisperBin, TensorBytesFollowRowsOfWholeBlocks) {
    const struct {
        ggml_type type;
        int64_t ne[4];
        uint64_t nbytes;
    } cases[] = {
        {GGML_TYPE_F32, {3, 5, 1, 1}, 60},
        {GGML_TYPE_F16, {7, 1, 1, 2}, 28},
        {GGML_TYPE_Q4_0, {64, 3, 1, 1}, 2 * 18 * 3},
        {GGML_TYPE_Q4_0, {16, 4, 1, 1}, 0}, // 64 elements, but rows of half a block
        {GGML_TYPE_Q6_K, {256, 2, 1, 1}, 2 * 210},
        {GGML_TYPE_Q6_K, {128, 2, 1, 1}, 0},
        {GGML_TYPE_F32, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, std::numeric_limits<uint64_t>::max()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(velora::bin_loader::tensor_nbytes(c.type, c.ne), c.nbytes)
            << ggml_type_name(c.type) << " " << c.ne[0];
}

// Payload copy into tensors allocated on the CPU backend.
class BinStream : public ::testing::Test {
  protected:
    void SetUp() override {
        fixture_ = base_fixture();
        path_ = dir_.file("model.bin");
        ASSERT_TRUE(fixture_.write(path_));
        ASSERT_EQ(velora::bin_loader::parse_whisper_bin(path_.c_str(), parsed_), VELORA_OK);
        // The last field turns off data allocation, so the context holds tensor descriptions only.
        // It has room for 8 of them; a larger base fixture needs a larger number.
        ggml_init_params ip = {8 * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(ip);
        for (const velora::bin_loader::BinTensorEntry &e : parsed_.tensors) {
            // Type and shape come from the parsed entry, so ggml works out the byte size on its
            // own and the copy can compare it with the size from the file.
            ggml_tensor *t = ggml_new_tensor(ctx_, static_cast<ggml_type>(e.type), e.n_dims, e.ne);
            ggml_set_name(t, e.name.c_str());
            slots_.push_back({t, e.offset, e.nbytes});
        }
        backend_ = ggml_backend_cpu_init();
        // Gives memory to the tensors that are in the context at this point, so it must come after
        // the loop. The pointers already in slots_ stay valid, because the same tensor objects
        // receive their data address here.
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    }
    void TearDown() override {
        // Reverse order of creation: the buffer goes before the backend it came from, and the
        // context with the tensor objects goes last.
        ggml_backend_buffer_free(buffer_);
        ggml_backend_free(backend_);
        ggml_free(ctx_);
    }

    // Reads a tensor back through the backend, with the length ggml computes and not the one from
    // the file.
    std::string contents(ggml_tensor *t) const {
        std::string out(ggml_nbytes(t), '\0');
        ggml_backend_tensor_get(t, &out[0], 0, out.size());
        return out;
    }

    TempDir dir_;
    WhisperBinFixture fixture_;
    std::string path_;
    WhisperBinModel parsed_;
    // These start as null because gtest runs TearDown even when an ASSERT ends SetUp early.
    ggml_context *ctx_ = nullptr;
    ggml_backend_t backend_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    // One slot per parsed tensor in file order, so slots_[i] belongs to fixture_.tensors[i].
    std::vector<velora::bin_loader::BinStreamSlot> slots_;
};

TEST_F(BinStream, CopiesEveryPayload) {
    ASSERT_EQ(velora::bin_loader::stream_tensor_data_from_bin(path_, slots_, "whisper"), VELORA_OK);
    for (size_t i = 0; i < slots_.size(); ++i)
        EXPECT_EQ(contents(slots_[i].dst), fixture_.tensors[i].payload) << i;
    // An empty slot list is no error: there is nothing to copy and the call succeeds.
    EXPECT_EQ(velora::bin_loader::stream_tensor_data_from_bin(path_, {}, "whisper"), VELORA_OK);
}

// Each refusal changes one thing and leaves the rest valid, so the log line can only come from
// that change. The last argument of the call is the prefix of these lines.
TEST_F(BinStream, Refusals) {
    LogCapture capture;
    EXPECT_EQ(velora::bin_loader::stream_tensor_data_from_bin(dir_.file("gone.bin"), slots_, "whisper"),
              VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(
        capture.has(VELORA_LOG_ERROR, "whisper: failed to reopen " + dir_.file("gone.bin") + " for tensor data"));

    // Copies the slot list but not the tensors: the dst pointers are shared with slots_, so what
    // these calls write can be read through slots_.
    auto bad = slots_;
    bad[1].nbytes = 10;
    EXPECT_EQ(velora::bin_loader::stream_tensor_data_from_bin(path_, bad, "whisper"), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(
        capture.has(VELORA_LOG_ERROR, "whisper: tensor \"b\" byte-size mismatch (.bin says 10, ggml expects 16)"));
    EXPECT_EQ(contents(slots_[0].dst), fixture_.tensors[0].payload); // slots before the failure stay written

    bad = slots_;
    bad[0].dst = nullptr;
    EXPECT_EQ(velora::bin_loader::stream_tensor_data_from_bin(path_, bad, "whisper"), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "whisper: stream slot has null dst tensor"));

    bad = slots_;
    // Leaves 4 bytes before the end of the file where "q" needs 36. The size still matches the
    // tensor, so the failure comes from the read and not from the size check.
    bad[2].offset = static_cast<uint64_t>(fixture_.bytes().size()) - 4;
    EXPECT_EQ(velora::bin_loader::stream_tensor_data_from_bin(path_, bad, "whisper"), VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "whisper: short read for tensor \"q\""));
}

TEST(WhisperBinLoad, SoundFileWithoutWhisperTensorsIsRefusedByTheFamily) {
    LogCapture capture;
    TempDir dir;
    const std::string path = dir.file("ggml-tiny.bin");
    WhisperBinFixture f = base_fixture();
    f.n_audio_ctx = 1500; // the positions of a 30 s window, so the geometry passes
    ASSERT_TRUE(f.write(path));
    // Starts as null, so the check after the call shows that a failed load hands out no model.
    velora_model *model = nullptr;
    EXPECT_EQ(velora_model_load_file(path.c_str(), nullptr, &model), VELORA_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    // The parser accepts the file; the whisper loader finds none of its tensors.
    EXPECT_EQ(capture.count_at(VELORA_LOG_ERROR), 1u);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "whisper-bin: missing tensor \"encoder.positional_embedding\" "
                                              "(canonical \"enc.pos_emb.weight\") — .bin is incomplete or not a "
                                              "whisper model"));
}

} // namespace

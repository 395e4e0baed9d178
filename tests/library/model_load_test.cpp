// Model file opening: every refusal with its status and log line, and loads through a mock family.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "backend_filter.h"
#include "fixtures/gguf_fixture.h"
#include "support/log_capture.h"
#include "support/mock_family.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// A family whose row is pending: its name is registered, its models are refused as unsupported
// ("nonexistent" once every row is built).
const char *pending_family() {
    // The table is built by including the family list with the plain row macro expanding to
    // nothing and the pending one to a name and a comma. The closing "nonexistent" keeps the array
    // from being empty, so names[0] is valid even with no pending row.
    static const char *const names[] = {
#define VELORA_FAMILY(gguf_name, ns)
#define VELORA_FAMILY_PENDING(gguf_name, ns) gguf_name,
#include "arch/families.def"
#undef VELORA_FAMILY
#undef VELORA_FAMILY_PENDING
        "nonexistent"};
    return names[0];
}

using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::MockFamily;
using velora_test::MockModel;
using velora_test::ScopedEnv;
using velora_test::TempDir;

// Copies the four bytes as they lie in memory, so the result is little-endian on a little-endian
// host. The explicit length 4 matters: le32(10) holds zero bytes, and a string built without a
// length would stop at the first one.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// On a little-endian host these bytes spell "lmgg" in the file: 6c 6d 67 67. A file starting with
// them is read as a legacy binary instead of GGUF, which is why the cases below expect
// "whisper-bin" or "silero_vad" lines.
const std::string k_magic = le32(0x67676d6c);

// Frees through the public function, so each test that holds a model also exercises
// velora_model_free. unique_ptr does not call the deleter for a null pointer.
struct ModelDeleter {
    void operator()(velora_model *m) const { velora_model_free(m); }
};
using ModelPtr = std::unique_ptr<velora_model, ModelDeleter>;

// --- refusals before any family is involved ---------------------------------------------------

struct Refusal {
    // Used as the test name suffix, so it must be unique in the suite and hold just letters,
    // digits and underscores.
    const char *label;
    // Writes the file (or not) into the directory and returns the path to load.
    std::function<std::string(const TempDir &)> make;
    // A plain integer, so that requests outside the enum, such as 7 and -1, can be written in the
    // table.
    int32_t backend;
    velora_status status;
    const char *line; // exact error line expected, or NULL for none of ours
};

// Adds nothing to the gtest base: the files live in a TempDir local to the test body, so each case
// starts from its own directory.
class LoadRefusal : public ::testing::TestWithParam<Refusal> {};

// One body serves the whole table. The row makes its file, the load runs with default parameters
// apart from the backend, and then status, out pointer and log are checked in that order.
TEST_P(LoadRefusal, StatusLineAndNullModel) {
    const Refusal &c = GetParam();
    LogCapture capture;
    TempDir dir;
    const std::string path = c.make(dir);
    velora_model_load_params p;
    velora_model_load_params_init(&p);
    p.backend = c.backend;
    // The address is just a convenient non-null value that is not dereferenced. Starting from NULL
    // would hide a loader that returns an error without clearing the caller's pointer.
    velora_model *model = reinterpret_cast<velora_model *>(&p);
    EXPECT_EQ(velora_model_load_file(path.c_str(), &p, &model), c.status);
    EXPECT_EQ(model, nullptr);
    // A null line is an assertion too: it demands that no captured line carries the library's own
    // prefix. Lines with another prefix are let through.
    if (c.line != nullptr) {
        EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, c.line)) << path;
    } else {
        // rfind with position 0 can match nowhere but at the start. "velora_model_load_file: x"
        // gives 0 and fails the check, while a line that has "velora" further along gives npos and
        // passes.
        for (const velora_test::LogLine &l : capture.lines())
            EXPECT_EQ(l.text.rfind("velora", 0), std::string::npos) << l.text;
    }
}

// The path is never created. With backend 7 or -1 the expected status is
// VELORA_ERR_INVALID_ARGUMENT, which shows that the request is checked before the file: the other
// order would give VELORA_ERR_FILE_NOT_FOUND.
std::string absent(const TempDir &d) { return d.file("absent.gguf"); }

// Lets a case state just the keys it cares about. A failed write is recorded with EXPECT because
// ASSERT cannot be used in a function that returns a value; the path is returned either way.
std::string gguf_with(const TempDir &d, const std::function<void(GgufFixture &)> &fill) {
    GgufFixture fx;
    fill(fx);
    const std::string path = d.file("m.gguf");
    EXPECT_TRUE(fx.write(path));
    return path;
}

// The eleven header words of a legacy whisper file: a tiny but known geometry unless changed.
std::string whisper_hparams(int32_t n_vocab) {
    // Position 0 is the vocabulary size and position 9 the mel count, as the refusal line for 1000
    // shows with n_vocab=1000 and n_mels=80. The order is the file's order, so words must not be
    // moved.
    const int32_t h[] = {n_vocab, 4, 8, 2, 1, 4, 8, 2, 1, 80, 1};
    std::string out;
    for (int32_t v : h)
        out += le32(static_cast<uint32_t>(v));
    // Eleven words of four bytes make 44. The short-header case keeps 40 of them, so exactly the
    // last word is absent.
    return out;
}

// The malformed files give VELORA_ERR_GGUF_LOAD, while a readable header that matches no usable
// model gives VELORA_ERR_UNSUPPORTED_ARCH. In the two format-10 rows the tag is not exactly
// "silero-16k", so the file is treated as Whisper. After the magic, "silero-16x" leaves 4 + 10 =
// 14 bytes, fewer than the 44 of a full header, hence the short read on hparams.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadRefusal,
    ::testing::Values(
        Refusal{"backend_7_before_file_check", absent, 7, VELORA_ERR_INVALID_ARGUMENT,
                "velora_model_load_file: invalid backend request 7"},
        Refusal{"backend_negative", absent, -1, VELORA_ERR_INVALID_ARGUMENT,
                "velora_model_load_file: invalid backend request -1"},
        Refusal{"missing_file", absent, 0, VELORA_ERR_FILE_NOT_FOUND, nullptr},
        Refusal{"missing_directory", [](const TempDir &d) { return d.file("no/such/model.gguf"); }, 0,
                VELORA_ERR_FILE_NOT_FOUND, nullptr},
        Refusal{"empty_file", [](const TempDir &d) { return d.write("e.gguf", ""); }, 0, VELORA_ERR_GGUF_LOAD, nullptr},
        Refusal{"three_bytes", [](const TempDir &d) { return d.write("t.gguf", "GGU"); }, 0, VELORA_ERR_GGUF_LOAD,
                nullptr},
        Refusal{"junk", [](const TempDir &d) { return d.write("j.gguf", std::string(300, 'x')); }, 0,
                VELORA_ERR_GGUF_LOAD, nullptr},
        Refusal{"directory", [](const TempDir &d) { return d.path(); }, 0, VELORA_ERR_GGUF_LOAD, nullptr},
        Refusal{"legacy_magic_only", [](const TempDir &d) { return d.write("w.bin", k_magic); }, 0,
                VELORA_ERR_GGUF_LOAD, "whisper-bin: short read on hparams"},
        Refusal{"legacy_short_header",
                [](const TempDir &d) { return d.write("w.bin", k_magic + whisper_hparams(51864).substr(0, 40)); }, 0,
                VELORA_ERR_GGUF_LOAD, "whisper-bin: short read on hparams"},
        Refusal{"legacy_impossible_geometry",
                [](const TempDir &d) { return d.write("w.bin", k_magic + whisper_hparams(1000)); }, 0,
                VELORA_ERR_UNSUPPORTED_ARCH,
                "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=1 n_text_layer=1 n_mels=80 "
                "n_vocab=1000) — refusing to load as Whisper"},
        Refusal{"legacy_format_10_other_tag",
                [](const TempDir &d) { return d.write("w.bin", k_magic + le32(10) + "silero-16x"); }, 0,
                VELORA_ERR_GGUF_LOAD, "whisper-bin: short read on hparams"},
        Refusal{"legacy_format_10_cut_tag",
                [](const TempDir &d) { return d.write("w.bin", k_magic + le32(10) + "silero"); }, 0,
                VELORA_ERR_GGUF_LOAD, "whisper-bin: short read on hparams"},
        Refusal{"legacy_silero_unknown_version",
                [](const TempDir &d) {
                    // With the full tag "silero-16k" the file goes to the Silero reader, so the
                    // refusal carries that reader's line instead of the Whisper one. The 64 zero
                    // bytes give it something to read past the tag.
                    return d.write("s.bin", k_magic + le32(10) + "silero-16k" + std::string(64, '\0'));
                },
                0, VELORA_ERR_GGUF_LOAD, "silero_vad: invalid or unsupported Silero .bin"},
        Refusal{"unknown_architecture",
                [](const TempDir &d) {
                    // The file itself is well formed, so the status comes from looking up the name
                    // and not from parsing.
                    return gguf_with(d, [](GgufFixture &f) { f.set_str("general.architecture", "nonexistent"); });
                },
                0, VELORA_ERR_UNSUPPORTED_ARCH, nullptr},
        Refusal{"registered_family_not_built",
                [](const TempDir &d) {
                    // When no row is pending the helper returns "nonexistent", and this case then
                    // repeats the one before it instead of breaking.
                    return gguf_with(d, [](GgufFixture &f) { f.set_str("general.architecture", pending_family()); });
                },
                0, VELORA_ERR_UNSUPPORTED_ARCH, nullptr},
        Refusal{
            "architecture_integer",
            [](const TempDir &d) { return gguf_with(d, [](GgufFixture &f) { f.set_i32("general.architecture", 8); }); },
            0, VELORA_ERR_GGUF_LOAD, nullptr},
        Refusal{"architecture_missing",
                [](const TempDir &d) { return gguf_with(d, [](GgufFixture &f) { f.set_str("general.name", "x"); }); },
                0, VELORA_ERR_GGUF_LOAD, nullptr},
        Refusal{"variant_not_string",
                [](const TempDir &d) {
                    // The architecture is a proper string here, which leaves the type of the
                    // variant key as the thing under test. A bool in its place counts as a
                    // malformed file, not as an unsupported variant.
                    return gguf_with(d, [](GgufFixture &f) {
                        f.set_str("general.architecture", "parakeet").set_bool("stt.variant", true);
                    });
                },
                0, VELORA_ERR_GGUF_LOAD, nullptr}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.label); });

// Null params are not what is refused here, since the mock loads below succeed with them. The
// first call has no place to store a model, the second has no path.
TEST(LoadFile, NullArgumentsAndShortParams) {
    TempDir dir;
    // Any non-null address will do. It lets the test see that the refusal writes NULL.
    velora_model *model = reinterpret_cast<velora_model *>(&dir);
    EXPECT_EQ(velora_model_load_file(dir.file("a").c_str(), nullptr, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_model_load_file(nullptr, nullptr, &model), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(model, nullptr);
    velora_model_load_params p;
    velora_model_load_params_init(&p);
    // One byte below the 24 that the old caller record further down is accepted with.
    p.struct_size = 23;
    // Set again because the previous call has cleared it.
    model = reinterpret_cast<velora_model *>(&dir);
    // VELORA_ERR_STRUCT_SIZE comes before the file is looked at (a missing file would give
    // VELORA_ERR_FILE_NOT_FOUND).
    EXPECT_EQ(velora_model_load_file(dir.file("absent").c_str(), &p, &model), VELORA_ERR_STRUCT_SIZE);
    EXPECT_EQ(model, nullptr);
}

// Three stages of absence: no model, a model without a family, and a family without a name. In
// each one the string accessors give "" instead of NULL, so callers can print the result without a
// test.
TEST(ModelAccessors, NullAndEmpty) {
    velora_model_free(nullptr);
    EXPECT_STREQ(velora_model_arch_string(nullptr), "");
    EXPECT_STREQ(velora_model_backend(nullptr), "");
    EXPECT_FALSE(velora_model_accepts_ext_kind(nullptr, VELORA_EXT_SLOT_RUN, 0));
    EXPECT_FALSE(velora_model_supports(nullptr, VELORA_FEATURE_PNC));
    velora_model bare;
    EXPECT_STREQ(velora_model_arch_string(&bare), "");
    EXPECT_FALSE(velora_model_accepts_ext_kind(&bare, VELORA_EXT_SLOT_RUN, 0));
    // The record exists but no name was put in it, so the accessor has to look at the name as well
    // as at the arch pointer.
    velora::Arch nameless{};
    bare.arch = &nameless;
    EXPECT_STREQ(velora_model_arch_string(&bare), "");
}

// The model is put together by hand, without a load, so the answers depend on the mask and the
// hook set here and on nothing read from a file.
TEST(ModelAccessors, FeaturesAndExtensionKinds) {
    MockFamily fam;
    MockModel m;
    m.arch = &fam.arch;
    m.features = VELORA_FEATURE_PNC | VELORA_FEATURE_VOCABULARY | 1u;
    EXPECT_TRUE(velora_model_supports(&m, VELORA_FEATURE_PNC));
    EXPECT_TRUE(velora_model_supports(&m, VELORA_FEATURE_VOCABULARY));
    EXPECT_FALSE(velora_model_supports(&m, VELORA_FEATURE_ITN));
    // Zero selects no bit. A test of the form (features & f) == f would answer true for it, so
    // this line pins the opposite answer.
    EXPECT_FALSE(velora_model_supports(&m, 0));

    const uint32_t pkst = VELORA_EXT_KIND('P', 'K', 'S', 'T');
    // Acceptance is recorded for a pair of slot and kind. The same kind is therefore refused in
    // the run slot just below.
    fam.accepted_ext.insert({VELORA_EXT_SLOT_STREAM, pkst});
    EXPECT_TRUE(velora_model_accepts_ext_kind(&m, VELORA_EXT_SLOT_STREAM, pkst));
    EXPECT_FALSE(velora_model_accepts_ext_kind(&m, VELORA_EXT_SLOT_RUN, pkst));
    // The pair is still in the mock's set, but without the hook nothing consults it and the answer
    // is no.
    fam.arch.accepts_ext_kind = nullptr;
    EXPECT_FALSE(velora_model_accepts_ext_kind(&m, VELORA_EXT_SLOT_STREAM, pkst));
}

// --- loads through the mock family ------------------------------------------------------------

class MockLoad : public ::testing::Test {
  protected:
    // One tensor of each type that read_back handles. Together they take 8 * 4 * 4 + 16 * 2 = 160
    // bytes, which is why the summary lines below say 0.0 MiB.
    void SetUp() override { fam_.spec.tensors = {{"enc.w", GGML_TYPE_F32, {8, 4}}, {"enc.b", GGML_TYPE_F16, {16}}}; }

    // Writes the model file (spec tensors with random values, plus `extra`) and loads it.
    velora_status load(const velora_model_load_params *p, ModelPtr &out,
                       const std::function<void(GgufFixture &)> &extra = {}) {
        // A new fixture for each load, kept as a member so that expect_file_values can compare
        // with the values just written. Keys from an earlier load do not carry over.
        fixture_ = std::make_unique<GgufFixture>();
        // An empty std::function tests false; calling it would throw std::bad_function_call.
        if (extra) extra(*fixture_);
        fam_.add_to(*fixture_);
        path_ = dir_.file("mock.gguf");
        EXPECT_TRUE(fixture_->write(path_));
        // Starts as NULL, so a load that fails without storing a model leaves nothing to free.
        velora_model *raw = nullptr;
        const velora_status st = velora_model_load_file(path_.c_str(), p, &raw);
        // Takes ownership before the status is looked at and frees whatever the caller's pointer
        // held before. After a refused second load the earlier model is gone and the pointer is
        // null.
        out.reset(raw);
        return st;
    }

    // Gives null if the loaded object is not the mock's type. The pointer is borrowed: the
    // ModelPtr still owns the model.
    MockModel *mock(const ModelPtr &m) const { return dynamic_cast<MockModel *>(m.get()); }

    // The tensor's values as floats read back from its backend buffer.
    static std::vector<float> read_back(ggml_tensor *t) {
        // Sized in elements, not bytes, since the result holds floats whatever the tensor's type.
        std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
        if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
        } else {
            // Anything that is not F32 is read as half floats. For 16 elements ggml_nbytes gives
            // 32, which is exactly the size of this buffer; a tensor of a third type in SetUp
            // would need its own branch.
            std::vector<ggml_fp16_t> half(out.size());
            ggml_backend_tensor_get(t, half.data(), 0, ggml_nbytes(t));
            ggml_fp16_to_fp32_row(half.data(), out.data(), static_cast<int64_t>(out.size()));
        }
        return out;
    }

    // Compares what the model holds with what the fixture wrote, so it works the same for mapped
    // and copied weights. A failed ASSERT leaves this helper but not the calling test.
    void expect_file_values(MockModel *m) const {
        for (const velora_test::MockTensor &spec : fam_.spec.tensors) {
            ggml_tensor *t = m->tensors.at(spec.name);
            ASSERT_NE(t, nullptr);
            const std::vector<float> &want = fixture_->values(spec.name);
            const std::vector<float> got = read_back(t);
            ASSERT_EQ(got.size(), want.size());
            // The tolerance is there for the F16 tensor. Between 1 and 2 half floats are 1/1024
            // apart, so rounding can move a value by up to 1/2048, about 0.0005, which stays below
            // 0.001.
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_NEAR(got[i], want[i], 1e-3f) << spec.name << "[" << i << "]";
        }
    }

    // Models are locals of the test bodies, so they are freed before these members are destroyed.
    // The directory is declared first and is therefore the last to go.
    TempDir dir_;
    MockFamily fam_;
    std::unique_ptr<GgufFixture> fixture_;
    std::string path_;
};

// The default path: with no parameters and no environment setting the weights stay in the mapped
// file.
TEST_F(MockLoad, MemoryMappedWithSummaryLine) {
    LogCapture capture;
    ModelPtr model;
    ASSERT_EQ(
        load(nullptr, model, [](GgufFixture &f) { f.set_str("stt.variant", "tiny").set_str("general.name", "n"); }),
        VELORA_OK);
    MockModel *m = mock(model);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(velora_model_arch_string(model.get()), "mock_asr");
    EXPECT_STREQ(velora_model_backend(model.get()), "CPU");
    EXPECT_EQ(m->primary_backend, m->plan.primary);
    EXPECT_EQ(m->roles, static_cast<uint32_t>(VELORA_ROLE_ASR)); // completed by the role check
    EXPECT_EQ(m->variant, "tiny");
    EXPECT_GT(m->load_time_us, 0);
    // The comparison is with the whole map, so an extra string key in the file or a key stored
    // twice under different names would fail it too.
    const std::map<std::string, std::string> strings = {
        {"general.architecture", "mock_asr"}, {"stt.variant", "tiny"}, {"general.name", "n"}};
    EXPECT_EQ(m->string_metadata, strings);

    // Exactly one of the two buffers is set: mapped here, copied in the next test.
    ASSERT_NE(m->storage.mapped, nullptr);
    EXPECT_EQ(m->storage.copied, nullptr);
    for (const auto &kv : m->tensors)
        EXPECT_TRUE(m->storage.is_mapped(kv.second)) << kv.first;
    const std::string line =
        std::string("mock_asr: weights memory-mapped: 0.0 MiB in ") + ggml_backend_buffer_name(m->storage.mapped);
    EXPECT_TRUE(capture.has(VELORA_LOG_INFO, line));
    expect_file_values(m);
}

// Three ways to the same result: the parameter, the environment variable, and a parameter byte
// that is neither 0 nor 1.
TEST_F(MockLoad, CopiedWhenMappingIsTurnedOff) {
    for (int way = 0; way < 3; ++way) {
        LogCapture capture;
        velora_model_load_params p;
        velora_model_load_params_init(&p);
        // Held by pointer because just one of the three passes needs it. It is destroyed at the
        // end of its pass, so the setting does not reach the next one.
        std::unique_ptr<ScopedEnv> env;
        if (way == 0) p.no_mmap = true;
        if (way == 1) env = std::make_unique<ScopedEnv>("VELORA_NO_MMAP", "1");
        // Assigning 7 to a bool would store 1, so the byte is written directly.
        if (way == 2) std::memset(&p.no_mmap, 7, 1); // any non-zero byte counts as set
        ModelPtr model;
        ASSERT_EQ(load(&p, model), VELORA_OK) << way;
        MockModel *m = mock(model);
        EXPECT_EQ(m->storage.mapped, nullptr);
        ASSERT_NE(m->storage.copied, nullptr);
        EXPECT_EQ(m->storage.file.data, nullptr);
        // The stored parameters show what the caller asked for, not what was done. With the
        // environment variable the field stays false although nothing is mapped.
        EXPECT_EQ(m->load_params.no_mmap, way != 1);
        const std::string line = std::string("mock_asr: weights copied: 0.0 MiB in ") +
                                 ggml_backend_buffer_name(m->storage.copied) + " (memory mapping disabled)";
        EXPECT_TRUE(capture.has(VELORA_LOG_INFO, line)) << way;
        expect_file_values(m);
    }
}

// The value counts, not the mere presence of the variable.
TEST_F(MockLoad, NoMmapSetToZeroStillMaps) {
    ScopedEnv env("VELORA_NO_MMAP", "0");
    ModelPtr model;
    ASSERT_EQ(load(nullptr, model), VELORA_OK);
    EXPECT_NE(mock(model)->storage.mapped, nullptr);
}

// The record ends where no_mmap begins in the current layout. On a 64-bit target the size is 8 + 4
// + 4 of padding + 8 = 24, so the loader must not read the two flags from it.
TEST_F(MockLoad, OldCallerRecordGetsDefaults) {
    struct OldParams {
        size_t struct_size;
        int32_t backend;
        void *device;
    } old = {24, VELORA_BACKEND_CPU, nullptr};
    ModelPtr model;
    ASSERT_EQ(load(reinterpret_cast<const velora_model_load_params *>(&old), model), VELORA_OK);
    MockModel *m = mock(model);
    // The caller's size is kept as given and not raised to the current 32.
    EXPECT_EQ(m->load_params.struct_size, 24u);
    EXPECT_EQ(m->load_params.backend, VELORA_BACKEND_CPU);
    EXPECT_EQ(m->load_params.device, nullptr);
    EXPECT_FALSE(m->load_params.no_mmap);
    EXPECT_FALSE(m->load_params.metadata_only);
}

// The header step runs in full, so names, variant and capabilities are there, while the weights
// step is skipped and no backend is chosen.
TEST_F(MockLoad, MetadataOnlySkipsWeightsAndRefusesSessions) {
    LogCapture capture;
    velora_model_load_params p;
    velora_model_load_params_init(&p);
    p.metadata_only = true;
    ModelPtr model;
    ASSERT_EQ(load(&p, model, [](GgufFixture &f) { f.set_bool("stt.capability.translate", true); }), VELORA_OK);
    MockModel *m = mock(model);
    EXPECT_TRUE(m->metadata_only);
    EXPECT_FALSE(m->weights_loaded);
    EXPECT_EQ(fam_.load_weights_calls, 0);
    EXPECT_STREQ(velora_model_backend(model.get()), "");
    // The file has no stt.variant key this time, so the mock's own default shows.
    EXPECT_EQ(m->variant, "mock-default");
    EXPECT_TRUE(m->caps.translate);
    EXPECT_EQ(m->string_metadata.count("general.architecture"), 1u);
    // Without weights a session could not run, so the refusal comes at creation and leaves the
    // pointer null.
    velora_session *s = nullptr;
    EXPECT_EQ(velora_session_init(model.get(), nullptr, &s), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

TEST_F(MockLoad, SelectedDeviceAndUnavailableBackend) {
    LogCapture capture;
    velora_model_load_params p;
    velora_model_load_params_init(&p);
    // An ASSERT, since asking for device 0 below makes no sense with an empty list.
    ASSERT_GT(velora::devices::count(), 0u);
    p.device = velora::devices::get(0);
    ModelPtr model;
    ASSERT_EQ(load(&p, model), VELORA_OK);
    EXPECT_TRUE(capture.has(VELORA_LOG_INFO, "mock_asr: using selected cpu device: CPU"));

    // Puts the defaults back first, so the device chosen above does not take part in the second
    // request.
    velora_model_load_params_init(&p);
    p.backend = VELORA_BACKEND_METAL;
    EXPECT_EQ(load(&p, model), VELORA_ERR_BACKEND);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "mock_asr: metal backend requested but not available"));
}

// One broken step of the mock family. A null line means that the log is not checked, unlike in
// Refusal, where it forbids lines of the library's own.
struct HookFailure {
    const char *label;
    std::function<void(MockFamily &)> setup;
    velora_status status;
    const char *line;
};

class MockLoadFails : public MockLoad, public ::testing::WithParamInterface<HookFailure> {};

TEST_P(MockLoadFails, ModelDestroyedAndNull) {
    LogCapture capture;
    // The setup changes this test's own family object. gtest builds a new fixture for each case,
    // so one row's broken hook does not reach another.
    GetParam().setup(fam_);
    ModelPtr model;
    EXPECT_EQ(load(nullptr, model), GetParam().status);
    EXPECT_EQ(model, nullptr);
    if (GetParam().line != nullptr) {
        EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, GetParam().line));
    }
}

// load_header that leaves a model behind and fails; the core destroys it (the leak check sees it).
velora_status header_leaves_model(velora::Loader &, const velora_model_load_params *, velora_model **out) {
    *out = new MockModel();
    // The family's own status must reach the caller unchanged.
    return VELORA_ERR_UNSUPPORTED_VARIANT;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MockLoadFails,
    ::testing::Values(
        HookFailure{"no_load_header", [](MockFamily &f) { f.arch.load_header = nullptr; }, VELORA_ERR_NOT_IMPLEMENTED,
                    nullptr},
        HookFailure{"no_load_weights", [](MockFamily &f) { f.arch.load_weights = nullptr; }, VELORA_ERR_NOT_IMPLEMENTED,
                    nullptr},
        HookFailure{"header_fails_leaving_model", [](MockFamily &f) { f.on_load_header = header_leaves_model; },
                    VELORA_ERR_UNSUPPORTED_VARIANT, nullptr},
        HookFailure{"header_succeeds_without_model",
                    [](MockFamily &f) {
                        // Reports success but leaves the out pointer alone. The core has to check
                        // the pointer as well as the status.
                        f.on_load_header = [](velora::Loader &, const velora_model_load_params *, velora_model **) {
                            return VELORA_OK;
                        };
                    },
                    VELORA_ERR_NOT_IMPLEMENTED, nullptr},
        HookFailure{"weights_fail",
                    [](MockFamily &f) {
                        // The header step has already succeeded, so there is a complete model for
                        // the core to destroy.
                        f.on_load_weights = [](velora::Loader &, const velora_model_load_params *, velora_model *) {
                            return VELORA_ERR_OUT_OF_MEMORY;
                        };
                    },
                    VELORA_ERR_OUT_OF_MEMORY, nullptr},
        HookFailure{"weights_out_of_memory",
                    [](MockFamily &f) {
                        // The return type is spelled out because the body just throws; it would
                        // otherwise be deduced as void and not fit the hook.
                        f.on_load_weights = [](velora::Loader &, const velora_model_load_params *,
                                               velora_model *) -> velora_status { throw std::bad_alloc(); };
                    },
                    VELORA_ERR_OUT_OF_MEMORY, "velora_model_load_file: out of memory"},
        HookFailure{"header_throws",
                    [](MockFamily &f) {
                        // The model is stored before the throw, so the exception path has to clean
                        // it up as the error path does.
                        f.on_load_header = [](velora::Loader &, const velora_model_load_params *,
                                              velora_model **out) -> velora_status {
                            *out = new MockModel();
                            throw std::runtime_error("bad header");
                        };
                    },
                    VELORA_ERR_BACKEND, nullptr},
        HookFailure{"role_mismatch", [](MockFamily &f) { f.spec.roles = VELORA_ROLE_DIARIZE; },
                    VELORA_ERR_NOT_IMPLEMENTED,
                    "velora_model_load_file: arch 'mock_asr' sets the DIARIZE role without a diarize ops table (roles "
                    "0x2)"},
        HookFailure{"tensor_not_in_file",
                    [](MockFamily &f) {
                        f.on_load_header = [&f](velora::Loader &l, const velora_model_load_params *p,
                                                velora_model **out) {
                            // Added inside the hook because load() writes the file from the same
                            // spec beforehand. Added in the setup function, dec.w would have been
                            // written too and the load would find it.
                            f.spec.tensors.push_back({"dec.w", GGML_TYPE_F32, {4}}); // declared, never written
                            return f.default_load_header(l, p, out);
                        };
                    },
                    VELORA_ERR_GGUF_LOAD, "mock_asr: tensor \"dec.w\" not in gguf data"}),
    [](const ::testing::TestParamInfo<HookFailure> &info) { return std::string(info.param.label); });

TEST_F(MockLoad, HeaderExceptionLine) {
    LogCapture capture;
    fam_.on_load_header = [](velora::Loader &, const velora_model_load_params *, velora_model **) -> velora_status {
        // An int is not a std::exception, so there is no message to quote and the line says
        // "unknown". The second load throws one that has a message, which is appended.
        throw 3;
    };
    ModelPtr model;
    EXPECT_EQ(load(nullptr, model), VELORA_ERR_BACKEND);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "velora_model_load_file: caught unknown backend exception"));
    fam_.on_load_header = [](velora::Loader &, const velora_model_load_params *, velora_model **) -> velora_status {
        throw std::runtime_error("bad header");
    };
    EXPECT_EQ(load(nullptr, model), VELORA_ERR_BACKEND);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "velora_model_load_file: caught backend exception: bad header"));
}

} // namespace

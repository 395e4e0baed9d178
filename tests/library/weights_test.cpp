// Weight placement and reading, the mapped file, the checked F32 reader, the F16 promotion and
// find_tensor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fixtures/gguf_fixture.h"
#include "gguf.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "weights.h"

namespace {

using velora::BackendPlan;
using velora::MappedFile;
using velora::load_common::WeightStorage;
using velora_test::GgufFixture;
using velora_test::LogCapture;
using velora_test::TempDir;

struct GgufCloser {
    void operator()(gguf_context *g) const { gguf_free(g); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufCloser>;

struct CtxCloser {
    void operator()(ggml_context *c) const { ggml_free(c); }
};
using CtxPtr = std::unique_ptr<ggml_context, CtxCloser>;

// Reads the metadata only: the null context pointer asks for no tensor headers, as these tests
// declare their own. Returns an empty pointer when the file cannot be opened, which the callers
// check.
GgufPtr open_gguf(const std::string &path) {
    gguf_init_params p = {true, nullptr};
    return GgufPtr(gguf_init_from_file(path.c_str(), p));
}

// One tensor to create in a test context. The length of ne sets the rank, so it must have one to
// four entries.
struct Decl {
    const char *name;
    ggml_type type;
    std::vector<int64_t> ne;
};

// A weight context without data holding the declared tensors.
CtxPtr declare(const std::vector<Decl> &decls) {
    // One header more than there are tensors leaves some slack and keeps the size above zero for
    // an empty list. With no_alloc set, the tensors have no memory until a weight storage or
    // backend buffer provides it.
    ggml_init_params ip = {(decls.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    CtxPtr ctx(ggml_init(ip));
    for (const Decl &d : decls) {
        ggml_tensor *t = ggml_new_tensor(ctx.get(), d.type, static_cast<int>(d.ne.size()), d.ne.data());
        // ggml copies the name into the tensor, so the Decl may go away after this call.
        ggml_set_name(t, d.name);
    }
    return ctx;
}

// For F32 tensors that already have memory. The byte count comes from the number of elements times
// four, so an F16 tensor would be asked for twice the bytes it holds.
std::vector<float> f32_contents(ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

class Weights : public ::testing::Test {
  protected:
    // The file holds an F32 matrix of 64 bytes, an F16 vector of 32 bytes and five known F32
    // values. Together they serve the mapping, type mismatch and checked reader tests.
    void SetUp() override {
        fx_.add_random_tensor("a", GGML_TYPE_F32, {8, 2}).add_random_tensor("h", GGML_TYPE_F16, {16});
        fx_.add_tensor("frontend.window", GGML_TYPE_F32, {5}, {0.f, 0.25f, 0.5f, 0.75f, 1.f});
        path_ = dir_.file("w.gguf");
        ASSERT_TRUE(fx_.write(path_));
        gguf_ = open_gguf(path_);
        ASSERT_NE(gguf_, nullptr);
        ASSERT_EQ(velora::load_common::init_backends(VELORA_BACKEND_CPU, nullptr, "t", plan_), VELORA_OK);
    }

    // A copy of the file cut to n bytes.
    std::string truncated_copy(size_t n) const {
        // Reads the whole file as binary. The extra parentheses around the first iterator below
        // keep the compiler from taking the line for a function declaration.
        std::ifstream in(path_, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return dir_.write("cut.gguf", bytes.substr(0, n));
    }

    TempDir dir_;
    GgufFixture fx_;
    std::string path_;
    GgufPtr gguf_;
    BackendPlan plan_;
};

TEST_F(Weights, MixedMappedAndFamilyConvertedTensors) {
    LogCapture capture;
    CtxPtr ctx = declare({{"a", GGML_TYPE_F32, {8, 2}}, {"h", GGML_TYPE_F32, {16}}});
    WeightStorage storage;
    // Must be set before loading. "h" is F16 in the file and declared F32 here, which loading
    // would otherwise refuse. Being listed makes it a copied tensor whose contents the caller
    // supplies.
    storage.converted_by_family = {"h"};
    ASSERT_EQ(velora::load_common::load_weights(path_, gguf_.get(), ctx.get(), plan_, nullptr, "t", storage),
              VELORA_OK);
    ggml_tensor *a = ggml_get_tensor(ctx.get(), "a");
    ggml_tensor *h = ggml_get_tensor(ctx.get(), "h");
    // One load can end up with both kinds of memory: "a" matches the file and points into the
    // mapping, while "h" lives in the copied buffer.
    EXPECT_TRUE(storage.is_mapped(a));
    EXPECT_FALSE(storage.is_mapped(h));
    EXPECT_EQ(h->buffer, storage.copied);
    EXPECT_EQ(f32_contents(a), fx_.values("a"));
    // The sizes print as 0.0 MiB because both tensors are just 64 bytes. The buffer name is taken
    // from the backend, so the test does not depend on its wording.
    const std::string line = std::string("t: weights memory-mapped: 0.0 MiB in ") +
                             ggml_backend_buffer_name(storage.mapped) +
                             "; 1 tensors (0.0 MiB) copied (converted at load)";
    EXPECT_TRUE(capture.has(VELORA_LOG_INFO, line));
    // Reset gives up both buffers and the file mapping. The context still exists afterwards, but
    // its tensors must no longer be read.
    storage.reset();
    EXPECT_EQ(storage.mapped, nullptr);
    EXPECT_EQ(storage.copied, nullptr);
    EXPECT_EQ(storage.file.data, nullptr);
}

// Pages released from the resident set come back from the file: nothing of the weight is lost, and a
// copied (unmapped) tensor or none at all is left alone.
TEST(WeightStorageRelease, ReleasedPagesReadBackTheFileValues) {
    TempDir dir;
    GgufFixture fx;
    // 4096 * 5 floats take 81920 bytes, which is 20 pages of 4 KiB. A tensor this long spans whole
    // pages even if it does not start on a page boundary, so there is something to release.
    fx.add_random_tensor("big", GGML_TYPE_F32, {4096, 5}).add_random_tensor("h", GGML_TYPE_F16, {16});
    const std::string path = dir.file("w.gguf");
    ASSERT_TRUE(fx.write(path));
    GgufPtr gguf = open_gguf(path);
    ASSERT_NE(gguf, nullptr);
    BackendPlan plan;
    ASSERT_EQ(velora::load_common::init_backends(VELORA_BACKEND_CPU, nullptr, "t", plan), VELORA_OK);
    CtxPtr ctx = declare({{"big", GGML_TYPE_F32, {4096, 5}}, {"h", GGML_TYPE_F32, {16}}});
    WeightStorage storage;
    storage.converted_by_family = {"h"};
    ASSERT_EQ(velora::load_common::load_weights(path, gguf.get(), ctx.get(), plan, nullptr, "t", storage), VELORA_OK);
    ggml_tensor *big = ggml_get_tensor(ctx.get(), "big");
    ggml_tensor *h = ggml_get_tensor(ctx.get(), "h");
    ASSERT_TRUE(storage.is_mapped(big));
    const std::vector<float> h_values(16, 0.5f);
    // "h" is listed as converted by the family, so the test writes its values itself. They give
    // the check after the release something definite to compare with.
    ggml_backend_tensor_set(h, h_values.data(), 0, h_values.size() * sizeof(float));
    // Besides checking the values, this read touches the whole tensor, so its pages have been
    // brought in before they are released.
    EXPECT_EQ(f32_contents(big), fx.values("big"));
    // Releasing does not end the mapping: the tensor stays readable, and the next access fetches
    // the pages from the file again.
    storage.release_resident_pages(big);
    // "h" has no file behind its memory, so dropping its pages would lose the values. The call
    // must leave it alone, and must accept null as well.
    storage.release_resident_pages(h);
    storage.release_resident_pages(nullptr);
    EXPECT_EQ(f32_contents(big), fx.values("big"));
    EXPECT_EQ(f32_contents(h), h_values);
}

TEST_F(Weights, DeclaredTypeOrSizeUnlikeTheFileIsRefused) {
    // In the first case 16 values take 32 bytes as F16 but 64 as F32. In the second the type
    // agrees and only the size differs: 8 * 2 floats are 64 bytes, 8 floats are 32.
    const struct {
        const char *label;
        Decl decl;
        const char *line;
    } cases[] = {
        {"type",
         {"h", GGML_TYPE_F32, {16}},
         "t: tensor \"h\" is stored as f16 (32 bytes) but declared as f32 (64 bytes)"},
        {"size",
         {"a", GGML_TYPE_F32, {8}},
         "t: tensor \"a\" is stored as f32 (64 bytes) but declared as f32 (32 bytes)"},
    };
    for (const auto &c : cases) {
        LogCapture capture;
        CtxPtr ctx = declare({c.decl});
        WeightStorage storage;
        // Neither tensor is listed in converted_by_family, so a mismatch is an error here and not
        // a conversion left to the caller.
        EXPECT_EQ(velora::load_common::load_weights(path_, gguf_.get(), ctx.get(), plan_, nullptr, "t", storage),
                  VELORA_ERR_GGUF_LOAD)
            << c.label;
        // A tensor unlike the file's cannot be mapped, so it is first given copied memory and
        // refused only after that. The storage therefore still holds its copied buffer when the
        // load fails, and its name can be read here.
        EXPECT_TRUE(capture.has(VELORA_LOG_INFO, std::string("t: weights copied: 0.0 MiB in ") +
                                                     ggml_backend_buffer_name(storage.copied) +
                                                     " (no tensor is stored as-is in the file)"))
            << c.label;
        EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, c.line)) << c.label;
    }
}

TEST_F(Weights, CopiedWeightsReadIntoHostMemoryWithoutStorage) {
    // With no_alloc false, ggml takes the tensor data from the context's own memory. The extra
    // 1024 bytes leave room for the 64 bytes of "a" and its alignment.
    ggml_init_params ip = {4 * ggml_tensor_overhead() + 1024, nullptr, false}; // tensors with their own memory
    CtxPtr ctx(ggml_init(ip));
    ggml_tensor *a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 2);
    ggml_set_name(a, "a");
    // Null storage means no tensor counts as mapped, so the values are read into the memory the
    // tensor already has.
    ASSERT_EQ(velora::load_common::stream_tensor_data(path_, gguf_.get(), ctx.get(), "t", nullptr), VELORA_OK);
    // Direct access is fine here because the data lies in ordinary host memory and not in a
    // backend buffer.
    const float *data = static_cast<const float *>(a->data);
    EXPECT_EQ(std::vector<float>(data, data + 16), fx_.values("a"));
}

TEST_F(Weights, StreamRefusals) {
    LogCapture capture;
    CtxPtr ctx = declare({{"a", GGML_TYPE_F32, {8, 2}}});
    WeightStorage storage;
    ASSERT_EQ(velora::load_common::allocate_copied_weights(ctx.get(), plan_, "t", storage), VELORA_OK);
    // The metadata handle and the data path are separate arguments, so a file that has gone is
    // noticed only when it is opened again for the data.
    EXPECT_EQ(velora::load_common::stream_tensor_data(dir_.file("gone"), gguf_.get(), ctx.get(), "t", &storage),
              VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: failed to reopen " + dir_.file("gone") + " for tensor data"));
    // At most 10 bytes of tensor data remain, fewer than the 64 that "a" needs wherever it lies in
    // the data section.
    const std::string cut = truncated_copy(gguf_get_data_offset(gguf_.get()) + 10);
    EXPECT_EQ(velora::load_common::stream_tensor_data(cut, gguf_.get(), ctx.get(), "t", &storage),
              VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: short read for tensor \"a\" (64 bytes)"));
}

TEST_F(Weights, AllocationRefusals) {
    LogCapture capture;
    CtxPtr ctx = declare({{"a", GGML_TYPE_F32, {8, 2}}});
    WeightStorage storage;
    // A default plan has no primary backend, so there is nowhere to place weights.
    BackendPlan empty;
    // Each of the three calls lacks one required argument: the gguf handle, the context or a
    // primary backend. They return without logging, and the same storage can still be allocated
    // below.
    EXPECT_EQ(velora::load_common::allocate_weights(path_, nullptr, ctx.get(), plan_, nullptr, "t", storage),
              VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::load_common::allocate_weights(path_, gguf_.get(), nullptr, plan_, nullptr, "t", storage),
              VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::load_common::allocate_weights(path_, gguf_.get(), ctx.get(), empty, nullptr, "t", storage),
              VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(capture.lines().empty());

    ASSERT_EQ(velora::load_common::allocate_copied_weights(ctx.get(), plan_, "t", storage), VELORA_OK);
    ASSERT_NE(storage.copied, nullptr);
    // Repeating the call is harmless once every tensor in the context has memory: there is nothing
    // left to place, so it reports success and keeps the existing buffer.
    EXPECT_EQ(velora::load_common::allocate_copied_weights(ctx.get(), plan_, "t", storage), VELORA_OK); // all placed
    // "b" still needs memory, but the storage already holds a copied buffer. One storage serves
    // one allocation, so this is refused instead of replacing a buffer that "a" still uses.
    CtxPtr more = declare({{"b", GGML_TYPE_F32, {4}}});
    EXPECT_EQ(velora::load_common::allocate_copied_weights(more.get(), plan_, "t", storage), VELORA_ERR_BACKEND);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: weight storage already allocated or no primary backend"));
}

TEST_F(Weights, MappingFallbackReasons) {
    const size_t data_offset = gguf_get_data_offset(gguf_.get());
    const struct {
        const char *label;
        std::string path;
        const char *warning; // expected warning prefix, or NULL
        const char *reason;
    } cases[] = {
        {"unmappable", dir_.file("gone.gguf"), "t: cannot memory-map ", "memory mapping failed"},
        {"shorter_than_header", truncated_copy(data_offset - 1), nullptr, "no tensor is stored as-is in the file"},
        {"tensor_past_end", truncated_copy(data_offset + 10), nullptr, "no tensor is stored as-is in the file"},
    };
    for (const auto &c : cases) {
        LogCapture capture;
        CtxPtr ctx = declare({{"a", GGML_TYPE_F32, {8, 2}}});
        WeightStorage storage;
        // Failing to map is not an error at this stage. The tensors get copied memory instead, and
        // allocation succeeds even for a path that does not exist, because the values are read in
        // a later step.
        ASSERT_EQ(velora::load_common::allocate_weights(c.path, gguf_.get(), ctx.get(), plan_, nullptr, "t", storage),
                  VELORA_OK)
            << c.label;
        // The fallback must leave no half-made mapping behind, neither a backend buffer nor an
        // open view of the file.
        EXPECT_EQ(storage.mapped, nullptr) << c.label;
        EXPECT_EQ(storage.file.data, nullptr) << c.label;
        EXPECT_TRUE(capture.has(VELORA_LOG_INFO, std::string("t: weights copied: 0.0 MiB in ") +
                                                     ggml_backend_buffer_name(storage.copied) + " (" + c.reason + ")"))
            << c.label;
        // Only the start of the warning is compared, as the rest depends on the path and the
        // system's error text. Where no warning is given, nothing is checked.
        if (c.warning != nullptr) {
            EXPECT_TRUE(capture.contains(c.warning)) << c.label;
        }
    }
}

TEST_F(Weights, ReadF32Checked) {
    LogCapture capture;
    // Starts with a stale value, so the checks show that a successful read replaces the contents
    // and a failed one clears them.
    std::vector<float> out = {9.f};
    using namespace velora::load_common;
    EXPECT_EQ(read_f32_tensor_checked(gguf_.get(), path_, "frontend.window", 5, "t", out), f32_read_ok);
    EXPECT_EQ(out, (std::vector<float>{0.f, 0.25f, 0.5f, 0.75f, 1.f}));
    // An expected count of 0 turns the size check off, so a tensor of five values is accepted.
    EXPECT_EQ(read_f32_tensor_checked(gguf_.get(), path_, "frontend.window", 0, "t", out), f32_read_ok);

    // An absent tensor has a status of its own and logs nothing, so a caller can treat the tensor
    // as optional. The output is still emptied, so old values cannot be taken for the tensor's.
    EXPECT_EQ(read_f32_tensor_checked(gguf_.get(), path_, "frontend.mel_filterbank", 0, "t", out), f32_read_absent);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(capture.lines().empty());

    out = {9.f};
    // The numbers in the message are ggml's type values, 1 for F16 and 0 for F32. The type is
    // checked even with the size check off.
    EXPECT_EQ(read_f32_tensor_checked(gguf_.get(), path_, "h", 0, "t", out), f32_read_wrong_type);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: tensor \"h\" has type 1, expected F32 (0)"));
    EXPECT_EQ(read_f32_tensor_checked(gguf_.get(), path_, "frontend.window", 6, "t", out), f32_read_wrong_size);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: tensor \"frontend.window\" has 5 elements, expected 6"));
    // "a" passes the checks on type and size, which use the metadata alone, so the call gets as
    // far as opening the file.
    EXPECT_EQ(read_f32_tensor_checked(gguf_.get(), dir_.file("gone"), "a", 0, "t", out), f32_read_io_error);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: failed to open " + dir_.file("gone") + " for tensor \"a\""));
}

TEST_F(Weights, ReadF32ChecksTheFileBeforeSizingTheBuffer) {
    LogCapture capture;
    const int64_t id = gguf_find_tensor(gguf_.get(), "frontend.window");
    // Position of the tensor in the file: the start of the data section plus the tensor's offset
    // within it. The expected message contains the same sum.
    const size_t offset = gguf_get_data_offset(gguf_.get()) + gguf_get_tensor_offset(gguf_.get(), id);
    const std::string cut = truncated_copy(offset + 8); // two of the five floats
    std::vector<float> out = {1.f};
    // The metadata claims 5 * 4 = 20 bytes, but the file ends 8 bytes into the tensor. Comparing
    // the range with the file's length first means a damaged file cannot cause a large allocation
    // for data it does not hold.
    EXPECT_EQ(velora::load_common::read_f32_tensor_checked(gguf_.get(), cut, "frontend.window", 5, "t", out),
              velora::load_common::f32_read_io_error);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: tensor \"frontend.window\" (offset " + std::to_string(offset) +
                                                  ", 20 bytes) runs past the end of " + cut));
}

TEST(MappedFileTest, OpenFailuresAndMapping) {
    TempDir dir;
    MappedFile m;
    std::string error;
    // The message joins the failed step with the system's text for the error, so this expectation
    // relies on the usual POSIX wording.
    EXPECT_FALSE(m.open(dir.file("gone").c_str(), &error));
    EXPECT_EQ(error, "open failed: No such file or directory");
    // A directory can be opened for reading on POSIX systems, so it has to be turned away by its
    // file type. An empty file is refused by the same check, since a mapping of length zero is not
    // possible.
    EXPECT_FALSE(m.open(dir.path().c_str(), &error));
    EXPECT_EQ(error, "not a non-empty regular file");
    EXPECT_FALSE(m.open(dir.write("empty", "").c_str(), nullptr));
    // After the failed opens the object is still in its empty state, so callers can test data for
    // null.
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.size, 0u);

    const std::string first = dir.write("one", "abcdef");
    ASSERT_TRUE(m.open(first.c_str(), &error));
    ASSERT_EQ(m.size, 6u);
    EXPECT_EQ(std::string(static_cast<const char *>(m.data), m.size), "abcdef");
    // Opening again needs no reset first. The size must follow the new file, 2 bytes instead of 6,
    // or the string built below would read past the end of the contents.
    ASSERT_TRUE(m.open(dir.write("two", "xy").c_str(), nullptr)); // replaces the first mapping
    EXPECT_EQ(std::string(static_cast<const char *>(m.data), m.size), "xy");
    m.reset();
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.size, 0u);
    EXPECT_TRUE(MappedFile::supported());
}

TEST(Promote, F16PointwiseWeightsBecomeF32OnCpu) {
    LogCapture capture;
    BackendPlan plan;
    ASSERT_EQ(velora::load_common::init_backends(VELORA_BACKEND_CPU, nullptr, "t", plan), VELORA_OK);
    CtxPtr ctx = declare({{"conv.pw1", GGML_TYPE_F16, {4, 3}}, {"conv.pw2", GGML_TYPE_F16, {2}}});
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx.get(), plan.primary);
    ggml_tensor *pw1 = ggml_get_tensor(ctx.get(), "conv.pw1");
    ggml_tensor *pw2 = ggml_get_tensor(ctx.get(), "conv.pw2");
    // All these values can be held exactly in F16, so converting to half precision and back loses
    // nothing and the floats can be compared for equality.
    const std::vector<float> v1 = {0.5f, -1.f, 2.f, 0.25f, 3.f, -0.5f, 1.f, 0.f, 4.f, -2.f, 0.125f, 8.f};
    const std::vector<float> v2 = {-3.f, 1.5f};
    // The vectors are paired by address to avoid copying them. Each is rounded to F16 and written
    // through the backend, as the tensors live in a backend buffer.
    for (auto [t, v] : {std::make_pair(pw1, &v1), std::make_pair(pw2, &v2)}) {
        std::vector<ggml_fp16_t> half(v->size());
        ggml_fp32_to_fp16_row(v->data(), half.data(), static_cast<int64_t>(half.size()));
        ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
    }
    // The function gets the address of each handle together with its source tensor, and points the
    // handle at the new F32 tensor. Separate variables keep pw1 and pw2 on the F16 originals.
    ggml_tensor *h1 = pw1;
    ggml_tensor *h2 = pw2;
    ggml_context *out_ctx = nullptr;
    ggml_backend_buffer_t out_buf = nullptr;
    ASSERT_EQ(
        velora::load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, {{&h1, pw1}, {&h2, pw2}}, "t", out_ctx, out_buf),
        VELORA_OK);
    ASSERT_NE(out_ctx, nullptr);
    ASSERT_NE(out_buf, nullptr);
    // The promoted tensor keeps the name and shape of its source, so code that looks weights up by
    // name or checks their sizes sees no difference apart from the type.
    EXPECT_EQ(h1->type, GGML_TYPE_F32);
    EXPECT_STREQ(ggml_get_name(h1), "conv.pw1");
    EXPECT_EQ(h1->ne[0], 4);
    EXPECT_EQ(h1->ne[1], 3);
    EXPECT_EQ(f32_contents(h1), v1);
    EXPECT_EQ(f32_contents(h2), v2);
    EXPECT_TRUE(capture.has(VELORA_LOG_INFO, "t: promoted 2 conv pointwise weights from F16 → F32 for CPU backend"));
    // The new context and buffer belong to the caller and are freed here. From this point h1 and
    // h2 must not be used.
    ggml_backend_buffer_free(out_buf);
    ggml_free(out_ctx);

    // Without a CPU primary nothing changes.
    BackendPlan none;
    ggml_tensor *kept = pw1;
    // Cleared because it still holds the address of the freed context. Only then does the null
    // check below show that the second call created nothing.
    out_ctx = nullptr;
    EXPECT_EQ(velora::load_common::promote_conv_pw_f16_to_f32_on_cpu(none, {{&kept, pw1}}, "t", out_ctx, out_buf),
              VELORA_OK);
    EXPECT_EQ(kept, pw1);
    EXPECT_EQ(out_ctx, nullptr);
    // Freed last, since pw1 has its memory here and is passed to the second call as well.
    ggml_backend_buffer_free(buf);
}

// One lookup and its outcome. For a successful case the line is null, because nothing may be
// logged. For a refused one it is the full expected message.
struct FindCase {
    const char *label;
    const char *name;
    std::vector<ggml_type> allowed;
    std::vector<int64_t> expected;
    bool found;
    const char *line;
};

class FindTensor : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTensor, BindsOrRefuses) {
    const FindCase &c = GetParam();
    LogCapture capture;
    // Each case builds its own context with the same three tensors: a vector, a matrix and a rank
    // 4 tensor. The first size of "q" is 64 because Q8_0 rows must be a multiple of 32.
    CtxPtr ctx =
        declare({{"v", GGML_TYPE_F32, {4096}}, {"m", GGML_TYPE_F16, {4096, 2}}, {"q", GGML_TYPE_Q8_0, {64, 3, 2, 2}}});
    ggml_tensor *t = velora::weights::find_tensor(ctx.get(), c.name, c.allowed, c.expected, "fam");
    EXPECT_EQ(t != nullptr, c.found);
    if (c.found) {
        EXPECT_STREQ(ggml_get_name(t), c.name);
        EXPECT_TRUE(capture.lines().empty());
    } else {
        // On failure the first captured line is printed next to the expected one. The check for an
        // empty log avoids reading an element that is not there.
        EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, c.line)) << (capture.lines().empty() ? "" : capture.lines()[0].text);
    }
}

// ggml fills unused dimensions with 1, so {4096, 1, 1, 1} fits the vector "v". By contrast {4096}
// does not fit "m", whose second size is 2. One to four sizes are accepted, matching ggml's four
// dimensions. An empty type list allows no type at all. The labels become part of the test names,
// so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindTensor,
    ::testing::Values(
        FindCase{"vector", "v", {GGML_TYPE_F32}, {4096}, true, nullptr},
        FindCase{"vector_with_trailing_ones", "v", {GGML_TYPE_F16, GGML_TYPE_F32}, {4096, 1, 1, 1}, true, nullptr},
        FindCase{"rank_4", "q", {GGML_TYPE_Q8_0}, {64, 3, 2, 2}, true, nullptr},
        FindCase{"missing", "w", {GGML_TYPE_F32}, {4096}, false, "fam: missing tensor \"w\""},
        FindCase{"type",
                 "m",
                 {GGML_TYPE_F32, GGML_TYPE_Q8_0},
                 {4096, 2},
                 false,
                 "fam: tensor \"m\" type mismatch: expected one of {f32,q8_0}, got f16"},
        FindCase{"no_types", "m", {}, {4096, 2}, false, "fam: tensor \"m\" type mismatch: expected one of {}, got f16"},
        FindCase{"rank_too_high",
                 "m",
                 {GGML_TYPE_F16},
                 {4096},
                 false,
                 "fam: tensor \"m\" has unexpected non-1 ne[1]=2 (rank too high)"},
        FindCase{"shape",
                 "m",
                 {GGML_TYPE_F16},
                 {4096, 3},
                 false,
                 "fam: tensor \"m\" shape mismatch: expected ne[1]=3, got 2"},
        FindCase{
            "five_sizes", "v", {GGML_TYPE_F32}, {4096, 1, 1, 1, 1}, false, "fam: bad expected_ne size 5 for \"v\""},
        FindCase{"no_sizes", "v", {GGML_TYPE_F32}, {}, false, "fam: bad expected_ne size 0 for \"v\""}),
    [](const ::testing::TestParamInfo<FindCase> &info) { return std::string(info.param.label); });

TEST(FindTensorList, TypeListIsCutAt192Bytes) {
    LogCapture capture;
    CtxPtr ctx = declare({{"m", GGML_TYPE_F16, {2}}});
    // 40 names of 4 characters and 39 commas would take 199 characters, just more than the buffer
    // can hold. "m" is F16, so the lookup fails on the type and has to print the list.
    std::vector<ggml_type> many(40, GGML_TYPE_Q4_0);
    EXPECT_EQ(velora::weights::find_tensor(ctx.get(), "m", many, {2}, "fam"), nullptr);
    // An assert and not an expect, because the next line reads the first entry.
    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string text = capture.lines()[0].text;
    // The closing brace must be present even when the list is cut, so the distance between the
    // braces gives the length of the list as printed.
    const size_t open = text.find('{');
    const size_t close = text.find('}');
    EXPECT_EQ(close - open - 1, 191u); // the 192-byte buffer holds 191 characters
}

} // namespace

// Debug tensor dumps. The dump switch is read once per process, so every case runs in a fresh child
// process (gtest's re-executing death-test style) with its own dump directory.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debug_dump.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/raw_file.h"
#include "support/temp_dir.h"

namespace {

using velora_test::TempDir;

using velora_test::exists;

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string, so a
// comparison with expected content fails instead of stopping the test.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The expected content of a .f32 file: the floats in host byte order, with no header or padding
// between them.
std::string bytes_of(const std::vector<float> &v) {
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(float));
}

// Sends standard error to a file until text() (or the destructor) puts it back.
class StderrCapture {
  public:
    // Redirects descriptor 2 itself, not only the stdio stream, so whatever the process writes to
    // standard error ends up in the file.
    StderrCapture() : path_(dir_.file("stderr.txt")) {
        // Text still buffered belongs to the old target and has to leave before the descriptor
        // changes.
        std::fflush(stderr);
        // A duplicate of the original descriptor is the only way back once dup2 has replaced 2.
        saved_ = ::dup(2);
        int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Covers the cases where text() was never called, such as an early return from a failed
    // ASSERT. It runs before dir_ is destroyed, so the redirection ends while the directory still
    // exists.
    ~StderrCapture() { restore(); }
    std::string text() {
        // Restoring first flushes pending output into the file. It also ends the capture: anything
        // printed after the first text() goes to the real standard error.
        restore();
        return read_file(path_);
    }

  private:
    void restore() {
        // -1 marks the capture as ended, so the destructor does nothing after text() and the
        // closed duplicate is not used again.
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    // Has to stay declared before path_, which is initialised from it; members are initialised in
    // declaration order.
    TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

// Runs `body` in a fresh process in which VELORA_DUMP_DIR is a new scratch directory (or, when
// `env_value` is given, that value) before anything calls debug::init.
void in_fresh_process(const std::function<void(const std::string &dir)> &body, const char *env_value = nullptr) {
    // In this style the child re-executes the test binary and runs the current test again up to
    // this statement, so it starts with unset statics. Code in the test before the call therefore
    // runs in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes only if the child exits with status 0; the empty pattern accepts any standard error
    // output.
    EXPECT_EXIT(
        {
            // The child's failures are collected and written to its standard error, which the parent
            // shows when the exit status is not 0.
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
                TempDir dir;
                if (env_value != nullptr) {
                    // Set in the child only, so the parent's environment stays as it was. The
                    // reporter and the directory live in an inner block because std::exit does not
                    // destroy local objects.
                    setenv("VELORA_DUMP_DIR", env_value, 1);
                } else {
                    setenv("VELORA_DUMP_DIR", dir.path().c_str(), 1);
                }
                body(dir.path());
            }
            int failures = 0;
            for (int i = 0; i < results.size(); ++i) {
                // The reporter collected only failures raised on the child's main thread, so a
                // body that starts threads has to make its checks after joining them.
                const ::testing::TestPartResult &r = results.GetTestPartResult(i);
                // Results that are not failures are passed over and do not affect the exit status.
                if (!r.failed()) continue;
                ++failures;
                // By now every StderrCapture of the body has been destroyed, so this reaches the
                // standard error that the parent reads.
                std::fprintf(stderr, "%s:%d: %s\n", r.file_name(), r.line_number(), r.summary());
            }
            std::exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A computed-looking F32 tensor on the CPU backend.
struct BackendTensor {
    // Sizes are in ggml order, fastest-varying first. The values are copied as floats, so a type
    // other than F32 has to come with an empty list, which leaves the data unset.
    BackendTensor(std::vector<int64_t> ne, const std::vector<float> &values, ggml_type type = GGML_TYPE_F32) {
        // The last field is no_alloc: the context holds only the tensor's description, and the
        // data goes into a backend buffer.
        ggml_init_params params = {ggml_tensor_overhead() * 2, nullptr, true};
        ctx = ggml_init(params);
        // Dimensions not given count as 1, so {3, 2} becomes {3, 2, 1, 1}.
        ne.resize(4, 1);
        tensor = ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
        cpu = ggml_backend_cpu_init();
        buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        if (!values.empty()) ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
    }
    // The buffer is released before the backend it came from, and the context that describes the
    // tensor goes last.
    ~BackendTensor() {
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(cpu);
        ggml_free(ctx);
    }
    ggml_context *ctx;
    ggml_tensor *tensor;
    ggml_backend_t cpu;
    ggml_backend_buffer_t buffer;
};

// What a dump of 1, -2.5, 3, 0.1, 5, 6 with ggml sizes {3, 2} has to give. The shape is reversed,
// slowest dimension first, and the mean is 12.6 / 6 = 2.1.
const char k_expected_tensor_json[] = "{\n"
                                      "  \"name\": \"enc.out\",\n"
                                      "  \"stage\": \"encoder.out\",\n"
                                      "  \"shape\": [2, 3],\n"
                                      "  \"dtype\": \"f32\",\n"
                                      "  \"layout\": \"row-major\",\n"
                                      "  \"min\": -2.5,\n"
                                      "  \"max\": 6,\n"
                                      "  \"mean\": 2.1,\n"
                                      "  \"source\": { \"kind\": \"cpp\" }\n"
                                      "}\n";

TEST(DebugDumpName, SafeNames) {
    struct Case {
        const char *name;
        bool safe;
    };
    // Separators of both kinds and control bytes are refused, as are null and empty names. ".."
    // passes because without a separator it is only part of a file name once the extension is
    // added, and bytes above 0x7F pass so that UTF-8 works.
    const Case cases[] = {{"enc.block.0.attn", true},
                          {"..", true},
                          {"caf\xc3\xa9", true},
                          {"a b~!", true},
                          {nullptr, false},
                          {"", false},
                          {"a/b", false},
                          {"../x", false},
                          {"a\\b", false},
                          {"tab\there", false},
                          {"nl\n", false},
                          {"\x1f", false}};
    for (const Case &c : cases)
        EXPECT_EQ(velora::debug::is_safe_name(c.name), c.safe) << (c.name ? c.name : "NULL");
}

TEST(DebugDump, OffWithoutTheVariableOrWithAnEmptyOne) {
    // "unset" is a marker for the body, which removes the variable. A null value could not stand
    // for it, since in_fresh_process then supplies a scratch directory.
    for (const char *value : {"", "unset"}) {
        in_fresh_process(
            [value](const std::string &dir) {
                // Has to happen before init, which is where the variable is read.
                if (std::string(value) == "unset") unsetenv("VELORA_DUMP_DIR");
                StderrCapture err;
                const std::vector<float> v = {1, 2, 3};
                const int64_t shape[] = {3};
                velora::debug::init();
                EXPECT_FALSE(velora::debug::enabled());
                velora::debug::push_name_prefix("p.");
                velora::debug::dump_host_f32("x", v.data(), 3, shape, 1, nullptr);
                velora::debug::dump_host_f32("bad/name", nullptr, 0, nullptr, 0, nullptr); // silent when off
                BackendTensor t({3}, v);
                // Callers can wrap a tensor unconditionally: the same pointer comes back, and with
                // dumping off its flags stay untouched.
                EXPECT_EQ(velora::debug::mark_tensor_for_dump(t.tensor), t.tensor);
                EXPECT_EQ(t.tensor->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
                velora::debug::dump_tensor("y", t.tensor, nullptr);
                EXPECT_EQ(err.text(), "");
                EXPECT_FALSE(exists(dir + "/x.f32"));
                // With the prefix "p." pushed, a dump made by mistake would carry this name, so
                // both spellings are checked.
                EXPECT_FALSE(exists(dir + "/p.x.f32"));
                EXPECT_FALSE(velora::debug::dump_all_blocks_requested());
                EXPECT_EQ(velora::debug::dump_sub_blocks_spec(), nullptr);
            },
            value);
    }
}

TEST(DebugDump, DecidedAtTheFirstInitOnly) {
    in_fresh_process([](const std::string &dir) {
        StderrCapture err;
        const std::vector<float> v = {1, 2};
        const int64_t shape[] = {2};
        // The variable is already set here, but only init turns dumping on, so this call writes
        // nothing and prints nothing.
        velora::debug::dump_host_f32("before", v.data(), 2, shape, 1, nullptr); // not initialised yet
        EXPECT_FALSE(velora::debug::enabled());
        velora::debug::init();
        EXPECT_TRUE(velora::debug::enabled());
        // Emptying the variable would mean off to a first init; after it, the earlier decision
        // stands.
        setenv("VELORA_DUMP_DIR", "", 1);
        velora::debug::init(); // no effect, no second banner
        EXPECT_TRUE(velora::debug::enabled());
        // An exact comparison, so a second banner would fail it as well as a missing one.
        EXPECT_EQ(err.text(), "velora-debug: dumping tensors to " + dir + "\n");
        EXPECT_FALSE(exists(dir + "/before.f32"));
    });
}

// Sessions on several threads set the switch up at once: one of them decides it, one banner is
// printed, and every thread then sees dumping on.
TEST(DebugDump, FirstInitOnManyThreadsAtOnce) {
    in_fresh_process([](const std::string &dir) {
        StderrCapture err;
        constexpr int k_threads = 8;
        // Counts the threads still to arrive. Each one spins until it reaches 0, so that the init
        // calls start as close together as possible.
        std::atomic<int> waiting{k_threads};
        // char rather than bool: std::vector<bool> packs its elements into shared words, and
        // threads writing neighbouring ones would race.
        std::vector<char> enabled(k_threads, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < k_threads; ++i)
            threads.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                velora::debug::init();
                // Each thread writes only its own element, and the main thread reads them after
                // the joins, so no lock is needed.
                enabled[static_cast<size_t>(i)] = velora::debug::enabled();
            });
        for (std::thread &t : threads)
            t.join();
        // Checked on the main thread, because the failure reporter does not collect from the
        // others.
        EXPECT_EQ(enabled, std::vector<char>(k_threads, 1));
        EXPECT_EQ(err.text(), "velora-debug: dumping tensors to " + dir + "\n");
    });
}

TEST(DebugDump, TensorAndHostArrayByteForByte) {
    in_fresh_process([](const std::string &dir) {
        velora::debug::init();
        // Starts after init so that the banner is not captured, and the final check for empty
        // output then covers the dumps alone.
        StderrCapture err;
        const std::vector<float> v = {1.0f, -2.5f, 3.0f, 0.1f, 5.0f, 6.0f};
        // Sizes {3, 2} are three values per row and two rows, which the description gives as [2,
        // 3].
        BackendTensor t({3, 2}, v);
        EXPECT_EQ(velora::debug::mark_tensor_for_dump(t.tensor), t.tensor);
        // With dumping on, the tensor is flagged as an output, which keeps ggml's graph allocator
        // from reusing its memory before it is read.
        EXPECT_NE(t.tensor->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
        EXPECT_EQ(velora::debug::mark_tensor_for_dump(nullptr), nullptr);

        velora::debug::dump_tensor("enc.out", t.tensor, "encoder.out");
        EXPECT_EQ(read_file(dir + "/enc.out.f32"), bytes_of(v));
        EXPECT_EQ(read_file(dir + "/enc.out.json"), k_expected_tensor_json);

        // The same values as a host array with a prefix: the name field carries the prefix.
        velora::debug::push_name_prefix("run1.");
        // A host array's shape is already slowest dimension first and is written as given, so {2,
        // 3} here matches the tensor of {3, 2}.
        const int64_t shape[] = {2, 3};
        velora::debug::dump_host_f32("enc.out", v.data(), 6, shape, 2, "encoder.out");
        std::string expected = k_expected_tensor_json;
        // Replaces the first match, the name field; the stage "encoder.out" does not contain
        // "enc.out".
        expected.replace(expected.find("enc.out"), 7, "run1.enc.out");
        EXPECT_EQ(read_file(dir + "/run1.enc.out.f32"), bytes_of(v));
        EXPECT_EQ(read_file(dir + "/run1.enc.out.json"), expected);

        // dump_tensor names the file with the prefix but the JSON without it; no stage, no stage line.
        velora::debug::dump_tensor("t", t.tensor, "");
        const std::string json = read_file(dir + "/run1.t.json");
        // Finding "shape" straight after "name" shows that an empty stage drops the whole line
        // instead of writing an empty value.
        EXPECT_NE(json.find("  \"name\": \"t\",\n  \"shape\""), std::string::npos) << json;
        EXPECT_EQ(json.find("stage"), std::string::npos);
        EXPECT_EQ(err.text(), "");
    });
}

TEST(DebugDump, PrefixStack) {
    in_fresh_process([](const std::string &dir) {
        velora::debug::init();
        const std::vector<float> v = {0.5f};
        const int64_t shape[] = {1};
        velora::debug::pop_name_prefix(); // empty stays empty
        // A null prefix is accepted and adds nothing to names, so the next file is plain "a".
        velora::debug::push_name_prefix(nullptr);
        velora::debug::dump_host_f32("a", v.data(), 1, shape, 1, nullptr);
        velora::debug::push_name_prefix("first.");
        velora::debug::push_name_prefix("second.");
        // Only the top of the stack applies and prefixes are not joined: the file is second.b, and
        // after one pop the next is first.c.
        velora::debug::dump_host_f32("b", v.data(), 1, shape, 1, nullptr);
        velora::debug::pop_name_prefix();
        velora::debug::dump_host_f32("c", v.data(), 1, shape, 1, nullptr);
        velora::debug::pop_name_prefix();
        // Together with the two pops above, this undoes the three pushes, so "d" has no prefix.
        velora::debug::pop_name_prefix();
        velora::debug::dump_host_f32("d", v.data(), 1, shape, 1, nullptr);
        for (const char *f : {"a", "second.b", "first.c", "d"})
            EXPECT_TRUE(exists(dir + "/" + f + ".f32")) << f;
        EXPECT_FALSE(exists(dir + "/first.second.b.f32"));
    });
}

TEST(DebugDump, TensorShapes) {
    in_fresh_process([](const std::string &dir) {
        velora::debug::init();
        struct Case {
            std::vector<int64_t> ne;
            const char *shape;
        };
        // Sizes are reversed and trailing ggml sizes of 1 dropped, but a 1 inside stays: {2, 1, 3,
        // 1} loses its last 1 and becomes [3, 1, 2]. {1, 1, 1, 2} keeps all four, and all ones
        // leave a single 1.
        const Case cases[] = {
            {{80, 3000, 1, 1}, "[3000, 80]"}, {{1, 1, 1, 1}, "[1]"},       {{5, 1, 1, 1}, "[5]"},
            {{4, 3, 1, 1}, "[3, 4]"},         {{2, 1, 3, 1}, "[3, 1, 2]"}, {{1, 1, 1, 2}, "[2, 1, 1, 1]"}};
        int i = 0;
        for (const Case &c : cases) {
            int64_t count = c.ne[0] * c.ne[1] * c.ne[2] * c.ne[3];
            // The values do not matter here, only their count, which sets the size of the raw
            // file.
            BackendTensor t(c.ne, std::vector<float>(static_cast<size_t>(count), 1.0f));
            const std::string name = "s" + std::to_string(i++);
            velora::debug::dump_tensor(name.c_str(), t.tensor, nullptr);
            const std::string json = read_file(dir + "/" + name + ".json");
            EXPECT_NE(json.find(std::string("\"shape\": ") + c.shape + ",\n"), std::string::npos) << json;
            // Four bytes per float: {80, 3000, 1, 1} gives 240000 values and 960000 bytes.
            EXPECT_EQ(read_file(dir + "/" + name + ".f32").size(), static_cast<size_t>(count) * 4);
        }
        // A tensor of a plain host context is read from its memory.
        ggml_init_params params = {ggml_tensor_overhead() + 64, nullptr, false};
        // no_alloc is false here, so the tensor's data lies in the context's own memory and there
        // is no backend buffer; the extra 64 bytes make room for it.
        ggml_context *host = ggml_init(params);
        ggml_tensor *h = ggml_new_tensor_1d(host, GGML_TYPE_F32, 2);
        static_cast<float *>(h->data)[0] = 7.0f;
        static_cast<float *>(h->data)[1] = 8.0f;
        velora::debug::dump_tensor("host", h, nullptr);
        EXPECT_EQ(read_file(dir + "/host.f32"), bytes_of({7.0f, 8.0f}));
        ggml_free(host);
    });
}

TEST(DebugDump, StatisticsWithInfinityAndNaN) {
    in_fresh_process([](const std::string &dir) {
        velora::debug::init();
        const float inf = std::numeric_limits<float>::infinity();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        struct Case {
            const char *name;
            std::vector<float> v;
            const char *stats;
        };
        // NaN is left out of min and max but spoils the mean: 1, NaN, -3 gives -3, 1 and null.
        // JSON has no infinity or NaN, so such results are written as null. Numbers carry up to
        // nine significant digits, enough to recover a float exactly: 1/3 is written as
        // 0.333333343.
        const Case cases[] = {
            {"inf", {1.0f, inf, -3.0f}, "  \"min\": -3,\n  \"max\": null,\n  \"mean\": null,\n"},
            {"nan", {1.0f, nan, -3.0f}, "  \"min\": -3,\n  \"max\": 1,\n  \"mean\": null,\n"},
            {"allnan", {nan, nan}, "  \"min\": null,\n  \"max\": null,\n  \"mean\": null,\n"},
            {"digits",
             {1.0f / 3.0f, 123456.789f},
             "  \"min\": 0.333333343,\n  \"max\": 123456.789,\n  \"mean\": 61728.5612,\n"},
        };
        for (const Case &c : cases) {
            const int64_t shape[] = {static_cast<int64_t>(c.v.size())};
            velora::debug::dump_host_f32(c.name, c.v.data(), shape[0], shape, 1, nullptr);
            const std::string json = read_file(dir + "/" + c.name + ".json");
            // The three lines are matched as one block, which fixes their order as well as their
            // values.
            EXPECT_NE(json.find(c.stats), std::string::npos) << json;
        }
    });
}

TEST(DebugDump, UnsafeNamesAreRefused) {
    in_fresh_process([](const std::string &dir) {
        velora::debug::init();
        // Opened after init, so the expected text holds the refusals without the banner.
        StderrCapture err;
        const std::vector<float> v = {1, 2};
        const int64_t shape[] = {2};
        BackendTensor t({2}, v);
        velora::debug::dump_tensor("a/b", t.tensor, nullptr);
        velora::debug::dump_tensor("a\tb", t.tensor, nullptr);
        velora::debug::dump_tensor("", t.tensor, nullptr);
        velora::debug::dump_tensor(nullptr, t.tensor, nullptr);
        velora::debug::dump_host_f32("..\\up", v.data(), 2, shape, 1, nullptr);
        // The push itself is silent; the prefix is judged when a dump joins it to a name. "fine"
        // alone would pass, but "../escape.fine" contains a separator.
        velora::debug::push_name_prefix("../escape.");
        velora::debug::dump_host_f32("fine", v.data(), 2, shape, 1, nullptr);
        velora::debug::dump_tensor("fine", t.tensor, nullptr);
        // Without this pop the UTF-8 name at the end would be refused because of the prefix.
        velora::debug::pop_name_prefix();
        // One line per refused call, in call order, naming the function that refused it. A null
        // name is shown as (null), and a prefixed name in its joined form.
        EXPECT_EQ(err.text(), "velora-debug: dump_tensor: rejecting unsafe name \"a/b\"\n"
                              "velora-debug: dump_tensor: rejecting unsafe name \"a\tb\"\n"
                              "velora-debug: dump_tensor: rejecting unsafe name \"\"\n"
                              "velora-debug: dump_tensor: rejecting unsafe name \"(null)\"\n"
                              "velora-debug: dump_host_f32: rejecting unsafe name \"..\\up\"\n"
                              "velora-debug: dump_host_f32: rejecting unsafe name \"../escape.fine\"\n"
                              "velora-debug: dump_tensor: rejecting unsafe name \"../escape.fine\"\n");
        // The place a dump would land if the prefix could lead out of the dump directory.
        EXPECT_FALSE(exists(dir + "/../escape.fine.f32"));
        EXPECT_FALSE(exists(dir + "/a"));
        // UTF-8 names are fine.
        velora::debug::dump_host_f32("caf\xc3\xa9", v.data(), 2, shape, 1, nullptr);
        EXPECT_TRUE(exists(dir + "/caf\xc3\xa9.f32"));
    });
}

TEST(DebugDump, BadInputsAreSkippedWithANote) {
    in_fresh_process([](const std::string &dir) {
        velora::debug::init();
        StderrCapture err;
        const std::vector<float> v = {1, 2, 3, 4, 5};
        // Its product is 6 while the calls pass 5 elements, so it serves as a mismatch once the
        // earlier checks are passed.
        const int64_t shape23[] = {2, 3};
        const int64_t shape_zero[] = {5, 0};
        velora::debug::dump_host_f32("h", nullptr, 5, shape23, 2, nullptr);
        // The name is null too, yet the message is about the elements: the data check comes before
        // the name check.
        velora::debug::dump_host_f32(nullptr, v.data(), 0, shape23, 2, nullptr);
        velora::debug::dump_host_f32("h", v.data(), 5, nullptr, 2, nullptr);
        // Zero dimensions are reported like a null shape.
        velora::debug::dump_host_f32("h", v.data(), 5, shape23, 0, nullptr);
        // The element count is 5, but the 0 in shape[1] is found before the product is compared.
        velora::debug::dump_host_f32("h", v.data(), 5, shape_zero, 2, nullptr);
        velora::debug::dump_host_f32("h", v.data(), 5, shape23, 2, nullptr);
        velora::debug::dump_tensor("t", nullptr, nullptr);
        // Has storage but no values set; the type is refused before the data matters.
        BackendTensor f16({4}, {}, GGML_TYPE_F16);
        velora::debug::dump_tensor("t", f16.tensor, nullptr);
        // A size of 0 gives a tensor of 0 bytes, which has a message of its own, distinct from a
        // tensor without data.
        BackendTensor empty({0}, {});
        velora::debug::dump_tensor("t", empty.tensor, nullptr);
        // With no_alloc set and no backend buffer made, the tensor has a type and a size but a
        // null data pointer.
        ggml_init_params params = {ggml_tensor_overhead(), nullptr, true};
        ggml_context *meta = ggml_init(params);
        velora::debug::dump_tensor("t", ggml_new_tensor_1d(meta, GGML_TYPE_F32, 4), nullptr); // never allocated
        ggml_free(meta);
        // Ten bad calls give ten lines in the same order; a bad input is noted and skipped, and
        // the process goes on.
        EXPECT_EQ(err.text(), "velora-debug: dump_host_f32(\"h\"): null data or zero elements\n"
                              "velora-debug: dump_host_f32(\"(null)\"): null data or zero elements\n"
                              "velora-debug: dump_host_f32(\"h\"): missing shape\n"
                              "velora-debug: dump_host_f32(\"h\"): missing shape\n"
                              "velora-debug: dump_host_f32(\"h\"): non-positive shape[1]=0\n"
                              "velora-debug: dump_host_f32(\"h\"): shape product 6 != n_elem 5\n"
                              "velora-debug: dump_tensor(\"t\"): null tensor\n"
                              "velora-debug: dump_tensor(\"t\"): only fp32 supported, got f16\n"
                              "velora-debug: dump_tensor(\"t\"): tensor has 0 bytes\n"
                              "velora-debug: dump_tensor(\"t\"): tensor has no data\n");
        EXPECT_FALSE(exists(dir + "/h.f32"));
        EXPECT_FALSE(exists(dir + "/t.f32"));
    });
}

TEST(DebugDump, WriteFailures) {
    in_fresh_process([](const std::string &dir) {
        velora::debug::init();
        // The JSON file cannot be created (a directory is in the way): the raw file stays.
        ASSERT_EQ(::mkdir((dir + "/blocked.json").c_str(), 0700), 0);
        const std::vector<float> v = {1, 2};
        const int64_t shape[] = {2};
        StderrCapture err;
        velora::debug::dump_host_f32("blocked", v.data(), 2, shape, 1, nullptr);
        // The raw file is written before the description, so a failure on the second leaves the
        // first complete.
        EXPECT_EQ(read_file(dir + "/blocked.f32"), bytes_of(v));
        EXPECT_EQ(err.text(),
                  "velora-debug: dump_host_f32(\"blocked\"): cannot open " + dir + "/blocked.json for write\n");
        ::rmdir((dir + "/blocked.json").c_str());
    });
    // A directory that does not exist: nothing is written, not even the description.
    TempDir parent;
    // Only the parent directory exists; a dump does not create the missing one. The child runs
    // these lines again, so the path in its variable and the one in its expected message agree.
    const std::string missing = parent.path() + "/missing";
    in_fresh_process(
        [missing](const std::string &) {
            velora::debug::init();
            StderrCapture err;
            BackendTensor t({2}, {1, 2});
            velora::debug::dump_tensor("x", t.tensor, nullptr);
            // The message names the .f32 file because it is opened first, and after that failure
            // the description is not attempted.
            EXPECT_EQ(err.text(), "velora-debug: dump_tensor(\"x\"): cannot open " + missing + "/x.f32 for write\n");
            EXPECT_FALSE(exists(missing + "/x.json"));
        },
        missing.c_str());
}

} // namespace

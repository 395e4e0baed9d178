// Every built family of the registry, on its fixture model: the fixture loads in full and
// metadata-only, declares roles its table can serve, and answers each entry it serves on a
// one-second tone.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch.h"
#include "fixtures/fixture_registry.h"
#include "model.h"
#include "registry.h"
#include "support/temp_dir.h"
#include "velora.h"

namespace {

constexpr int k_tone_samples = 16000;

std::vector<float> tone() {
    std::vector<float> pcm(k_tone_samples);
    for (int i = 0; i < k_tone_samples; ++i)
        pcm[static_cast<size_t>(i)] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 16000.0));
    return pcm;
}

std::vector<const velora::RegistryRow *> built_rows() {
    size_t count = 0;
    const velora::RegistryRow *rows = velora::registry_rows(&count);
    std::vector<const velora::RegistryRow *> built;
    for (size_t i = 0; i < count; ++i)
        if (rows[i].table != nullptr) built.push_back(&rows[i]);
    return built;
}

// A run that hits its token cap or starts repeating keeps its result: random weights may do that.
bool run_answered(velora_status st) {
    return st == VELORA_OK || st == VELORA_ERR_OUTPUT_TRUNCATED || st == VELORA_ERR_OUTPUT_REPETITION;
}

class BuiltFamily : public ::testing::TestWithParam<const velora::RegistryRow *> {
  protected:
    velora_model *load(bool metadata_only) {
        const velora::RegistryRow &row = *GetParam();
        const velora_fixture::FixtureWriter write = velora_fixture::find_fixture_writer(row.name);
        EXPECT_NE(write, nullptr) << row.name << " has no fixture writer";
        if (write == nullptr) return nullptr;
        const std::string path = dir.file(std::string(row.name) + ".gguf");
        EXPECT_TRUE(write(path)) << row.name;
        velora_model_load_params p;
        velora_model_load_params_init(&p);
        p.metadata_only = metadata_only;
        velora_model *m = nullptr;
        EXPECT_EQ(velora_model_load_file(path.c_str(), &p, &m), VELORA_OK) << row.name;
        return m;
    }

    velora_test::TempDir dir;
};

TEST_P(BuiltFamily, TableFillsItsRequiredSlots) {
    EXPECT_TRUE(velora::arch_table_is_complete(*GetParam()->table)) << GetParam()->name;
    EXPECT_STREQ(GetParam()->table->name, GetParam()->name);
}

TEST_P(BuiltFamily, FixtureLoadsMetadataOnly) {
    velora_model *m = load(true);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->metadata_only);
    EXPECT_EQ(m->arch, GetParam()->table);
    EXPECT_STREQ(velora_model_arch_string(m), GetParam()->name);
    velora_model_free(m);
}

TEST_P(BuiltFamily, FixtureLoadsAndAnswersEachRoleOnATone) {
    velora_model *m = load(false);
    ASSERT_NE(m, nullptr);
    const velora::Arch &arch = *GetParam()->table;
    EXPECT_EQ(m->arch, &arch);
    ASSERT_NE(m->roles, 0u);
    const std::vector<float> pcm = tone();

    if (m->roles & VELORA_ROLE_ASR) {
        ASSERT_NE(arch.init_context, nullptr);
        ASSERT_NE(arch.run, nullptr);
        velora_session_params sp;
        velora_session_params_init(&sp);
        sp.n_threads = 1; // a thread pool wider than the cores the suite runs on only spins
        velora_session *s = nullptr;
        ASSERT_EQ(velora_session_init(m, &sp, &s), VELORA_OK);
        velora_run_params rp;
        velora_run_params_init(&rp);
        EXPECT_TRUE(run_answered(velora_run(s, pcm.data(), k_tone_samples, &rp))) << GetParam()->name;
        velora_session_free(s);
    }
    if (m->roles & VELORA_ROLE_DIARIZE) {
        ASSERT_NE(arch.diarize_ops, nullptr);
        velora_diarize_session *d = nullptr;
        ASSERT_EQ(velora_diarize_session_init(m, nullptr, &d), VELORA_OK);
        EXPECT_EQ(velora_diarize_run(d, pcm.data(), k_tone_samples, nullptr), VELORA_OK) << GetParam()->name;
        velora_diarize_session_free(d);
    }
    if (m->roles & VELORA_ROLE_LANGID) {
        ASSERT_NE(arch.langid_ops, nullptr);
        velora_langid_session *l = arch.langid_ops->new_session();
        ASSERT_NE(l, nullptr);
        l->model = m;
        std::vector<float> logits;
        EXPECT_EQ(arch.langid_ops->run(l, pcm.data(), k_tone_samples, logits), VELORA_OK);
        EXPECT_FALSE(logits.empty());
        delete l;
    }
    if (m->roles & VELORA_ROLE_VAD) {
        ASSERT_NE(arch.vad_ops, nullptr);
        const int frame = arch.vad_ops->frame_samples(m);
        ASSERT_GT(frame, 0);
        velora_vad_session *v = arch.vad_ops->new_session();
        ASSERT_NE(v, nullptr);
        v->model = m;
        // score takes a count of whole frames, not of samples.
        const int64_t frames = k_tone_samples / frame;
        std::vector<float> probs(static_cast<size_t>(frames), -1.0f);
        EXPECT_EQ(arch.vad_ops->score(v, pcm.data(), frames, probs.data()), VELORA_OK);
        for (float p : probs)
            EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
        delete v;
    }
    if (m->roles & VELORA_ROLE_TURN) {
        ASSERT_NE(arch.turn_ops, nullptr);
        const velora::TurnInfo info = arch.turn_ops->info(m);
        velora_turn_session *t = arch.turn_ops->new_session();
        ASSERT_NE(t, nullptr);
        t->model = m;
        float turn = 0.0f, speech = 0.0f;
        if (info.frame_samples == 0)
            EXPECT_EQ(arch.turn_ops->score_clip(t, pcm.data(), k_tone_samples, &turn), VELORA_OK);
        else // like score, step takes a count of whole frames, one output each
            EXPECT_EQ(arch.turn_ops->step(t, pcm.data(), 1, &turn, &speech), VELORA_OK);
        EXPECT_TRUE(turn >= 0.0f && turn <= 1.0f) << turn;
        delete t;
    }
    velora_model_free(m);
}

// Families that pad every clip to a window of their own (whisper, voxtral, moss's encoder chunks) or with
// silent audio tokens (voxtral_realtime), or to whole input frames (moonshine_streaming), so that no clip
// is too short for them.
bool pads_every_clip(const std::string &arch) {
    return arch == "whisper" || arch == "voxtral" || arch == "voxtral_realtime" || arch == "moonshine_streaming" ||
           arch == "moss";
}

// Families whose diarize run answers a clip shorter than one hop with no rows (status 0).
bool answers_short_clips_empty(const std::string &arch) { return arch == "nemotron3_diar"; }

// Clips from one sample up: each one is refused as too short for the family, then the next two are
// answered (a full run of each length would only cost time); one sample is too short for every
// family that does not pad.
TEST_P(BuiltFamily, ClipsTooShortForTheFamilyAreRefusedAsTooShort) {
    velora_model *m = load(false);
    ASSERT_NE(m, nullptr);
    const std::string name = GetParam()->name;
    const std::vector<float> pcm = tone();
    const int lengths[] = {1, 2, 64, 159, 160, 161, 200, 201, 256, 400, 512, 894, 895, 1000, 1600};
    auto check = [&](const char *entry, auto &&run) {
        int answered = 0;
        for (const int n : lengths) {
            const velora_status st = run(n);
            if (st == VELORA_ERR_AUDIO_TOO_SHORT) {
                EXPECT_EQ(answered, 0) << name << " " << entry << ": " << n
                                       << " samples too short after a shorter clip";
                continue;
            }
            EXPECT_TRUE(run_answered(st)) << name << " " << entry << ": " << n << " samples gave " << st;
            if (n == 1) {
                EXPECT_TRUE(pads_every_clip(name) || answers_short_clips_empty(name))
                    << name << " " << entry << " took one sample";
            }
            if (++answered == 2) break;
        }
        EXPECT_EQ(answered, 2) << name << " " << entry;
    };
    if (m->roles & VELORA_ROLE_ASR) {
        velora_session_params sp;
        velora_session_params_init(&sp);
        sp.n_threads = 1;
        velora_session *s = nullptr;
        ASSERT_EQ(velora_session_init(m, &sp, &s), VELORA_OK);
        check("run", [&](int n) {
            const velora_status st = velora_run(s, pcm.data(), n, nullptr);
            if (st == VELORA_ERR_AUDIO_TOO_SHORT) {
                EXPECT_STREQ(velora_full_text(s), "") << name << " " << n;
            }
            return st;
        });
        velora_session_free(s);
    }
    if (m->roles & VELORA_ROLE_DIARIZE) {
        velora_diarize_session *d = nullptr;
        ASSERT_EQ(velora_diarize_session_init(m, nullptr, &d), VELORA_OK);
        check("diarize", [&](int n) {
            const velora_status st = velora_diarize_run(d, pcm.data(), n, nullptr);
            if (st == VELORA_ERR_AUDIO_TOO_SHORT) {
                EXPECT_EQ(velora_diarize_n_segments(d), 0) << name << " " << n;
            }
            return st;
        });
        velora_diarize_session_free(d);
    }
    velora_model_free(m);
}

INSTANTIATE_TEST_SUITE_P(Registry, BuiltFamily, ::testing::ValuesIn(built_rows()),
                         [](const ::testing::TestParamInfo<const velora::RegistryRow *> &info) {
                             return std::string(info.param->name);
                         });

TEST(FixtureRegistry, EveryWriterBelongsToABuiltFamily) {
    for (const std::string &name : velora_fixture::fixture_names()) {
        const velora::Arch *table = velora::find_arch(name.c_str());
        EXPECT_NE(table, nullptr) << name;
    }
    // A family whose row is pending has no writer.
#define VELORA_FAMILY(gguf_name, ns)
#define VELORA_FAMILY_PENDING(gguf_name, ns) EXPECT_EQ(velora_fixture::find_fixture_writer(gguf_name), nullptr);
#include "arch/families.def"
#undef VELORA_FAMILY
#undef VELORA_FAMILY_PENDING
    EXPECT_EQ(velora_fixture::find_fixture_writer("nonexistent"), nullptr);
}

} // namespace

// A family that corrects a draft in one pass per clip has no batched run, no streaming, no extension
// kinds, no run validation and no role tables: its table leaves those slots empty.
TEST(RegistryTables, ClipOnlyFamiliesLeaveTheOtherSlotsEmpty) {
    size_t count = 0;
    const velora::RegistryRow *rows = velora::registry_rows(&count);
    for (const char *name : {"granite_speech_nar"}) {
        const velora::Arch *a = nullptr;
        for (size_t i = 0; i < count; ++i)
            if (std::string(rows[i].name) == name) a = rows[i].table;
        ASSERT_NE(a, nullptr) << name;
        EXPECT_NE(a->run, nullptr) << name;
        EXPECT_EQ(a->run_batch, nullptr) << name;
        EXPECT_EQ(a->stream_validate, nullptr) << name;
        EXPECT_EQ(a->stream_begin, nullptr) << name;
        EXPECT_EQ(a->stream_feed, nullptr) << name;
        EXPECT_EQ(a->stream_finalize, nullptr) << name;
        EXPECT_EQ(a->stream_reset, nullptr) << name;
        EXPECT_EQ(a->accepts_ext_kind, nullptr) << name;
        EXPECT_EQ(a->run_validate, nullptr) << name;
        EXPECT_TRUE(a->diarize_ops == nullptr && a->langid_ops == nullptr && a->vad_ops == nullptr &&
                    a->turn_ops == nullptr)
            << name;
    }
}

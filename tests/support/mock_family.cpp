/*
 * Puts a scriptable model family behind a hook table: free functions find the MockFamily object a
 * call belongs to and run its replacement function or a default driven by its spec and script.
 * Loader hooks find it by architecture name, hooks with a model by the table's address, and role
 * calls without a model fall back to the newest family. These lookups share globals under one
 * mutex, filled by the constructor and cleared by the destructor. By default, loading builds a
 * MockModel and its weights, init_context makes a MockSession on it, and a run copies the script
 * into the session's result.
 */
#include "support/mock_family.h"

#include <memory>
#include <mutex>

#include "metadata.h"
#include "testing/arch_seam.h"

namespace velora_test {
namespace {

// Guards both maps and g_latest. It is not recursive, so it is held for a lookup or an update
// only, not while a hook runs.
std::mutex g_mutex;
std::map<const velora::Arch *, MockFamily *> g_by_table;
std::map<std::string, MockFamily *> g_by_name;
MockFamily *g_latest = nullptr;

MockFamily *by_name(const std::string &name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_by_name.find(name);
    return it == g_by_name.end() ? nullptr : it->second;
}

MockFamily *latest() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_latest;
}

// Role sessions may carry no model, and a model may use a table no mock owns; both cases fall back
// to the newest family, which must then still be alive.
MockFamily *of_session(const velora::SessionCore *s) {
    MockFamily *f = s != nullptr ? MockFamily::of(s->model) : nullptr;
    return f != nullptr ? f : latest();
}

// --- recognition hooks -------------------------------------------------------------------------

velora_status t_load_header(velora::Loader &l, const velora_model_load_params *p, velora_model **out) {
    // No model exists yet, so the family is found by the loader's architecture string.
    MockFamily *f = by_name(l.arch);
    // Counted before the hook is chosen, so replaced hooks and failed loads count too.
    ++f->load_header_calls;
    return f->on_load_header ? f->on_load_header(l, p, out) : f->default_load_header(l, p, out);
}

velora_status t_load_weights(velora::Loader &l, const velora_model_load_params *p, velora_model *m) {
    MockFamily *f = by_name(l.arch);
    ++f->load_weights_calls;
    return f->on_load_weights ? f->on_load_weights(l, p, m) : f->default_load_weights(l, p, m);
}

velora_status t_init_context(velora_model *m, const velora_session_params *p, velora_session **out) {
    MockFamily *f = MockFamily::of(m);
    ++f->init_context_calls;
    return f->on_init_context ? f->on_init_context(m, p, out) : f->default_init_context(m, p, out);
}

velora_status t_run(velora_session *s, const float *pcm, int n, const velora_run_params *p) {
    MockFamily *f = MockFamily::of(s->model);
    return f->on_run ? f->on_run(s, pcm, n, p) : f->default_run(s, pcm, n, p);
}

velora_status t_run_batch(velora_session *s, const float *const *pcm, const int *n, int count,
                          const velora_run_params *p) {
    MockFamily *f = MockFamily::of(s->model);
    if (f->on_run_batch) return f->on_run_batch(s, pcm, n, count, p);
    // Without a batch replacement each item goes through the run replacement or the default run,
    // up to the first status that is not VELORA_OK. Default runs overwrite the same session
    // result, so the last item's remains; a count of 0 succeeds and changes nothing.
    for (int i = 0; i < count; ++i) {
        const velora_status st = f->on_run ? f->on_run(s, pcm[i], n[i], p) : f->default_run(s, pcm[i], n[i], p);
        if (st != VELORA_OK) return st;
    }
    return VELORA_OK;
}

velora_status t_stream_validate(const velora_session *s, const velora_run_params *rp, const velora_stream_params *sp) {
    MockFamily *f = MockFamily::of(s->model);
    return f->on_stream_validate ? f->on_stream_validate(s, rp, sp) : VELORA_OK;
}

velora_status t_stream_begin(velora_session *s, const velora_run_params *rp, const velora_stream_params *sp) {
    MockFamily *f = MockFamily::of(s->model);
    return f->on_stream_begin ? f->on_stream_begin(s, rp, sp) : VELORA_OK;
}

velora_status t_stream_feed(velora_session *s, const float *pcm, int n, velora_stream_update *u) {
    MockFamily *f = MockFamily::of(s->model);
    return f->on_stream_feed ? f->on_stream_feed(s, pcm, n, u) : VELORA_OK;
}

velora_status t_stream_finalize(velora_session *s, velora_stream_update *u) {
    MockFamily *f = MockFamily::of(s->model);
    if (f->on_stream_finalize) return f->on_stream_finalize(s, u);
    // The default feed leaves the result alone, so the whole script appears here at once.
    f->apply_script(*s);
    return VELORA_OK;
}

void t_stream_reset(velora_session *s) {
    MockFamily *f = MockFamily::of(s->model);
    if (f->on_stream_reset) f->on_stream_reset(s);
}

bool t_accepts_ext_kind(const velora_model *m, velora_ext_slot slot, uint32_t kind) {
    MockFamily *f = MockFamily::of(m);
    if (f->on_accepts_ext_kind) return f->on_accepts_ext_kind(m, slot, kind);
    return f->accepted_ext.count({static_cast<int>(slot), kind}) != 0;
}

velora_status t_run_validate(const velora_session *s, const velora_run_params *p) {
    MockFamily *f = MockFamily::of(s->model);
    return f->on_run_validate ? f->on_run_validate(s, p) : VELORA_OK;
}

// --- role operations ---------------------------------------------------------------------------

int t_max_speakers(const velora_model *m) {
    MockFamily *f = MockFamily::of(m);
    return f != nullptr ? f->max_speakers : latest()->max_speakers;
}

velora_diarize_session *t_diarize_new_session() { return new MockDiarizeSession(); }

velora_status t_diarize_run_validate(const velora_diarize_params *p) {
    MockFamily *f = latest();
    return f->on_diarize_run_validate ? f->on_diarize_run_validate(p) : VELORA_OK;
}

velora_status t_diarize_run(velora_diarize_session *s, const float *pcm, int n, const velora_diarize_params *p,
                            velora::DiarizeProbs &out) {
    MockFamily *f = of_session(s);
    // Counted before any replacement is called, whereas MockSession's counter is raised in
    // default_run. A session of another class passes uncounted.
    if (auto *ms = dynamic_cast<MockDiarizeSession *>(s)) ++ms->runs;
    if (f->on_diarize_run) return f->on_diarize_run(s, pcm, n, p, out);
    out = f->diarize_script;
    return VELORA_OK;
}

velora_status t_diarize_stream_begin(velora_diarize_session *, const velora_diarize_params *) { return VELORA_OK; }

velora_status t_diarize_stream_feed(velora_diarize_session *s, const float *, int, velora::DiarizeProbs &out) {
    // The audio is ignored and each feed hands out the whole script, so two feeds deliver it
    // twice.
    out = of_session(s)->diarize_script;
    return VELORA_OK;
}

velora_status t_diarize_stream_flush(velora_diarize_session *, velora::DiarizeProbs &out) {
    // Resets out, so a flush repeats nothing of the script that the feeds gave.
    out = velora::DiarizeProbs();
    return VELORA_OK;
}

void t_diarize_stream_reset(velora_diarize_session *) {}

velora_langid_session *t_langid_new_session() { return new MockLangidSession(); }

velora_status t_langid_run(velora_langid_session *, const float *, int, std::vector<float> &logits) {
    logits.assign(1, 0.0f);
    return VELORA_OK;
}

int t_vad_frame_samples(const velora_model *m) {
    MockFamily *f = MockFamily::of(m);
    return (f != nullptr ? f : latest())->vad_frame_samples;
}

velora_vad_session *t_vad_new_session() { return new MockVadSession(); }

void t_vad_reset(velora_vad_session *) {}

velora_status t_vad_score(velora_vad_session *s, const float *, int64_t n, float *probabilities) {
    const int frame = of_session(s)->vad_frame_samples;
    // Writes one score per whole frame and ignores the tail: 1300 samples at 512 a frame give 2
    // values. Testing frame first avoids a division by zero and writes nothing for a size of 0 or
    // less.
    for (int64_t i = 0; frame > 0 && i < n / frame; ++i)
        probabilities[i] = 0.5f;
    return VELORA_OK;
}

velora::TurnInfo t_turn_info(const velora_model *m) {
    MockFamily *f = MockFamily::of(m);
    return (f != nullptr ? f : latest())->turn_info;
}

velora_turn_session *t_turn_new_session() { return new MockTurnSession(); }

velora_status t_turn_score_clip(velora_turn_session *, const float *, int64_t, float *probability) {
    *probability = 0.5f;
    return VELORA_OK;
}

void t_turn_reset(velora_turn_session *) {}

velora_status t_turn_step(velora_turn_session *, const float *, int64_t, float *turn, float *speech) {
    *turn = 0.5f;
    *speech = 0.5f;
    return VELORA_OK;
}

velora_status t_turn_step_batch(velora_turn_session **, int n_sessions, int, const float *const *, float *turn,
                                float *speech) {
    for (int i = 0; i < n_sessions; ++i)
        turn[i] = speech[i] = 0.5f;
    return VELORA_OK;
}

} // namespace

// Word i starts at start_ms + i * word_ms. The words "a" and "b" with 500 ms each from 200 span
// 200 to 700 and 700 to 1200, get tokens 100 and 101, and share one segment "a b" from 200 to
// 1200. With no words the segment is still added, with empty text and equal start and end.
ScriptedResult ScriptedResult::from_words(const std::vector<std::string> &words, int64_t word_ms, int64_t start_ms,
                                          const std::string &language) {
    ScriptedResult r;
    r.language = language;
    const int32_t n = static_cast<int32_t>(words.size());
    for (int32_t i = 0; i < n; ++i) {
        const int64_t t0 = start_ms + i * word_ms;
        if (i > 0) r.full_text += " ";
        r.full_text += words[i];
        r.words.push_back({words[i], t0, t0 + word_ms, 0, i, 1});
        r.tokens.push_back({100 + i, words[i], 0.9f, t0, t0 + word_ms, 0, i});
    }
    r.raw_text = r.full_text;
    r.segments.push_back({r.full_text, start_ms, start_ms + n * word_ms, 0, n, 0, n, 0});
    return r;
}

MockModel::~MockModel() {
    // The weights were loaded through the plan's backends, so the storage is reset while those
    // still exist and the plan is released last.
    storage.reset();
    if (weights_ctx != nullptr) ggml_free(weights_ctx);
    plan.release();
}

MockFamily::MockFamily(const char *family_name) : name(family_name) {
    arch = velora::Arch{};
    // Points into this object's own name string, so the table must not be used after the family is
    // destroyed.
    arch.name = name.c_str();
    arch.load_header = t_load_header;
    arch.load_weights = t_load_weights;
    arch.init_context = t_init_context;
    arch.run = t_run;
    arch.run_batch = t_run_batch;
    arch.stream_validate = t_stream_validate;
    arch.stream_begin = t_stream_begin;
    arch.stream_feed = t_stream_feed;
    arch.stream_finalize = t_stream_finalize;
    arch.stream_reset = t_stream_reset;
    arch.accepts_ext_kind = t_accepts_ext_kind;
    arch.run_validate = t_run_validate;
    diarize_ops = {t_max_speakers,         t_diarize_new_session, t_diarize_run_validate, t_diarize_run,
                   t_diarize_stream_begin, t_diarize_stream_feed, t_diarize_stream_flush, t_diarize_stream_reset};
    langid_ops = {nullptr, t_langid_new_session, t_langid_run};
    vad_ops = {t_vad_frame_samples, t_vad_new_session, t_vad_reset, t_vad_score, nullptr};
    turn_ops = {t_turn_info, t_turn_new_session, t_turn_score_clip, t_turn_reset, t_turn_step, t_turn_step_batch};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_by_table[&arch] = this;
        g_by_name[name] = this;
        g_latest = this;
    }
    // The maps are filled first, so a hook can find its family as soon as the table is registered.
    // The lock is already dropped here because the hooks take the same mutex.
    velora::testing::register_arch(&arch);
}

MockFamily::~MockFamily() {
    // The table is withdrawn before the entries its hooks look up are erased.
    velora::testing::unregister_arch(name.c_str());
    std::lock_guard<std::mutex> lock(g_mutex);
    g_by_table.erase(&arch);
    auto it = g_by_name.find(name);
    // A newer family of the same name may have taken over this entry, which must then stay.
    if (it != g_by_name.end() && it->second == this) g_by_name.erase(it);
    if (g_latest == this) g_latest = nullptr;
}

MockFamily *MockFamily::of(const velora_model *model) {
    if (model == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_by_table.find(model->arch);
    return it == g_by_table.end() ? nullptr : it->second;
}

void MockFamily::add_to(GgufFixture &fixture) const {
    fixture.set_str("general.architecture", name);
    for (const MockTensor &t : spec.tensors)
        fixture.add_random_tensor(t.name, t.type, t.ne);
}

bool MockFamily::write_gguf(const std::string &path, const std::function<void(GgufFixture &)> &extra) const {
    GgufFixture fixture;
    if (extra) extra(fixture);
    add_to(fixture);
    return fixture.write(path);
}

velora_status MockFamily::default_load_header(velora::Loader &loader, const velora_model_load_params *params,
                                              velora_model **out) {
    auto m = std::make_unique<MockModel>();
    m->arch = &arch;
    m->roles = spec.roles;
    m->features = spec.features;
    m->variant = loader.variant.empty() ? spec.default_variant : loader.variant;
    m->loader_path = loader.path;
    m->loader_arch = loader.arch;
    m->loader_variant = loader.variant;
    if (params != nullptr) m->load_params = *params;
    m->caps.lang_detect = spec.lang_detect;
    m->caps.translate = spec.translate;
    m->caps.streaming = spec.streaming;
    m->caps.timestamp_kind = spec.timestamp_kind;
    m->caps.max_audio_ms = spec.max_audio_ms;
    if (!spec.languages.empty()) m->set_languages(spec.languages);
    m->lm_context = spec.lm_context;
    if (spec.read_metadata) {
        // Runs after the spec's values are set, so whatever the file's keys write here replaces
        // them. On failure the unique_ptr frees the model and out is not written.
        velora_status st = velora::read_capability_kv(loader.gguf, m->caps);
        if (st == VELORA_OK) st = velora::read_languages_kv(loader.gguf, *m);
        if (st != VELORA_OK) return st;
    }
    *out = m.release();
    return VELORA_OK;
}

velora_status MockFamily::default_load_weights(velora::Loader &loader, const velora_model_load_params *params,
                                               velora_model *model) {
    auto *m = dynamic_cast<MockModel *>(model);
    // A replaced load_header may have built a model of another class, which has none of the
    // members filled below.
    if (m == nullptr || params == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = velora::load_common::init_backends(params->backend, params->device, name.c_str(), m->plan);
    if (st != VELORA_OK) return st;
    m->primary_backend = m->plan.primary;
    m->backend_name = ggml_backend_name(m->plan.primary);
    if (!spec.tensors.empty()) {
        // With no_alloc the context holds tensor descriptors but no data, so it needs one overhead
        // per tensor plus one spare: 2 tensors reserve 3.
        ggml_init_params ip = {(spec.tensors.size() + 1) * ggml_tensor_overhead(), nullptr, /*no_alloc=*/true};
        m->weights_ctx = ggml_init(ip);
        for (const MockTensor &t : spec.tensors) {
            ggml_tensor *tensor = ggml_new_tensor(m->weights_ctx, t.type, static_cast<int>(t.ne.size()), t.ne.data());
            ggml_set_name(tensor, t.name.c_str());
        }
        m->storage.converted_by_family = spec.converted_by_family;
        st = velora::load_common::load_weights(loader.path, loader.gguf, m->weights_ctx, m->plan, params, name.c_str(),
                                               m->storage);
        // Nothing is freed here: the context, storage and plan belong to the model, whose
        // destructor releases them.
        if (st != VELORA_OK) return st;
        // Each tensor is looked up again by name, type and shape, and a miss fails the load. The
        // stored pointers end with weights_ctx.
        for (const MockTensor &t : spec.tensors) {
            ggml_tensor *tensor =
                velora::weights::find_tensor(m->weights_ctx, t.name.c_str(), {t.type}, t.ne, name.c_str());
            if (tensor == nullptr) return VELORA_ERR_GGUF_LOAD;
            m->tensors[t.name] = tensor;
        }
    }
    m->weights_loaded = true;
    return VELORA_OK;
}

velora_status MockFamily::default_init_context(velora_model *model, const velora_session_params *params,
                                               velora_session **out) {
    if (model == nullptr || model->arch != &arch || params == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<MockSession>();
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // n_ctx is read only if the caller's struct_size is at least 20; for a smaller struct the
    // session keeps the value it was constructed with.
    if (params->struct_size >= 20) s->n_ctx = params->n_ctx;
    *out = s.release();
    return VELORA_OK;
}

velora_status MockFamily::default_run(velora_session *s, const float *, int n, const velora_run_params *params) {
    // Recorded before the abort check, so an aborted run still counts but leaves the result as it
    // was.
    if (auto *ms = dynamic_cast<MockSession *>(s)) {
        ++ms->runs;
        ms->last_n_samples = n;
        if (params != nullptr) ms->last_run_params = *params;
    }
    if (s->abort_requested()) return VELORA_ERR_ABORTED;
    // The result is filled even when script.status is an error, so a test can pair a failure with
    // partial text.
    apply_script(*s);
    return script.status;
}

// Fields are assigned, not appended, so each run replaces the previous result and the script stays
// usable for the next.
void MockFamily::apply_script(velora_session &s) const {
    s.result.full_text = script.full_text;
    s.result.raw_text = script.raw_text;
    s.result.language = script.language;
    s.result.timestamp_kind = script.timestamp_kind;
    s.result.segments = script.segments;
    s.result.words = script.words;
    s.result.tokens = script.tokens;
    s.result.speaker_segments = script.speaker_segments;
    s.result.result_valid = script.valid;
}

} // namespace velora_test

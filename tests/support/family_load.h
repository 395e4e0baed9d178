// Loading a family's model for its tests: through the family's header and weight hooks, or from a
// fixture written to a scratch file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "support/temp_dir.h"
#include "velora.h"

namespace velora_test {

// Frees a model through the library's entry, velora_model_free.
struct ModelFree {
    void operator()(velora_model *m) const { velora_model_free(m); }
};

// A family's model as the library hands it out, freed through the library.
template <class Model> using LibraryModelPtr = std::unique_ptr<Model, ModelFree>;

// load_header, then load_weights unless header_only; `out` keeps the model only when both succeed.
template <class Model, class LoadHeader, class LoadWeights>
velora_status load_through_hooks(const std::string &path, std::unique_ptr<Model> &out, bool header_only,
                                 const velora_model_load_params *params, LoadHeader load_header,
                                 LoadWeights load_weights) {
    out.reset();
    velora::Loader loader;
    velora_status st = loader.open(path.c_str());
    if (st != VELORA_OK) return st;
    velora_model *m = nullptr;
    st = load_header(loader, params, &m);
    if (st != VELORA_OK) {
        delete m;
        return st;
    }
    std::unique_ptr<Model> model(static_cast<Model *>(m));
    if (!header_only) {
        st = load_weights(loader, params, model.get());
        if (st != VELORA_OK) return st;
    }
    out = std::move(model);
    return VELORA_OK;
}

// Writes the fixture as `file` in a scratch directory and calls load(path) on it; a fixture that
// cannot be written gives VELORA_ERR_FILE_NOT_FOUND.
template <class Fixture, class Load>
velora_status load_written(const Fixture &fx, const typename Fixture::Options &o, const char *file, Load load) {
    TempDir dir;
    const std::string path = dir.file(file);
    if (!fx.write(path, o)) return VELORA_ERR_FILE_NOT_FOUND;
    return load(path);
}

// The model `load` puts into the pointer it is given, loaded by the first call that finds the pointer
// empty and kept for the process. Each call site passes its own lambda, so each holds its own model.
template <class ModelPtr, class Load> typename ModelPtr::element_type &load_once(Load load) {
    static ModelPtr model;
    if (model == nullptr) load(model);
    return *model;
}

// The model `load(m)` puts into an empty pointer, or NULL when it fails.
template <class ModelPtr, class Load> ModelPtr loaded_or_null(Load load) {
    ModelPtr m;
    if (load(m) != VELORA_OK) return nullptr;
    return m;
}

// The family's fixture writer of its profile's compact() shape, built by the first call and kept for
// the process.
template <class Fixture, class Profile> const Fixture &compact_fixture() {
    static const Fixture fx(Profile::compact());
    return fx;
}

// A session from the family's `new_session` hook, bound to `model` and run on `n_threads` threads.
template <class Session, class Model, class NewSession>
std::unique_ptr<Session> bound_session(NewSession new_session, const Model &model, int n_threads) {
    std::unique_ptr<Session> s(static_cast<Session *>(new_session()));
    s->model = const_cast<Model *>(&model);
    s->n_threads = n_threads;
    return s;
}

// A session from the family's `init_context` hook on one thread, with the KV type and context size
// given (0: the model's); NULL when the hook refuses.
template <class SessionPtr, class Model, class InitContext>
SessionPtr one_thread_session(InitContext init_context, Model &model, int32_t kv_type = 0, int32_t n_ctx = 0) {
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = 1;
    sp.kv_type = kv_type;
    sp.n_ctx = n_ctx;
    velora_session *s = nullptr;
    if (init_context(&model, &sp, &s) != VELORA_OK) return nullptr;
    return SessionPtr(static_cast<typename SessionPtr::element_type *>(s));
}

// Run parameters at their defaults but for the language (NULL: the model's choice).
inline velora_run_params run_params_in(const char *language) {
    velora_run_params p;
    velora_run_params_init(&p);
    p.language = language;
    return p;
}

// The arrays of a run_batch call over `clips`: each clip's samples (NULL for an empty clip) and count.
struct ClipBatch {
    explicit ClipBatch(const std::vector<std::vector<float>> &clips) {
        for (const std::vector<float> &c : clips) {
            pcm.push_back(c.empty() ? nullptr : c.data());
            n.push_back(static_cast<int>(c.size()));
        }
    }
    // The same with the clips that `null` marks passed as NULL, their counts kept, and every other
    // clip's data as it is (empty ones too).
    ClipBatch(const std::vector<std::vector<float>> &clips, const std::vector<bool> &null) {
        for (size_t i = 0; i < clips.size(); ++i) {
            pcm.push_back(i < null.size() && null[i] ? nullptr : clips[i].data());
            n.push_back(static_cast<int>(clips[i].size()));
        }
    }
    int count() const { return static_cast<int>(n.size()); }

    std::vector<const float *> pcm;
    std::vector<int> n;
};

// The family's `run_batch` hook over `clips` on a session whose result sets are cleared first.
template <class RunBatch, class Session>
velora_status run_clip_batch(RunBatch run_batch, Session *s, const std::vector<std::vector<float>> &clips,
                             const velora_run_params *p) {
    s->result_sets.clear();
    const ClipBatch b(clips);
    return run_batch(s, b.pcm.data(), b.n.data(), b.count(), p);
}

// Loads `path` through the library's entry, velora_model_load_file, with `params` (NULL: the
// defaults); `out` keeps the model, cast to the family's type, only on success.
template <class ModelPtr>
velora_status load_through_library(const std::string &path, ModelPtr &out, const velora_model_load_params *params) {
    out.reset();
    velora_model *m = nullptr;
    const velora_status st = velora_model_load_file(path.c_str(), params, &m);
    if (st == VELORA_OK) out.reset(static_cast<typename ModelPtr::element_type *>(m));
    return st;
}

// load_through_library with the default parameters but for metadata_only.
template <class ModelPtr>
velora_status load_through_library(const std::string &path, ModelPtr &out, bool metadata_only) {
    velora_model_load_params p;
    velora_model_load_params_init(&p);
    p.metadata_only = metadata_only;
    return load_through_library(path, out, &p);
}

// A session from the family's init_context hook with `n_threads`, `kv_type` and `n_ctx`; NULL when
// the hook refuses.
template <class InitContext>
std::unique_ptr<velora_session> init_session(InitContext init_context, velora_model &model, int n_threads, int kv_type,
                                             int n_ctx) {
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = n_threads;
    sp.kv_type = kv_type;
    sp.n_ctx = n_ctx;
    velora_session *s = nullptr;
    if (init_context(&model, &sp, &s) != VELORA_OK) return nullptr;
    return std::unique_ptr<velora_session>(s);
}

} // namespace velora_test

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

// A session from the family's `new_session` hook, bound to `model` and run on `n_threads` threads.
template <class Session, class Model, class NewSession>
std::unique_ptr<Session> bound_session(NewSession new_session, const Model &model, int n_threads) {
    std::unique_ptr<Session> s(static_cast<Session *>(new_session()));
    s->model = const_cast<Model *>(&model);
    s->n_threads = n_threads;
    return s;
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

// A deterministic test clip of n samples: a tone whose pitch follows the seed, with a little noise.
std::vector<float> seeded_clip(int n, uint32_t seed);

} // namespace velora_test

/*
 * Loads a model file, makes a session on it and passes audio through that session for its text,
 * releasing both handles at the end.
 */
#include "support/library_session.h"

namespace velora_test {

LibrarySession::~LibrarySession() {
    // The session goes first because it was made on the model.
    velora_session_free(session);
    velora_model_free(model);
}

velora_status LibrarySession::open_file(const std::string &path, int threads) {
    velora_status st = velora_model_load_file(path.c_str(), nullptr, &model);
    // No session is tried after a failed load; if only the session fails, the destructor still
    // frees the model.
    if (st != VELORA_OK) return st;
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = threads;
    return velora_session_init(model, &sp, &session);
}

velora_status LibrarySession::run(const std::vector<float> &pcm, const char *language) {
    velora_run_params p;
    velora_run_params_init(&p);
    p.language = language;
    return velora_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

std::string LibrarySession::text() const {
    const char *t = velora_full_text(session);
    return t != nullptr ? t : "";
}

} // namespace velora_test

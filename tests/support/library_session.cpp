#include "support/library_session.h"

namespace velora_test {

LibrarySession::~LibrarySession() {
    velora_session_free(session);
    velora_model_free(model);
}

velora_status LibrarySession::open_file(const std::string &path, int threads) {
    velora_status st = velora_model_load_file(path.c_str(), nullptr, &model);
    if (st != VELORA_OK) return st;
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = threads;
    return velora_session_init(model, &sp, &session);
}

} // namespace velora_test

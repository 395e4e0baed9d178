// Model loading and model queries.
#include "helper/bindings/model.h"

#include "helper/bindings/convert.h"
#include "helper/bindings/version.h"

namespace velora::model {
namespace {

// Copies each string, so the result does not depend on the library's memory. A null list or a
// count of zero or less gives an empty vector, and a null entry becomes "".
std::vector<std::string> copy_list(const char *const *list, int32_t n) {
    std::vector<std::string> out;
    if (list == nullptr || n <= 0) return out;
    out.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        out.push_back(types::from_c(list[i]));
    return out;
}

} // namespace

// Runs when the last share goes, whether a Model or a session holds it.
ModelInner::~ModelInner() { velora_model_free(handle); }

ModelOptions::ModelOptions() { velora_model_load_params_init(&params); }

Result<Model> Model::load(const std::string &path, const ModelOptions &options) {
    // Both checks come before the library is asked to load anything, so a version mismatch is
    // reported even when the path is bad too.
    if (auto e = version::ensure_compatible()) return std::move(*e);
    if (auto e = types::check_c_string(path)) return std::move(*e);
    velora_model *handle = nullptr;
    const velora_status st = velora_model_load_file(path.c_str(), &options.params, &handle);
    if (st != VELORA_OK) {
        // No ModelInner owns the handle yet, so the failed load is cleaned up here.
        velora_model_free(handle);
        return error::error_for_status(st, "load " + path);
    }
    return Model(std::make_shared<ModelInner>(handle));
}

std::string Model::arch() const { return types::from_c(velora_model_arch_string(handle())); }

std::string Model::backend() const { return types::from_c(velora_model_backend(handle())); }

Result<velora_types::session::Capabilities> Model::capabilities() const {
    velora_capabilities c;
    // Has to run before the query, which receives the prepared record.
    velora_capabilities_init(&c);
    const velora_status st = velora_model_get_capabilities(handle(), &c);
    if (st != VELORA_OK) return error::error_for_status(st, "capabilities");
    velora_types::session::Capabilities out;
    out.sample_rate = c.sample_rate;
    // The lists are copied while the numbers are taken over directly, so the returned value stays
    // usable after the model is freed.
    out.languages = copy_list(c.languages, c.n_languages);
    out.lang_detect = c.lang_detect;
    out.translate = c.translate;
    out.streaming = c.streaming;
    out.realtime = c.realtime;
    out.max_audio_ms = c.max_audio_ms;
    // A kind outside 0 to 4, such as 7, is stored as 0.
    out.timestamp_kind = types::timestamp_kind(c.timestamp_kind);
    out.translate_targets = copy_list(c.translate_targets, c.n_translate_targets);
    return out;
}

} // namespace velora::model

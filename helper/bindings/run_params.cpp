// Run record builder.
#include "helper/bindings/run_params.h"

#include "helper/bindings/convert.h"

namespace velora::session {
namespace {

// Copies an optional string into the keep-alive after checking it for NUL bytes.
Status keep(const std::optional<std::string> &in, std::optional<std::string> &out) {
    // A nullopt Status means success. An absent option leaves `out` empty and later gives a null
    // pointer, while a present but empty string gives a pointer to an empty C string.
    if (!in) return std::nullopt;
    if (auto e = types::check_c_string(*in)) return e;
    out = *in;
    return std::nullopt;
}

const char *c_str_or_null(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }

} // namespace

Result<BuiltRun> build_run_params(const velora_types::session::RunOptions &o) {
    BuiltRun built;
    // The strings live behind a unique_ptr because short text can sit inside the std::string
    // object itself. Moving `built` moves just the owner, so the addresses stored in `params` stay
    // correct.
    built.keepalive = std::make_unique<PromptingKeepalive>();
    PromptingKeepalive &k = *built.keepalive;
    velora_run_params &p = built.params;
    // The initialiser has to run before the assignments, or it would overwrite them.
    velora_run_params_init(&p);
    p.task = o.task;
    p.timestamps = o.timestamps;
    p.pnc = o.pnc;
    p.itn = o.itn;
    p.diarize = o.diarize;
    p.keep_special_tokens = o.keep_special_tokens;
    p.speculative_draft_count = o.speculative_draft_count;
    p.transcript_style = o.transcript_style;

    if (auto e = keep(o.language, k.language)) return std::move(*e);
    if (auto e = keep(o.target_language, k.target_language)) return std::move(*e);
    k.terms.reserve(o.vocabulary.size());
    for (const auto &term : o.vocabulary) {
        if (auto e = types::check_c_string(term)) return std::move(*e);
        k.terms.push_back(term);
    }
    if (auto e = keep(o.prompt, k.prompt)) return std::move(*e);
    if (auto e = keep(o.prefix, k.prefix)) return std::move(*e);
    if (o.extension) {
        Result<family::RunExtRaw> ext = family::materialize(*o.extension);
        if (!ext) return std::move(ext.error());
        k.extension.emplace(std::move(ext.value()));
    }
    // Guards the narrowing of the term count to int32_t further down.
    if (auto e = types::check_length(k.terms.size())) return std::move(*e);

    // Pointers are taken only here, once the strings in the keep-alive have stopped changing.
    p.language = c_str_or_null(k.language);
    p.target_language = c_str_or_null(k.target_language);
    p.prompt = c_str_or_null(k.prompt);
    p.prefix = c_str_or_null(k.prefix);
    p.ext = k.extension ? k.extension->ext() : nullptr;
    // Needs its own pass after `terms` is complete: had the vector reallocated while filling,
    // pointers taken earlier would dangle.
    k.term_pointers.reserve(k.terms.size());
    for (const auto &t : k.terms)
        k.term_pointers.push_back(t.c_str());
    // An empty vocabulary is passed as a null array with a count of 0.
    p.vocabulary = k.term_pointers.empty() ? nullptr : k.term_pointers.data();
    p.n_vocabulary = static_cast<int32_t>(k.term_pointers.size());
    return Result<BuiltRun>(std::move(built));
}

} // namespace velora::session

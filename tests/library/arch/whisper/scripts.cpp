/*
 * Builds scripted decoders in which the last token decides the logits of the next, and encodes
 * text with the fixture's own vocabulary. The scripts rely on the decoder's timestamp rules to
 * choose between competing successors.
 */
#include "scripts.h"

#include <stdexcept>

#include "common/text/tokenizer.h"
#include "gguf.h"
#include "support/temp_dir.h"

namespace whisper_test {

ScriptedWhisper two_segments() {
    ScriptedWhisper w;
    const auto &t = w.tokens();
    w.chain({t.transcribe, w.ts(0), 'H', 'i', w.ts(20)});
    // One row serves both visits to ts(20): after text the rules bar 'Y', so the timestamp
    // repeats; after the pair they bar timestamps, so 'Y' wins despite 15 against 20.
    w.after(w.ts(20), {{w.ts(20), 20.0f}, {'Y', 15.0f}});
    w.chain({'Y', 'o', w.ts(40), t.eot});
    return w;
}

ScriptedWhisper unfinished_tail() {
    ScriptedWhisper w;
    const auto &t = w.tokens();
    w.chain({t.transcribe, w.ts(0), 'H', 'i', w.ts(20)});
    w.after(w.ts(20), {{w.ts(20), 20.0f}, {'Y', 15.0f}});
    w.chain({'Y', 'o', t.eot});
    return w;
}

ScriptedWhisper sampled_loop() {
    ScriptedWhisper w;
    const auto &t = w.tokens();
    w.chain({t.transcribe, w.ts(0), 'a'});
    // Between these two, sampling at temperature 1 picks 'b' about 27% of the time, 1/(1+e).
    w.after('a', {{'a', 20.0f}, {'b', 19.0f}});
    w.chain({'b', w.ts(10), t.eot});
    return w;
}

std::vector<int32_t> fixture_encode(const std::string &text) {
    // Built on the first call and then reused; if the lambda throws, the next call tries again.
    static const velora::Tokenizer vocab = [] {
        velora_test::TempDir dir;
        const std::string path = dir.file("vocab.gguf");
        velora_test::WhisperFixture::GgufOptions options;
        options.with_tensors = false;
        if (!velora_test::WhisperFixture(velora_test::WhisperProfile::compact()).write_gguf(path, options))
            throw std::runtime_error("cannot write the vocabulary");
        gguf_init_params params = {true, nullptr};
        gguf_context *ctx = gguf_init_from_file(path.c_str(), params);
        velora::Tokenizer tok;
        const velora_status st = ctx != nullptr ? tok.load(ctx) : VELORA_ERR_GGUF_LOAD;
        // Freed before the status check so that a failed load does not leak the context.
        if (ctx != nullptr) gguf_free(ctx);
        if (st != VELORA_OK) throw std::runtime_error("cannot load the vocabulary");
        tok.pre = "gpt2"; // as the whisper loader sets it
        return tok;
    }();
    std::vector<int32_t> ids;
    if (vocab.encode(text, ids) != VELORA_OK) throw std::runtime_error("cannot encode " + text);
    return ids;
}

} // namespace whisper_test

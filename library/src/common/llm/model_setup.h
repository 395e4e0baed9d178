// What the audio-LLM families' loaders share around their own keys: the optional window counts read
// under the family's name, the file's log-mel front end, and the tokenizer checked against the decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "arch.h"
#include "common/audio/frontend_keys.h"
#include "common/audio/mel.h"
#include "common/text/tokenizer.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace llm {

// An optional_count reader (absent leaves the value) whose refusal reads "<caller>: \"<key>\" has
// wrong type": a value of another type, or one past the 32-bit signed range.
std::function<velora_status(const char *key, int32_t &out)> family_count_reader(const gguf_context *ctx,
                                                                                const char *caller);

// The file's log-mel front end: mel_config of `fe` with the file's optional "frontend.mel_filterbank"
// (num_mels x (n_fft / 2 + 1)) and "frontend.window" (win_length) tables, absent ones left to the front
// end; `mel` is (re)built. 4 when a table is there but cannot be read at its size.
velora_status install_file_mel(const Loader &loader, const FrontendHParams &fe, const char *caller,
                               std::optional<MelFrontend> &mel);

// The tokenizer's piece count against the decoder's vocabulary, then its end token: 0, or 4 after
// "<caller>: tokenizer vocab (%d) != decoder vocab_size (%d)" or "<caller>: GGUF tokenizer has no
// eos_token_id".
velora_status check_tokenizer_vocab(const Tokenizer &vocab, int32_t vocab_size, const char *caller);

} // namespace llm
} // namespace velora

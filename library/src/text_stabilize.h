// Stream text stabilisation: turns the moving hypothesis of a stream into committed text, which only
// grows, and a tail that may still change, and reports observable changes in the update record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "velora.h"

namespace velora {

// How a family's stable point is found (its table's stream_text): 0 agreement between successive
// hypotheses, 1 and 2 the family reports its stable token, word and segment counts; 0 for an
// architecture that is unknown or not built.
int stream_stable_prefix_impl_for_arch(const char *arch_name);

// Moves `pos` back to the first byte of the UTF-8 character it falls in (0 stays 0).
size_t back_off_to_char_start(const std::string &text, size_t pos);

struct StreamTextChange {
    bool committed_changed = false;
    bool tail_changed = false;
};

// Whether the full text differs from what the previous stream call left, which it then remembers.
// Reads only the bytes after what the hook kept (stream_kept_text).
bool note_hypothesis(velora_session *s);

// Updates committed text, tail and stable length from the session's current hypothesis. The tokens
// and bytes the hook kept (stream_kept_tokens, stream_kept_text) are not read again, so a feed that
// appends costs what it adds.
StreamTextChange apply_stream_text_policy(velora_session *s, bool final);

// Raises the revision on an observable change and fills the change fields of `update` (may be NULL).
void publish_observable_delta(velora_session *s, velora_stream_update *update, int32_t revision_before,
                              bool text_changed, bool valid_before, bool committed_changed, bool tail_changed);

} // namespace velora

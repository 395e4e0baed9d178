// Builders of the family extension records chained from run, stream and diarize parameters. Each
// starts from the family's initialiser and overrides only the values the caller set.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "helper/bindings/error.h"
#include "helper/bindings/types.h"

namespace velora::family {

// A built run extension and the strings it points to; the record keeps its address when moved.
class RunExtRaw {
  public:
    const void *ext() const { return whisper_.get(); }
    const velora_whisper_run_ext &whisper() const { return *whisper_; }

  private:
    friend Result<RunExtRaw> materialize(const velora_types::family::RunExtension &);
    std::unique_ptr<velora_whisper_run_ext> whisper_;
    std::unique_ptr<std::string> initial_prompt_;
};

class StreamExtRaw {
  public:
    const void *ext() const;
    using Record = std::variant<velora_parakeet_stream_ext, velora_parakeet_buffered_stream_ext,
                                velora_moonshine_streaming_stream_ext, velora_voxtral_realtime_stream_ext>;
    const Record &record() const { return record_; }

  private:
    friend StreamExtRaw materialize(const velora_types::streaming::StreamExtension &);
    Record record_;
};

class DiarizeExtRaw {
  public:
    const void *ext() const;
    using Record = std::variant<velora_sortformer_diarize_ext, velora_nemotron3_diar_diarize_ext>;
    const Record &record() const { return record_; }

  private:
    friend DiarizeExtRaw materialize(const velora_types::family::DiarizeExtension &);
    Record record_;
};

// Fails only on an initial prompt holding a NUL byte.
Result<RunExtRaw> materialize(const velora_types::family::RunExtension &ext);
StreamExtRaw materialize(const velora_types::streaming::StreamExtension &ext);
DiarizeExtRaw materialize(const velora_types::family::DiarizeExtension &ext);

} // namespace velora::family

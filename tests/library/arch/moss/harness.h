// Loading moss fixtures through the family's hooks, sessions and test clips.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/moss/moss_model.h"
#include "arch/moss/moss_session.h"
#include "fixtures/moss/moss_fixture.h"
#include "velora.h"

namespace moss_test {

using ModelPtr = std::unique_ptr<velora::moss::MossModel>;
using SessionPtr = std::unique_ptr<velora_session>;

// load_header, then load_weights unless header_only; the model is kept only when both succeed.
velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);
velora_status load_fixture(const velora_test::MossFixture &fx, const velora_test::MossFixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// A session with one thread.
SessionPtr session(velora::moss::MossModel &m, int kv_type = 0, int n_ctx = 0);

velora::moss::MossSession &ms(const SessionPtr &s);

// A deterministic test clip of n samples.
std::vector<float> clip(int n, uint32_t seed = 3);

} // namespace moss_test

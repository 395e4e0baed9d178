// The ECAPA-TDNN network in double precision on the host, written straight from its definition
// (per-frame loops, reflected source frames, the softmax over time and the weighted deviation taken
// directly), for checking the graph.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures/ecapa_tdnn/ecapa_fixture.h"

namespace ecapa_test {

// The fixture's tensor values by name (ggml order, first dimension fastest).
using WeightValues = std::function<const std::vector<float> &(const std::string &name)>;

// Every intermediate that compute_graph returns, by the same names and in the same layout
// ([channels, frames], channels fastest), for a frame-major log-mel.
std::map<std::string, std::vector<double>> host_network(const velora_test::EcapaProfile &p, const WeightValues &w,
                                                        const std::vector<float> &mel_frames, int frames);

// Largest |a - b| / (1 + |b|) over the entries; infinity when the sizes differ.
double scaled_error(const std::vector<float> &a, const std::vector<double> &b);

} // namespace ecapa_test

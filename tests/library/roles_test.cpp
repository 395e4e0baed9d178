// The role check made after every load, on mock tables.
#include <gtest/gtest.h>

#include "arch.h"
#include "model.h"
#include "support/log_capture.h"
#include "support/mock_family.h"

namespace {

// One row of the table: a mock family bent by shape, the role mask the loader would have left on
// the model, and what the check must return, store and log.
struct RoleCase {
    const char *label;
    // Bit mask: 1 ASR, 2 DIARIZE, 4 LANGID, 8 VAD, 16 TURN. A value such as 24 is VAD and TURN
    // together, and 32 belongs to no role.
    uint32_t roles;
    // May be empty, which leaves the mock as built: recognition hooks present, no ops table
    // attached.
    std::function<void(velora_test::MockFamily &)> shape; // clears or attaches slots
    velora_status status;
    // Differs from roles in one case only, where 0 becomes 1 for a family with recognition hooks.
    // A refused model keeps its mask as it was.
    uint32_t roles_after;
    const char *message; // NULL: no line
};

// Stores the addresses of the mock's own members, so f must stay where it is afterwards. Because
// the arch holds pointers, a slot cleared after this call is still seen by the check.
void attach_all(velora_test::MockFamily &f) {
    f.arch.diarize_ops = &f.diarize_ops;
    f.arch.langid_ops = &f.langid_ops;
    f.arch.vad_ops = &f.vad_ops;
    f.arch.turn_ops = &f.turn_ops;
}

// A frame size above 0 makes the TURN model a streaming one, which is then held to step and reset
// instead of score_clip. The audio limit has to be 0 here, because a streaming model that reports
// one is refused.
void streaming_turn(velora_test::MockFamily &f) {
    attach_all(f);
    f.turn_info.frame_samples = 160;
    f.turn_info.max_audio_samples = 0;
}

class Roles : public ::testing::TestWithParam<RoleCase> {};

// Builds a model by hand from the mock table and a mask, with no file and no loader, and runs the
// check on it alone.
TEST_P(Roles, CheckAndMessage) {
    const RoleCase &c = GetParam();
    // Has to exist before the check runs, or its message would not be captured.
    velora_test::LogCapture capture;
    // The expected messages spell out this name, so the two must change together.
    velora_test::MockFamily fam("mock_roles");
    // Calling an empty std::function throws, so cases without a shape skip it.
    if (c.shape) c.shape(fam);
    velora_model model;
    // The model only points at the mock's table. The mock is declared first and so outlives the
    // model.
    model.arch = &fam.arch;
    model.roles = c.roles;
    EXPECT_EQ(velora::resolve_roles(&model), c.status);
    // Checked on failure too, so a refusal that altered the mask would show up here.
    EXPECT_EQ(model.roles, c.roles_after);
    if (c.message == nullptr) {
        // Only error lines count against an accepted model; lines at other levels are tolerated.
        EXPECT_EQ(capture.count_at(VELORA_LOG_ERROR), 0u);
    } else {
        // On a mismatch the first captured line is printed, and the empty test keeps that from
        // indexing an empty list.
        EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, c.message))
            << (capture.lines().empty() ? "" : capture.lines()[0].text);
    }
}

const velora_status OK = VELORA_OK;
// All refusals share this one status, so the message is what tells which rule was broken.
const velora_status BAD = VELORA_ERR_NOT_IMPLEMENTED;

// Each case breaks one rule and leaves the rest satisfied, so the message can be pinned down.
// unknown_bit attaches all tables, leaving bit 32 of 33 (0x21) as the only fault. Mask 9 is ASR
// and VAD: ASR passes on the mock's hooks, so the error names VAD. With mask 0, a family lacking
// init_context gets no ASR role and is refused for serving nothing, whereas mask 1 is refused for
// the missing hook. A table without a name is reported as '(unknown)'. Labels become test names,
// so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Roles,
                         ::testing::Values(RoleCase{"recognition_without_roles_becomes_asr", 0, nullptr, OK, 1,
                                                    nullptr},
                                           RoleCase{"run_without_init_context_serves_nothing", 0,
                                                    [](velora_test::MockFamily &f) { f.arch.init_context = nullptr; },
                                                    BAD, 0,
                                                    "velora_model_load_file: arch 'mock_roles' serves no role (roles "
                                                    "0x0)"},
                                           RoleCase{"asr_without_init_context", 1,
                                                    [](velora_test::MockFamily &f) { f.arch.init_context = nullptr; },
                                                    BAD, 1,
                                                    "velora_model_load_file: arch 'mock_roles' sets the ASR role "
                                                    "without init_context / run hooks (roles 0x1)"},
                                           RoleCase{"asr_without_run", 1,
                                                    [](velora_test::MockFamily &f) { f.arch.run = nullptr; }, BAD, 1,
                                                    "velora_model_load_file: arch 'mock_roles' sets the ASR role "
                                                    "without init_context / run hooks (roles 0x1)"},
                                           RoleCase{"unknown_bit", 33, attach_all, BAD, 33,
                                                    "velora_model_load_file: arch 'mock_roles' sets an unknown role "
                                                    "bit (roles 0x21)"},
                                           RoleCase{"diarize_without_table", 2, nullptr, BAD, 2,
                                                    "velora_model_load_file: arch 'mock_roles' sets the DIARIZE role "
                                                    "without a diarize ops table (roles 0x2)"},
                                           RoleCase{"diarize_with_table", 2, attach_all, OK, 2, nullptr},
                                           RoleCase{"langid_without_table", 4, nullptr, BAD, 4,
                                                    "velora_model_load_file: arch 'mock_roles' sets the LANGID role "
                                                    "without a langid ops table (roles 0x4)"},
                                           RoleCase{"vad_without_table", 9, nullptr, BAD, 9,
                                                    "velora_model_load_file: arch 'mock_roles' sets the VAD role "
                                                    "without a vad ops table (roles 0x9)"},
                                           RoleCase{"turn_without_table", 16, nullptr, BAD, 16,
                                                    "velora_model_load_file: arch 'mock_roles' sets the TURN role "
                                                    "without a turn ops table (roles 0x10)"},
                                           RoleCase{"turn_table_without_info", 16,
                                                    [](velora_test::MockFamily &f) {
                                                        attach_all(f);
                                                        // The table itself is attached, so the case gets
                                                        // past the missing-table rule and reaches the one
                                                        // about its slots.
                                                        f.turn_ops.info = nullptr;
                                                    },
                                                    BAD, 16,
                                                    "velora_model_load_file: arch 'mock_roles' sets the TURN role "
                                                    "with a turn ops table missing info / "
                                                    "new_session (roles 0x10)"},
                                           RoleCase{"turn_table_without_new_session", 16,
                                                    [](velora_test::MockFamily &f) {
                                                        attach_all(f);
                                                        // Same message as for a missing info: the text names
                                                        // both slots and does not say which one is empty.
                                                        f.turn_ops.new_session = nullptr;
                                                    },
                                                    BAD, 16,
                                                    "velora_model_load_file: arch 'mock_roles' sets the TURN role "
                                                    "with a turn ops table missing info / "
                                                    "new_session (roles 0x10)"},
                                           RoleCase{"turn_negative_lookahead", 16,
                                                    [](velora_test::MockFamily &f) {
                                                        attach_all(f);
                                                        // A lookahead of 0 or more is accepted; the rule is
                                                        // about the sign, and it is applied to a clip model
                                                        // here.
                                                        f.turn_info.lookahead_frames = -1;
                                                    },
                                                    BAD, 16,
                                                    "velora_model_load_file: arch 'mock_roles' reports negative turn "
                                                    "sizes (roles 0x10)"},
                                           RoleCase{"turn_negative_max_audio", 16,
                                                    [](velora_test::MockFamily &f) {
                                                        attach_all(f);
                                                        // The second size under the same rule, with the same
                                                        // message, so that dropping either half of the test
                                                        // would be noticed.
                                                        f.turn_info.max_audio_samples = -5;
                                                    },
                                                    BAD, 16,
                                                    "velora_model_load_file: arch 'mock_roles' reports negative turn "
                                                    "sizes (roles 0x10)"},
                                           RoleCase{"clip_turn_with_score_clip", 16, attach_all, OK, 16, nullptr},
                                           RoleCase{"clip_turn_without_score_clip_but_step", 16,
                                                    [](velora_test::MockFamily &f) {
                                                        attach_all(f);
                                                        // step stays filled in, which shows that it cannot
                                                        // stand in for score_clip while the frame size marks
                                                        // a clip model.
                                                        f.turn_ops.score_clip = nullptr;
                                                    },
                                                    BAD, 16,
                                                    "velora_model_load_file: arch 'mock_roles' is a clip TURN model "
                                                    "without score_clip (roles 0x10)"},
                                           RoleCase{"streaming_turn", 24, streaming_turn, OK, 24, nullptr},
                                           RoleCase{"streaming_turn_without_step", 16,
                                                    [](velora_test::MockFamily &f) {
                                                        streaming_turn(f);
                                                        // The mirror case: score_clip is still there, but a
                                                        // streaming model may not fall back on it.
                                                        f.turn_ops.step = nullptr;
                                                    },
                                                    BAD, 16,
                                                    "velora_model_load_file: arch 'mock_roles' is a streaming TURN "
                                                    "model without step / reset (roles 0x10)"},
                                           RoleCase{"streaming_turn_without_reset", 16,
                                                    [](velora_test::MockFamily &f) {
                                                        streaming_turn(f);
                                                        // step alone is not enough; a streaming model needs
                                                        // both hooks.
                                                        f.turn_ops.reset = nullptr;
                                                    },
                                                    BAD, 16,
                                                    "velora_model_load_file: arch 'mock_roles' is a streaming TURN "
                                                    "model without step / reset (roles 0x10)"},
                                           RoleCase{"streaming_turn_with_max_audio", 16,
                                                    [](velora_test::MockFamily &f) {
                                                        streaming_turn(f);
                                                        // Must follow streaming_turn, which sets this field
                                                        // to 0 and would otherwise wipe out the 16000.
                                                        f.turn_info.max_audio_samples = 16000;
                                                    },
                                                    BAD, 16,
                                                    "velora_model_load_file: arch 'mock_roles' is a streaming TURN "
                                                    "model with max_audio_samples > 0 (roles "
                                                    "0x10)"},
                                           RoleCase{"nameless_table", 2,
                                                    [](velora_test::MockFamily &f) { f.arch.name = nullptr; }, BAD, 2,
                                                    "velora_model_load_file: arch '(unknown)' sets the DIARIZE role "
                                                    "without a diarize ops table (roles "
                                                    "0x2)"}),
                         [](const ::testing::TestParamInfo<RoleCase> &info) { return std::string(info.param.label); });

// A plain test that runs as suite Roles, while the table above runs as Cases/Roles, so the two do
// not clash despite their different fixtures.
TEST(Roles, ModelWithoutTableOrNullFailsSilently) {
    velora_test::LogCapture capture;
    velora_model model;
    // A valid role bit is set, so the refusal comes from the absent table and not from an empty
    // mask.
    model.roles = 1;
    EXPECT_EQ(velora::resolve_roles(nullptr), VELORA_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(velora::resolve_roles(&model), VELORA_ERR_NOT_IMPLEMENTED);
    // Stricter than the table's check: no line at any level, not just no error.
    EXPECT_TRUE(capture.lines().empty());
}

} // namespace

/* A C11 caller that includes only the public header and links the installed library. */
#include "velora.h"

#include <stdio.h>
#include <string.h>

/* Exercises the C API from plain C without a model: the status texts, the defaults the init
   functions write, and the results of calls given null or unusable arguments. Each check goes
   through one function that prints and counts a failure and then carries on, so a single run
   reports every check that fails. */
static int failures = 0;

static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    expect(strcmp(velora_version(), "0.6.0") == 0, "version");
    expect(strcmp(velora_status_string(VELORA_OK), "ok") == 0, "status 0");
    expect(strcmp(velora_status_string(VELORA_ERR_AUDIO_TOO_SHORT), "input audio too short") == 0, "status 21");
    expect(strcmp(velora_status_string(22), "unknown status") == 0, "status 22");
    expect(strcmp(velora_status_string(-1), "unknown status") == 0, "status -1");

    velora_run_params rp;
    velora_run_params_init(&rp);
    expect(rp.struct_size == 112 && rp.timestamps == VELORA_TIMESTAMPS_AUTO && rp.speculative_draft_count == -1,
           "run params defaults");

    velora_whisper_run_ext wx;
    velora_whisper_run_ext_init(&wx);
    expect(wx.struct_size == 80 && wx.kind == VELORA_EXT_KIND('W', 'H', 'R', 'N') && wx.max_prompt_tokens == 223,
           "whisper extension defaults");
    expect(velora_ext_check(&wx, VELORA_EXT_KIND('W', 'H', 'R', 'N'), 80) == VELORA_OK, "ext check");

    /* Starts non-null on purpose, with an address that is never used as a model: finding NULL
       after the failed load proves the call cleared the output. */
    velora_model *model = (velora_model *)&rp;
    expect(velora_model_load_file(NULL, NULL, &model) == VELORA_ERR_INVALID_ARGUMENT && model == NULL,
           "load NULL path");
    expect(velora_model_load_file("/nonexistent/velora/model.gguf", NULL, NULL) == VELORA_ERR_INVALID_ARGUMENT,
           "load NULL out");
    expect(velora_model_load_file("/nonexistent/velora/model.gguf", NULL, &model) == VELORA_ERR_FILE_NOT_FOUND &&
               model == NULL,
           "load missing file");
    velora_model_load_params lp;
    velora_model_load_params_init(&lp);
    /* The path does not exist either, so getting the struct-size status shows that the size is
       judged ahead of the missing file. */
    lp.struct_size = 23;
    expect(velora_model_load_file("/nonexistent/velora/model.gguf", &lp, &model) == VELORA_ERR_STRUCT_SIZE,
           "load params too small");
    velora_model_free(NULL);
    expect(strcmp(velora_model_arch_string(NULL), "") == 0, "arch string of NULL");
    expect(strcmp(velora_model_backend(NULL), "") == 0, "backend of NULL");
    expect(!velora_model_supports(NULL, VELORA_FEATURE_PNC), "supports on NULL");

    /* Same trick as for the model: a non-null start makes the NULL check meaningful. */
    velora_session *session = (velora_session *)&rp;
    expect(velora_session_init(NULL, NULL, &session) == VELORA_ERR_INVALID_ARGUMENT && session == NULL,
           "session of NULL model");
    velora_session_free(NULL);
    expect(strcmp(velora_full_text(NULL), "") == 0 && velora_n_segments(NULL) == 0, "accessors of NULL");
    velora_segment seg;
    velora_segment_init(&seg);
    expect(velora_get_segment(NULL, 0, &seg) == VELORA_OK && seg.text == NULL, "segment of NULL");

    /* Reduced to 0 or 1, because an exit status may keep only the low 8 bits and a count of 256
       would read as success. */
    return failures == 0 ? 0 : 1;
}

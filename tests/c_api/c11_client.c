/* A C11 caller that includes only the public header and links the installed library. */
#include "velora.h"

#include <stdio.h>
#include <string.h>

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

    return failures == 0 ? 0 : 1;
}

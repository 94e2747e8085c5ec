# Dependencies of the signal half of the audio pipeline (processing, jitter, mixers, HRTF).
list(APPEND SYLDE_DEPS vanto platform_apm brenn)

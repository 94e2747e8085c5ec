# The model download against the loopback HTTPS server of tests/peers/https_peer.py, and
# whisper.cpp on the generated model.
tavro_test(dovra_model_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_test.cpp
  DEPS dovra dovra::testing platform_http::testing base::testing
  TIMEOUT 300
  ENV "PYTHONDONTWRITEBYTECODE=1")
tavro_test(dovra_transcribe_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transcribe_test.cpp
  DEPS dovra dovra::testing vanto base::testing
  TIMEOUT 450
  ENV "PYTHONDONTWRITEBYTECODE=1")

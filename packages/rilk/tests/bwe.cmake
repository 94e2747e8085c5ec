# Congestion control: the estimator's parts and the pacer on a virtual clock, and two sessions
# over a simulated bottleneck link.
tavro_test(rilk_bwe_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/bwe_parts_test.cpp
  DEPS rilk::testing TIMEOUT 60)
if(TARGET rilk_bwe_tests)
  target_include_directories(rilk_bwe_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
tavro_test(rilk_bwe_link_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/bwe_link_test.cpp
  DEPS rilk::testing TIMEOUT 120)
tavro_test(rilk_bwe_pacer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/bwe_pacer_test.cpp
  DEPS rilk::testing TIMEOUT 60)
if(TARGET rilk_bwe_pacer_tests)
  target_include_directories(rilk_bwe_pacer_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
tavro_test(rilk_bwe_session_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/bwe_session_test.cpp
  DEPS rilk::testing TIMEOUT 60)

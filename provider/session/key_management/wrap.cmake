# Key wrap (the wrap contexts and the session's one-shot operations) and unwrapping into new keys
# through the creation pipeline.
if(TARGET provider_session)
  target_sources(provider_session PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/wrap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unwrap.cpp)
endif()

# The rules that hold before any request: class rules, IV rules, fronts, refusal tables and what
# their conversions log.
orv_gtest(provider_wrap_rules_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/wrap_rules_test.cpp
  LIBS provider_session)
target_include_directories(provider_wrap_rules_tests PRIVATE ${PROJECT_SOURCE_DIR}/provider/tests)

# The RSA operations (ops/rsa/): their engine steps, the requests of their final steps and their
# entry points on the session.
target_sources(provider_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/operations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/no_padding.cpp)
orv_unity_alone(${CMAKE_CURRENT_LIST_DIR}/steps.cpp ${CMAKE_CURRENT_LIST_DIR}/operations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/no_padding.cpp)

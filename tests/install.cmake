# `cmake --install --strip` below a DESTDIR for /usr and /opt/orvelant: the tree of files and their
# permissions (tests/install_test.py). It installs what the tree has built (scripts/test builds
# the whole tree first).
if(TARGET qyv_client_daemon AND TARGET orvelant_jce AND TARGET orvelant_jce_example)
  add_test(NAME install_layout COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/install_test.py
    --build ${CMAKE_BINARY_DIR} --arch ${CMAKE_LIBRARY_ARCHITECTURE})
  set_tests_properties(install_layout PROPERTIES LABELS e2e TIMEOUT 300 RESOURCE_LOCK orv_install_manifest
    COST 30)
  orv_test_environment(install_layout)
endif()

# What `cmake --install <tree> [--prefix DIR]` puts under the prefix, in the GNU directories:
#   bin/                  qyv_client_daemon, brennmoor_mgmt_util, selfcheck, qtbench
#   lib/                  liborvelant_jce.so (the Java provider's native library)
#   share/java/           orvelant-jce.jar, orvelant-jce-example.jar
#   share/doc/orvelant/   README.md and the Java example's source
#   etc/                  qyv_client_daemon.cfg, brennmoor_mgmt_util.cfg, orvelant-jce.cfg: the
#                         example configurations of etc/, each installed only where no file of
#                         that name is present, so that an edited configuration is kept
#   var/log/              an empty directory, where the example configurations put logs
# With the prefix /opt/orvelant the Java provider finds its configuration at its default path,
# /opt/orvelant/etc/orvelant-jce.cfg.
include(GNUInstallDirs)

foreach(program qyv_client_daemon brennmoor_mgmt_util selfcheck qtbench)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET orvelant_jce)
  install(TARGETS orvelant_jce LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install_jar(orvelant_jce_java DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
  install_jar(orvelant_jce_example DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
  install(FILES ${CMAKE_SOURCE_DIR}/jce/examples/com/quendozxo/orvelant/jce/example/Example.java
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_LOCALSTATEDIR}/log)

# The configurations: file(INSTALL) at install time, when the prefix is known, and only where the
# file is absent.
foreach(config qyv_client_daemon.cfg brennmoor_mgmt_util.cfg orvelant-jce.cfg)
  install(CODE "
    set(orv_dir \"${CMAKE_INSTALL_SYSCONFDIR}\")
    if(NOT IS_ABSOLUTE \"\${orv_dir}\")
      set(orv_dir \"\${CMAKE_INSTALL_PREFIX}/\${orv_dir}\")
    endif()
    if(EXISTS \"\$ENV{DESTDIR}\${orv_dir}/${config}\")
      message(STATUS \"Keeping: \$ENV{DESTDIR}\${orv_dir}/${config}\")
    else()
      file(INSTALL DESTINATION \"\${orv_dir}\" TYPE FILE FILES \"${CMAKE_SOURCE_DIR}/etc/${config}\")
    endif()")
endforeach()

# What `cmake --install <tree> [--prefix PREFIX] [--strip]` installs. Below the prefix:
#   bin/                  qyv_client_daemon, brennmoor_mgmt_util, selfcheck, qtbench
#   share/java/           orvelant-jce.jar, orvelant-jce-example.jar
#   share/doc/orvelant/   README.md, the Java example's source and an example systemd unit of the
#                         daemon (examples/qyv_client_daemon.service, naming the layout's paths)
#   etc/orvelant-jce.cfg  for the prefix /opt/orvelant only: a link to the provider's configuration
#                         in /etc/opt/orvelant, the provider's default path
# and, in the directories the prefix's layout names (cmake/OrvLayout.cmake; for /usr and for
# /opt/orvelant):
#   the JNI library       liborvelant_jce.so, mode 0750 (it holds the built-in client key):
#                         /usr/lib/<multiarch>/jni, where the JDK looks; /opt/orvelant/lib
#   configuration         qyv_client_daemon.cfg, brennmoor_mgmt_util.cfg, orvelant-jce.cfg and the
#                         applications' application.cfg, the examples of etc/ with the layout's
#                         directories in them, each installed only where no file of that name is
#                         present, so that an edited one is kept: /etc/orvelant; /etc/opt/orvelant
#   logs                  an empty directory: /var/log/orvelant; /var/opt/orvelant/log
#   state                 an empty directory (cluster information, the shell's key files):
#                         /var/lib/orvelant; /var/opt/orvelant
# The layout follows the prefix given at install time; the applications' configuration file built
# into the programs is that of the prefix the tree was configured for (/opt/orvelant unless
# CMAKE_INSTALL_PREFIX says otherwise), and an install elsewhere says so.
include(GNUInstallDirs)
# Every directory the install makes is 0755 whatever the installer's umask: one that others may
# write would let them replace what root runs, and one only its owner may enter keeps a daemon under
# a service account from its programs and configuration. CMake makes the missing parents of a
# destination with the umask's modes (CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS reaches only some
# of them), so the first rule makes every destination directory, and each missing parent, 0755;
# a directory that is already there is left as it is.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(orv_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DOCDIR}/examples)
if(TARGET orvelant_jce)
  list(APPEND orv_install_dirs ${CMAKE_INSTALL_DATADIR}/java)
endif()
install(CODE "
  set(ORV_LIBRARY_ARCHITECTURE \"${CMAKE_LIBRARY_ARCHITECTURE}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/OrvLayout.cmake\")
  orv_layout(\"\${CMAKE_INSTALL_PREFIX}\" orv)
  set(orv_dirs \"\$ENV{DESTDIR}\${orv_CONFDIR}\" \"\$ENV{DESTDIR}\${orv_LOGDIR}\" \"\$ENV{DESTDIR}\${orv_STATEDIR}\")
  foreach(d ${orv_install_dirs} \${orv_JNIDIR})
    list(APPEND orv_dirs \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${d}\")
  endforeach()
  orv_make_directories(\${orv_dirs})
")

foreach(program qyv_client_daemon brennmoor_mgmt_util selfcheck qtbench)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET orvelant_jce)
  install_jar(orvelant_jce_java DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
  install_jar(orvelant_jce_example DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
  install(FILES ${CMAKE_SOURCE_DIR}/jce/examples/com/quendozxo/orvelant/jce/example/Example.java
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# What depends on the prefix given at install time runs then, with the layout's rules.
install(CODE "
  set(ORV_LIBRARY_ARCHITECTURE \"${CMAKE_LIBRARY_ARCHITECTURE}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/OrvLayout.cmake\")
  orv_layout(\"\${CMAKE_INSTALL_PREFIX}\" orv)
  if(NOT \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
    message(STATUS \"The programs read the applications' configuration from ${ORV_BUILT_IN_CONFDIR}/application.cfg \"
                   \"(the tree is configured for ${CMAKE_INSTALL_PREFIX}); set ORVELANT_ROOT or configure the tree \"
                   \"with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX}\")
  endif()
  foreach(config qyv_client_daemon.cfg brennmoor_mgmt_util.cfg orvelant-jce.cfg application.cfg)
    if(EXISTS \"\$ENV{DESTDIR}\${orv_CONFDIR}/\${config}\")
      message(STATUS \"Keeping: \$ENV{DESTDIR}\${orv_CONFDIR}/\${config}\")
    else()
      # The examples name the directories of the /opt/orvelant layout: installed elsewhere they
      # name that layout's own (the TLS files below its configuration directory, its logs, its state).
      file(READ \"${CMAKE_SOURCE_DIR}/etc/\${config}\" orv_text)
      string(REPLACE \"/etc/opt/orvelant\" \"\${orv_CONFDIR}\" orv_text \"\${orv_text}\")
      string(REPLACE \"/var/opt/orvelant/log\" \"\${orv_LOGDIR}\" orv_text \"\${orv_text}\")
      string(REPLACE \"/var/opt/orvelant\" \"\${orv_STATEDIR}\" orv_text \"\${orv_text}\")
      # Staged apart for each destination: two installs from one tree may run at once.
      string(MD5 orv_dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
      set(orv_staged \"${CMAKE_BINARY_DIR}/orv-install-etc/\${orv_dest}/\${config}\")
      file(WRITE \"\${orv_staged}\" \"\${orv_text}\")
      file(INSTALL DESTINATION \"\${orv_CONFDIR}\" TYPE FILE FILES \"\${orv_staged}\")
    endif()
  endforeach()
")
# The example systemd unit of the daemon, naming the layout's programs and configuration.
install(CODE "
  set(ORV_LIBRARY_ARCHITECTURE \"${CMAKE_LIBRARY_ARCHITECTURE}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/OrvLayout.cmake\")
  orv_layout(\"\${CMAKE_INSTALL_PREFIX}\" orv)
  file(READ \"${CMAKE_SOURCE_DIR}/etc/qyv_client_daemon.service\" orv_text)
  string(REPLACE \"/opt/orvelant/bin\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" orv_text \"\${orv_text}\")
  string(REPLACE \"/etc/opt/orvelant\" \"\${orv_CONFDIR}\" orv_text \"\${orv_text}\")
  string(MD5 orv_dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(orv_staged \"${CMAKE_BINARY_DIR}/orv-install-etc/\${orv_dest}/qyv_client_daemon.service\")
  file(WRITE \"\${orv_staged}\" \"\${orv_text}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/examples\" TYPE FILE FILES \"\${orv_staged}\")
")
if(TARGET orvelant_jce)
  # The provider's default configuration file is /opt/orvelant/etc/orvelant-jce.cfg; the
  # /opt/orvelant layout keeps its configuration in /etc/opt/orvelant, so the install links the
  # default path to it (a file or link an administrator put there is kept).
  install(CODE "
    if(\"\${CMAKE_INSTALL_PREFIX}\" MATCHES \"^/opt/orvelant/*$\")
      set(orv_link \"\$ENV{DESTDIR}/opt/orvelant/etc/orvelant-jce.cfg\")
      set(orv_target)
      if(IS_SYMLINK \"\${orv_link}\")
        file(READ_SYMLINK \"\${orv_link}\" orv_target)
      endif()
      if(orv_target STREQUAL \"/etc/opt/orvelant/orvelant-jce.cfg\")
        # The link of an earlier install: still this installation's.
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES /opt/orvelant/etc/orvelant-jce.cfg)
      elseif(EXISTS \"\${orv_link}\" OR IS_SYMLINK \"\${orv_link}\")
        message(STATUS \"Keeping: \${orv_link}\")
      else()
        orv_make_directories(\"\$ENV{DESTDIR}/opt/orvelant/etc\")
        message(STATUS \"Linking: \${orv_link} -> /etc/opt/orvelant/orvelant-jce.cfg\")
        file(CREATE_LINK /etc/opt/orvelant/orvelant-jce.cfg \"\${orv_link}\" SYMBOLIC)
        # Listed with what the install wrote, so that removing the installation removes it.
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES /opt/orvelant/etc/orvelant-jce.cfg)
      endif()
    endif()
  ")
endif()
if(TARGET orvelant_jce)
  # The library holds the built-in client key: readable by its owner and group only.
  install(CODE "
    set(orv_jni_dir \"\${CMAKE_INSTALL_PREFIX}/\${orv_JNIDIR}\")
    file(INSTALL DESTINATION \"\${orv_jni_dir}\" TYPE SHARED_LIBRARY
         PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         FILES \"$<TARGET_FILE:orvelant_jce>\")
    if(CMAKE_INSTALL_DO_STRIP AND NOT \"${CMAKE_STRIP}\" STREQUAL \"\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${orv_jni_dir}/$<TARGET_FILE_NAME:orvelant_jce>\"
                      RESULT_VARIABLE orv_strip)
      if(NOT orv_strip EQUAL 0)
        message(FATAL_ERROR \"Could not strip \$ENV{DESTDIR}\${orv_jni_dir}/$<TARGET_FILE_NAME:orvelant_jce>\")
      endif()
    endif()
  ")
endif()

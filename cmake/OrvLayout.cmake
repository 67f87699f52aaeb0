# Where an installation below a prefix keeps what is not a program or library, after the GNU
# directory rules for its configuration and variable data:
#   /usr (or /)   configuration /etc/orvelant,          logs /var/log/orvelant, state /var/lib/orvelant
#   /opt/NAME     configuration /etc/opt/NAME,          logs /var/opt/NAME/log,  state /var/opt/NAME
#   any other P   configuration P/etc/orvelant,         logs P/var/log/orvelant, state P/var/lib/orvelant
# and the directory of the Java provider's native library: the multiarch JNI directory, which the
# JDK searches, below /usr; lib/ below any other prefix.
#
# orv_layout(PREFIX OUT) sets OUT_CONFDIR, OUT_LOGDIR, OUT_STATEDIR (absolute) and OUT_JNIDIR
# (relative to the prefix) in the caller's scope. The same rules run at configure time, for the
# paths built into the programs, and at install time (the install scripts include this file), for
# the prefix given to `cmake --install`.
function(orv_layout prefix out)
  string(REGEX REPLACE "/+$" "" p "${prefix}")
  set(arch "${ORV_LIBRARY_ARCHITECTURE}")
  if(p STREQUAL "" OR p STREQUAL "/usr")
    set(conf /etc/orvelant)
    set(log /var/log/orvelant)
    set(state /var/lib/orvelant)
    if(arch)
      set(jni lib/${arch}/jni)
    else()
      set(jni lib/jni)
    endif()
  elseif(p MATCHES "^/opt/([^/]+)$")
    set(conf /etc/opt/${CMAKE_MATCH_1})
    set(log /var/opt/${CMAKE_MATCH_1}/log)
    set(state /var/opt/${CMAKE_MATCH_1})
    set(jni lib)
  else()
    set(conf ${p}/etc/orvelant)
    set(log ${p}/var/log/orvelant)
    set(state ${p}/var/lib/orvelant)
    set(jni lib)
  endif()
  set(${out}_CONFDIR ${conf} PARENT_SCOPE)
  set(${out}_LOGDIR ${log} PARENT_SCOPE)
  set(${out}_STATEDIR ${state} PARENT_SCOPE)
  set(${out}_JNIDIR ${jni} PARENT_SCOPE)
endfunction()

# orv_make_directories(DIR...) makes each directory with its missing parents, each of them 0755
# whatever the umask (file(MAKE_DIRECTORY) would leave them as the umask says).
function(orv_make_directories)
  foreach(dir IN LISTS ARGN)
    set(missing)
    set(d "${dir}")
    while(NOT EXISTS "${d}" AND NOT d STREQUAL "/" AND NOT d STREQUAL "")
      list(PREPEND missing "${d}")
      get_filename_component(d "${d}" DIRECTORY)
    endwhile()
    foreach(m IN LISTS missing)
      file(MAKE_DIRECTORY "${m}")
      file(CHMOD "${m}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
    endforeach()
  endforeach()
endfunction()

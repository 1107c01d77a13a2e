# Install layout and components. A plain `cmake --install` installs every component; one of them
# alone: `cmake --install <build> --component <name>`.
#   Runtime      the shared libraries (libqxp, libqxns) and their soname links
#   Development  the headers, the .so links, the CMake package files and the pkg-config file
#   Server       qx_nameserver
#   Tools        aetns
# The headers go under <includedir>/qxns (qxns/ns/*.h, qxns/qxp/*.h); the exported targets and the
# pkg-config file put that directory on the include path, so that users write <ns/...>, <qxp/...>.
set(QXNS_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qxns)

# qxns_install_library(target headers [install(DIRECTORY) options...]): installs the shared
# library `target` into the export set qxnsTargets and its header directory `headers` under
# QXNS_INSTALL_INCLUDEDIR, which becomes the installed target's include directory.
function(qxns_install_library target headers)
  target_include_directories(${target} PUBLIC $<INSTALL_INTERFACE:${QXNS_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${target} EXPORT qxnsTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  install(DIRECTORY ${headers} DESTINATION ${QXNS_INSTALL_INCLUDEDIR} COMPONENT Development ${ARGN})
endfunction()

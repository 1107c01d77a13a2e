# Installs the build tree into scratch prefixes, component by component and whole, and checks
# what each component holds (a plain install holds exactly all of them, the test support library
# none); builds a consumer against Runtime and Development alone, through find_package(qxns) and
# through pkg-config, and runs it; runs the installed programs next to the installed libraries.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P check_package.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# install_into(prefix [component...]): installs the components (every one when none is given).
function(install_into prefix)
  if(ARGN)
    foreach(c IN LISTS ARGN)
      run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" --component ${c})
    endforeach()
  else()
    run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
  endif()
endfunction()

# files_of(prefix out): the files (and links) under `prefix`, relative to it, sorted.
function(files_of prefix out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# installed(prefix regex out): the path of the file under `prefix` that matches `regex`.
function(installed prefix regex out)
  files_of("${prefix}" files)
  list(FILTER files INCLUDE REGEX "${regex}")
  if(NOT files)
    message(FATAL_ERROR "nothing under ${prefix} matches ${regex}")
  endif()
  list(GET files 0 f)
  set(${out} "${prefix}/${f}" PARENT_SCOPE)
endfunction()

# What each component installs, as regular expressions of paths below the prefix; every file
# must match one of its component's (or of its optional ones) and each expression must match a
# file. The directories are those GNUInstallDirs gave (lib, lib64, lib/<triplet>, ...), the
# headers' below include/qxns. The man pages are built only where help2man is installed.
set(dir "^([^/]+/)*")
set(Runtime_files "${dir}libqxp\\.so\\.[0-9.]+$" "${dir}libqxns\\.so\\.[0-9.]+$")
set(Development_files
  "${dir}include/qxns/ns/[A-Za-z0-9_]+\\.h$" "${dir}include/qxns/qxp/[A-Za-z0-9_]+\\.h$"
  "${dir}libqxp\\.so$" "${dir}libqxns\\.so$"
  "${dir}cmake/qxns/qxns[A-Za-z-]*\\.cmake$" "${dir}pkgconfig/qxns\\.pc$")
set(Server_files "${dir}bin/qx_nameserver$" "^lib/systemd/system/qx_nameserver\\.(service|socket)$")
set(Server_optional "${dir}share/man/man8/qx_nameserver\\.8$")
set(Tools_files "${dir}bin/aetns$" "${dir}share/bash-completion/completions/aetns$")
set(Tools_optional "${dir}share/man/man1/aetns\\.1$")
set(components Runtime Development Server Tools)

set(everything "")
foreach(c IN LISTS components)
  install_into("${WORK_DIR}/${c}" ${c})
  files_of("${WORK_DIR}/${c}" files)
  foreach(f IN LISTS files)
    set(ok FALSE)
    foreach(re IN LISTS ${c}_files ${c}_optional)
      if(f MATCHES "${re}")
        set(ok TRUE)
      endif()
    endforeach()
    if(NOT ok)
      message(FATAL_ERROR "component ${c} installs ${f}, which is not its own")
    endif()
  endforeach()
  foreach(re IN LISTS ${c}_files)
    installed("${WORK_DIR}/${c}" "${re}" _)
  endforeach()
  list(APPEND everything ${files})
endforeach()
list(SORT everything)

# A plain install is every component, and nothing besides.
set(full "${WORK_DIR}/full")
install_into("${full}")
files_of("${full}" files)
if(NOT files STREQUAL everything)
  set(extra ${files})
  list(REMOVE_ITEM extra ${everything})
  set(missing ${everything})
  list(REMOVE_ITEM missing ${files})
  message(FATAL_ERROR "a plain install differs from all components together:\n"
                      "  only in the plain install: ${extra}\n  only in the components: ${missing}")
endif()

# The headers are where the targets and pkg-config look, and the test support is not installed.
foreach(h ns/nsaetnames.h ns/nsexport.h ns/nsutils.h qxp/oid.h qxp/types.h)
  installed("${full}" "(^|/)include/qxns/${h}$" _)
endforeach()
set(hits ${files})
list(FILTER hits INCLUDE REGEX "qxp_testing|scripted_sap")
if(hits)
  message(FATAL_ERROR "the test support library is installed: ${hits}")
endif()
file(GLOB_RECURSE cmake_files "${full}/*.cmake")
foreach(f IN LISTS cmake_files)
  file(READ "${f}" text)
  if(text MATCHES "qxp_testing")
    message(FATAL_ERROR "${f} names qxp_testing")
  endif()
endforeach()

# The service unit starts the program of its own prefix.
file(READ "${WORK_DIR}/Server/lib/systemd/system/qx_nameserver.service" unit)
if(NOT unit MATCHES "\nExecStart=${WORK_DIR}/Server/bin/qx_nameserver ")
  message(FATAL_ERROR "the installed unit does not start ${WORK_DIR}/Server/bin/qx_nameserver")
endif()

# The consumer needs Runtime and Development only.
set(prefix "${WORK_DIR}/dev")
install_into("${prefix}" Runtime Development)
installed("${prefix}" "(^|/)libqxns\\.so$" so)
get_filename_component(libdir "${so}" DIRECTORY)
set(run_env ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libdir}")

# find_package
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/consumer" -B "${WORK_DIR}/cmake-build" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-build")
run(${run_env} "${WORK_DIR}/cmake-build/consumer")

# pkg-config
installed("${prefix}" "(^|/)pkgconfig/qxns\\.pc$" pc)
get_filename_component(pcdir "${pc}" DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${pcdir}" pkg-config --cflags --libs qxns
                RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know qxns")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(c++ -std=c++17 "${SOURCE_DIR}/consumer/main.cpp" ${flags} -o "${WORK_DIR}/pc-consumer")
run(${run_env} "${WORK_DIR}/pc-consumer")

# The programs find the libraries of their prefix by themselves (no LD_LIBRARY_PATH).
set(prefix "${WORK_DIR}/programs")
install_into("${prefix}" Runtime Server Tools)
set(no_env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)
installed("${prefix}" "(^|/)bin/aetns$" aetns)
installed("${prefix}" "(^|/)bin/qx_nameserver$" nameserver)
run(${no_env} "${aetns}" parse 1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.3.0)
if(NOT run_output MATCHES "label: +\"qx_nameserver\"")
  message(FATAL_ERROR "the installed aetns parsed the name server's title as:\n${run_output}")
endif()
run(${no_env} "${nameserver}" --help)
foreach(program aetns nameserver)
  run(${no_env} "${${program}}" --version)
  if(NOT run_output MATCHES "^(aetns|qx_nameserver) [0-9]+\\.[0-9]+\\.[0-9]+\n")
    message(FATAL_ERROR "the installed ${program} --version printed:\n${run_output}")
  endif()
endforeach()
message(STATUS "package ok")

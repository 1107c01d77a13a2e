# qxns_export_only_marked(target): builds the shared library `target` so that its dynamic symbol
# table holds only its public interface: hidden visibility by default (inline functions too), so
# that only declarations marked QXP_EXPORT or QXNS_EXPORT are exported, and the version script
# local_symbols.map for the standard-library instantiations the compiler would export anyway.
# tests/package/check_symbols.cmake checks the result.
function(qxns_export_only_marked target)
  set(map ${PROJECT_SOURCE_DIR}/cmake/local_symbols.map)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

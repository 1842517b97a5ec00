# Files carried inside an executable: zorv_embed(<target> NAMESPACE <ns>
# BASE <dir> FILES <paths relative to BASE>...) adds a generated source to
# the target that defines `zorv::dialogs::EmbeddedFiles <ns>::Files()`.
function(zorv_embed target)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_files.cmake)
  cmake_parse_arguments(E "" "NAMESPACE;BASE" "FILES" ${ARGN})
  string(REPLACE "::" "_" stem ${E_NAMESPACE})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cpp)
  set(deps)
  foreach(f ${E_FILES})
    list(APPEND deps ${E_BASE}/${f})
  endforeach()
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${E_NAMESPACE} -DBASE=${E_BASE} "-DFILES=${files_arg}"
            -P ${script}
    DEPENDS ${deps} ${script}
    COMMENT "Embedding ${E_NAMESPACE} files"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

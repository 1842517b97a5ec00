# Compile settings shared by every target of the project.

if(ZORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings as errors, for our own code only. GCC 12's maybe-uninitialized
# analysis reports moved-from std::variant members at -O2 that are always
# initialised; -Wuninitialized stays on. Clang has no such option.
function(zorv_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Wconversion -Wshadow
    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-maybe-uninitialized>
    $<$<COMPILE_LANG_AND_ID:C,GNU>:-Wno-maybe-uninitialized>
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)
endfunction()

# Include roots. Every library sees only the folders of the libraries it
# links: its own root holds one entry, its folder under src/ (a symbolic
# link, so "zorvkey/store/database.h" names the real file), and the roots
# of its dependencies arrive through the link. Nothing adds src/ itself, so
# including a folder one does not depend on fails to compile.
set(ZORV_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include_roots)

# The deepest folder under src/ that holds all of the given sources.
function(zorv_folder_of out)
  set(common "")
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(dir ${abs} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${dir})
    if(rel MATCHES "^\\.\\.")
      continue()  # generated or foreign sources say nothing about the folder
    endif()
    if(common STREQUAL "")
      set(common ${rel})
    else()
      while(NOT rel STREQUAL common AND NOT rel MATCHES "^${common}/")
        get_filename_component(common ${common} DIRECTORY)
        if(common STREQUAL "")
          message(FATAL_ERROR "zorv_layer: sources of one library lie in unrelated folders; give DIR")
        endif()
      endwhile()
    endif()
  endforeach()
  if(common STREQUAL "")
    message(FATAL_ERROR "zorv_layer: no source under src/ to name the library's folder; give DIR")
  endif()
  set(${out} ${common} PARENT_SCOPE)
endfunction()

# Makes <root>/<folder> show src/<folder>. A folder whose sub-folders are
# libraries of their own (they have a CMakeLists.txt) is shown entry by
# entry, without those sub-folders.
function(zorv_make_root root folder)
  file(REMOVE_RECURSE ${root})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  set(src ${PROJECT_SOURCE_DIR}/src/${folder})
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${src} ${src}/*)
  set(nested FALSE)
  foreach(e IN LISTS entries)
    if(IS_DIRECTORY ${src}/${e} AND EXISTS ${src}/${e}/CMakeLists.txt)
      set(nested TRUE)
    endif()
  endforeach()
  if(NOT nested)
    file(CREATE_LINK ${src} ${root}/${folder} SYMBOLIC)
  else()
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(e IN LISTS entries)
      if(IS_DIRECTORY ${src}/${e} AND EXISTS ${src}/${e}/CMakeLists.txt)
        continue()
      endif()
      file(CREATE_LINK ${src}/${e} ${root}/${folder}/${e} SYMBOLIC)
    endforeach()
  endif()
  # Read by the layer check: which folder this root shows.
  file(WRITE ${root}/.folder "${folder}\n")
endfunction()

# A static library of one layer, linked into the deliverables and tests.
#
#   zorv_layer(<target> SOURCES <files>... [DEPS <targets>...]
#              [PRIVATE_DEPS <targets>...] [DIR <folder under src/>])
#
# DEPS are the libraries the target's headers use (passed on to whoever
# links it), PRIVATE_DEPS those only its sources use. The folder is the one
# that holds all SOURCES unless DIR names it; its headers are included by
# their path under src/ ("platform/webview/window.h").
function(zorv_layer name)
  cmake_parse_arguments(L "" "DIR" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_DIR)
    set(folder ${L_DIR})
  else()
    zorv_folder_of(folder ${L_SOURCES})
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  set(root ${ZORV_INCLUDE_ROOTS}/${name})
  zorv_make_root(${root} ${folder})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    ZORV_FOLDER ${folder})
  zorv_warnings(${name})
endfunction()

# Headers generated at configure time for a library, included under the
# library's own folder ("common/version.h"): a second root beside its own.
function(zorv_generated_header name template header)
  get_target_property(folder ${name} ZORV_FOLDER)
  set(root ${ZORV_INCLUDE_ROOTS}/${name}.generated)
  configure_file(${template} ${root}/${folder}/${header} @ONLY)
  file(WRITE ${root}/.folder "${folder}\n")
  target_include_directories(${name} PUBLIC ${root})
endfunction()

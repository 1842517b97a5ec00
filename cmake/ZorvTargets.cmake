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

# A static library of one layer, linked into the module and into tests.
function(zorv_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  zorv_warnings(${name})
endfunction()

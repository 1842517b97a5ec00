# The installation is one base directory, laid out as the build tree is,
# so that the module's ZORV_P11_BASE_PATH names either:
#
#   lib/zorvkey.so                          the PKCS#11 module
#   lib/zorvcard.so                         the token plug-in
#   lib/ossl-modules/tessline.so            the OpenSSL provider (and pkcs11.so)
#   Resources/                              the programs: the dialogs the module
#                                           starts, the agent, the token tools, quvik
#   OvraToken.app/Contents/{MacOS,PlugIns}  the older token's host and plug-in
#   share/p11-kit/modules/zorvkey.module    how p11-kit finds the module
#
# Every program or library of the installation takes its place with
#
#   zorv_install(<target> DESTINATION <folder under the base>)
#
# which builds it into that folder of the build tree and installs it into
# the same folder of the installation.

function(zorv_install target)
  cmake_parse_arguments(I "" "DESTINATION" "" ${ARGN})
  if(NOT I_DESTINATION)
    message(FATAL_ERROR "zorv_install(${target}): DESTINATION is required")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${I_DESTINATION})
    install(TARGETS ${target} RUNTIME DESTINATION ${I_DESTINATION})
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${I_DESTINATION})
    install(TARGETS ${target} LIBRARY DESTINATION ${I_DESTINATION})
  else()
    message(FATAL_ERROR "zorv_install(${target}): a ${type} is not part of the installation")
  endif()
endfunction()

# p11-kit's entry for a module of ours: "module:" names the installed
# library by its absolute path, written at install time so that
# `cmake --install --prefix DIR` names the library under DIR. Installed
# into /usr (or /usr/local with p11-kit's matching configuration) it is
# found by every p11-kit host; elsewhere a user links it into
# ~/.config/pkcs11/modules/.
function(zorv_p11kit_module name library)
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/p11-kit/modules\")
    file(MAKE_DIRECTORY \"\${dir}\")
    message(STATUS \"Installing: \${dir}/${name}.module\")
    file(WRITE \"\${dir}/${name}.module\"
      \"# p11-kit module configuration for ${name}\\nmodule: \${CMAKE_INSTALL_PREFIX}/${library}\\n\")
  ")
endfunction()

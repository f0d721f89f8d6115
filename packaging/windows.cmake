# What a Windows install holds beside kestrune.exe, and the installer and the
# portable zip that `cpack` builds from it (scripts/windows-build).

# Windows looks for a program's DLLs beside it, and Qt for its platform plugin
# in platforms/ there: without qwindows.dll the window never opens.
install(FILES $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets>
        DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION ${CMAKE_INSTALL_BINDIR}/platforms)
set(shipped_binaries
  $<TARGET_FILE_NAME:Qt6::Core> $<TARGET_FILE_NAME:Qt6::Gui> $<TARGET_FILE_NAME:Qt6::Widgets>
  platforms/$<TARGET_FILE_NAME:Qt6::QWindowsIntegrationPlugin>)
# Qt Network, once the tool links it.
if(TARGET Qt6::Network)
  install(FILES $<TARGET_FILE:Qt6::Network> DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND shipped_binaries $<TARGET_FILE_NAME:Qt6::Network>)
endif()
# The MQTT publisher's libmosquitto, and the OpenSSL DLLs it loads for TLS.
foreach(dll ${KESTRUNE_MOSQUITTO_DLLS})
  install(FILES ${dll} DESTINATION ${CMAKE_INSTALL_BINDIR})
  get_filename_component(dll_name ${dll} NAME)
  list(APPEND shipped_binaries ${dll_name})
endforeach()
# The native look of buttons and boxes is a plugin in Qt 6.
if(TARGET Qt6::QWindowsVistaStylePlugin)
  install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION ${CMAKE_INSTALL_BINDIR}/styles)
  list(APPEND shipped_binaries styles/$<TARGET_FILE_NAME:Qt6::QWindowsVistaStylePlugin>)
endif()

# The mingw runtime that the exe and Qt are linked against.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The compiler echoes a name it cannot find instead of failing.
  if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
  endif()
  install(FILES ${dll_path} DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND shipped_binaries ${dll})
endforeach()

if(TARGET kestrune)
  list(APPEND shipped_binaries $<TARGET_FILE_NAME:kestrune>)
endif()
# The Qt DLLs carry their symbol tables: stripped, the tree is a third of
# the size. Only the files above, so an install into a shared folder strips
# nothing else.
string(REPLACE ";" "|" shipped_binaries "${shipped_binaries}")
install(CODE "
  string(REPLACE \"|\" \";\" binaries \"${shipped_binaries}\")
  foreach(binary \${binaries})
    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${binary}\")
    if(EXISTS \"\${path}\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${path}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
")

set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${KESTRUNE_VENDOR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${KESTRUNE_SUMMARY})
set(CPACK_PACKAGE_INSTALL_DIRECTORY Kestrune)
set(CPACK_PACKAGE_FILE_NAME kestrune-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# The installer is named ...-setup.exe, the zip ...-win64.zip.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/windows-cpack.cmake)

# A 64-bit installer: the default 32-bit one needs a 32-bit Windows layer
# to run at all, and writes to the 32-bit registry view.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME Kestrune)
set(CPACK_NSIS_DISPLAY_NAME Kestrune)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
# The Start-menu entry; its icon is the one inside kestrune.exe.
set(CPACK_PACKAGE_EXECUTABLES kestrune Kestrune)
if(TARGET kestrune)
  set(CPACK_NSIS_INSTALLED_ICON_NAME kestrune.exe)
endif()
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)

include(CPack)

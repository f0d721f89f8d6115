# Settings for a Windows build (cross-built with cmake/mingw-w64-x86_64.cmake
# through the cross Qt's toolchain file; see scripts/windows-build).

# Windows programs find their DLLs and the platforms/ folder beside the exe,
# so the installed tree is flat: kestrune.exe at its top.
set(CMAKE_INSTALL_BINDIR .)

# ctest runs the tests under Wine. Debian keeps wine64 off PATH.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KESTRUNE_WINE64 wine64 PATHS /usr/lib/wine)
  if(KESTRUNE_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUNE_WINE64})
  endif()
endif()

# Who makes it, for the exe's version information and the installer.
set(KESTRUNE_VENDOR "Kestrune maintainers")
set(KESTRUNE_COPYRIGHT "2026 Kestrune maintainers")
set(KESTRUNE_SUMMARY "service tool for a motor drive on a Modbus RTU line")

enable_language(RC)

# kestrune.exe's icon, version information and manifest, as resources of
# `target`. The icon holds the pictures the menu shows on Linux, at the sizes
# Windows asks for: 16 (title bar, small icons), 24, 32 (Alt-Tab, the
# desktop at 100 %), 48 and 256 (Explorer's large views).
function(kestrune_windows_resources target)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(pictures)
  foreach(size 16 24 32 48 256)
    list(APPEND pictures ${PROJECT_SOURCE_DIR}/data/icons/${size}/${KESTRUNE_APP_ID}.png)
  endforeach()
  set(ico ${CMAKE_CURRENT_BINARY_DIR}/kestrune.ico)
  add_custom_command(OUTPUT ${ico}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/png-to-ico.py ${ico} ${pictures}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/png-to-ico.py ${pictures}
    VERBATIM)
  # Windows' version numbers have four parts.
  set(quad)
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(number "${PROJECT_VERSION_${part}}")
    if(number STREQUAL "")
      set(number 0)
    endif()
    list(APPEND quad ${number})
  endforeach()
  string(REPLACE ";" "," KESTRUNE_VERSION_COMMAS "${quad}")
  string(REPLACE ";" "." KESTRUNE_VERSION_QUAD "${quad}")
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/kestrune.exe.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/kestrune.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrune.exe.manifest.in ${manifest} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrune.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${ico};${manifest}")
  target_sources(${target} PRIVATE ${rc})
endfunction()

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

# The exe's icon is a resource.
enable_language(RC)

# libmosquitto through pkg-config, as PkgConfig::libmosquitto where it is found.
# Cross-compiling, pkg-config would answer with the build machine's own
# library; only one under the target's root, or in KESTRUNE_MOSQUITTO_ROOT
# (the prefix of a cross-built libmosquitto, scripts/windows-build), may
# count, and the variable is put back for whoever asks pkg-config next.
set(KESTRUNE_MOSQUITTO_ROOT "" CACHE PATH "prefix of a cross-built libmosquitto")
find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  set(kestrune_host_pc_libdir_set OFF)
  if(DEFINED ENV{PKG_CONFIG_LIBDIR})
    set(kestrune_host_pc_libdir_set ON)
    set(kestrune_host_pc_libdir "$ENV{PKG_CONFIG_LIBDIR}")
  endif()
  set(kestrune_target_pc_dirs ${KESTRUNE_MOSQUITTO_ROOT} ${CMAKE_FIND_ROOT_PATH})
  list(TRANSFORM kestrune_target_pc_dirs APPEND "/lib/pkgconfig")
  list(JOIN kestrune_target_pc_dirs ":" kestrune_target_pc_libdir)
  set(ENV{PKG_CONFIG_LIBDIR} "${kestrune_target_pc_libdir}")
endif()
# Its find_library of the library itself looks only under the roots too.
set(kestrune_find_root_path ${CMAKE_FIND_ROOT_PATH})
if(CMAKE_CROSSCOMPILING AND KESTRUNE_MOSQUITTO_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KESTRUNE_MOSQUITTO_ROOT})
endif()
pkg_check_modules(libmosquitto QUIET IMPORTED_TARGET libmosquitto)
set(CMAKE_FIND_ROOT_PATH ${kestrune_find_root_path})
if(CMAKE_CROSSCOMPILING)
  if(kestrune_host_pc_libdir_set)
    set(ENV{PKG_CONFIG_LIBDIR} "${kestrune_host_pc_libdir}")
  else()
    unset(ENV{PKG_CONFIG_LIBDIR})
  endif()
endif()

# On Windows the DLL, and the OpenSSL DLLs it loads, ship beside the exe:
# those of the cross-built prefix, whose bin/ holds nothing else.
set(KESTRUNE_MOSQUITTO_DLLS)
if(WIN32 AND TARGET PkgConfig::libmosquitto AND KESTRUNE_MOSQUITTO_ROOT)
  file(GLOB KESTRUNE_MOSQUITTO_DLLS "${KESTRUNE_MOSQUITTO_ROOT}/bin/*.dll")
endif()

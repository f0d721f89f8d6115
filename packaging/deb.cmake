# `cpack -G DEB` (scripts/package) builds kestrune_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrune maintainers")
set(CPACK_PACKAGE_CONTACT "Kestrune maintainers <maintainers@kestrune.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool for a motor drive on a Modbus RTU line")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; the fonts are what the
# window's captions are drawn in, and no library asks for them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-urw-base35, fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
A desktop window onto one motor drive on an RS-485 line: a Modbus RTU
master at 19200 baud, 8N1, that polls the drive's 26 holding registers,
shows its status and parameters, plots current, PWM, speed and voltage
as running waveforms, writes one parameter at a time and scans for the
drive's address.
.
The package also holds kestrune-drive-sim, a simulated drive on a
pseudo-terminal, for trying the tool without hardware.")

include(CPack)

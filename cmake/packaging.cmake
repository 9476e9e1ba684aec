# Install rules for the programs, and a Debian package of them made by CPack
# (scripts/package.sh).

include(GNUInstallDirs)

# Runs once the top-level CMakeLists.txt is read through, so that programs defined anywhere in it,
# before or after this file, are installed when they are built.
function(frame_viewer_install_programs)
  foreach(program frame-viewer frame-sender frame-probe)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
  # The Wireshark dissector goes with the probe, into the folder where Debian's Wireshark loads
  # Lua plugins from (lib/<multiarch>/wireshark/plugins under the prefix /usr).
  if(TARGET frame-probe)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/probe/frame_stream.lua
      DESTINATION ${FRAME_VIEWER_WIRESHARK_PLUGIN_DIR})
  endif()
endfunction()
set(FRAME_VIEWER_WIRESHARK_PLUGIN_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins
  CACHE STRING "Where the Wireshark dissector is installed, relative to the prefix")
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL frame_viewer_install_programs)

if(NOT WIN32 AND NOT APPLE)
  # Raises the cap on an ordinary user's socket buffer to the viewer's 4 MiB at every boot:
  # lib/sysctl.d is where packages put sysctl settings (sysctl.d(5)), under /usr and, for an
  # install to /usr/local, under /usr/local, which systemd-sysctl reads too.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/60-frame-viewer.conf DESTINATION lib/sysctl.d)
endif()

set(CPACK_PACKAGE_NAME frame-viewer)
set(CPACK_PACKAGE_VENDOR "frame-viewer maintainers")
set(CPACK_PACKAGE_CONTACT "frame-viewer maintainers <maintainers@frame-viewer.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live viewer for 160x120 RGB565 frames streamed over UDP")
set(CPACK_PACKAGE_DESCRIPTION
  "frame-viewer receives frames sent as 39 UDP datagrams to port 2015 and shows each one, scaled to 640x480, in a window. frame-sender streams test frames; frame-probe reports link health, diagnoses why nothing shows, records and reads captures; a Lua dissector shows the format in Wireshark.")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The dependencies are the packages that hold the shared libraries the programs link, as
# dpkg-shlibdeps finds them: OpenCV's runtime libraries, the C and C++ runtimes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The dissector is of use only with Wireshark or its console version.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")
# postinst applies the sysctl file at once. On removal the file goes and the running value stays
# until the next boot, as with every package's sysctl.d file: nothing undoes a kernel setting.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

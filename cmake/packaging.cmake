# Install rules for the programs, and a Debian package of them made by CPack
# (scripts/package.sh).

include(GNUInstallDirs)

# Runs once the top-level CMakeLists.txt is read through, so that programs defined anywhere in it,
# before or after this file, are installed when they are built.
function(frame_viewer_install_programs)
  foreach(program frame-viewer frame-sender frame-probe frame-hub)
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
  if(TARGET frame-hub)
    frame_viewer_install_hub_service()
  endif()
endfunction()

# The hub's systemd unit (installed disabled: nothing enables it) and its settings file. Both
# name paths under the prefix that the install runs with, which for the Debian package is /usr
# while the build was configured with another, so the unit is written at install time. The
# settings go to /etc/default where the prefix is /usr, as Debian keeps them, else to the
# prefix's etc/default.
function(frame_viewer_install_hub_service)
  set(source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian)
  set(unit ${PROJECT_BINARY_DIR}/frame-hub.service)
  install(CODE "
    set(settings \"\${CMAKE_INSTALL_PREFIX}/etc/default\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(settings /etc/default)
    endif()
    set(FRAME_HUB_DEFAULTS \"\${settings}/frame-hub\")
    set(FRAME_HUB_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/frame-hub\")
    configure_file(\"${source}/frame-hub.service.in\" \"${unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
      FILES \"${unit}\")
    file(INSTALL DESTINATION \"\${settings}\" TYPE FILE RENAME frame-hub
      FILES \"${source}/frame-hub.default\")
  ")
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
  "frame-viewer receives frames sent as 39 UDP datagrams to port 2015 and shows each one, scaled to 640x480, in a window. frame-sender streams test frames; frame-probe reports link health, diagnoses why nothing shows, records and reads captures; a Lua dissector shows the format in Wireshark. frame-hub serves every camera on the port to browsers (a live page, MJPEG, snapshots) and to media players, recorders and media servers (RTSP with H.264), for many viewers at once; its systemd service, frame-hub.service, is installed disabled, with its settings in /etc/default/frame-hub.")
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
# The hub's settings are the administrator's: an upgrade keeps their changes (conffiles). Nothing
# in the maintainer scripts enables or starts its service.
if(TARGET frame-hub)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
  # The hub's RTSP server builds its pipeline from GStreamer plugins loaded at run time, which
  # dpkg-shlibdeps cannot see: appsrc and videoconvert (base), rtph264pay (good), x264enc (ugly);
  # its recorder's qtdemux (good), which reads recordings back for clips, h264parse (bad) and,
  # for time-lapses, avdec_h264 (libav); and FFmpeg's libavformat, which the MP4 muxer loads with
  # dlopen at its first MP4.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-ugly, gstreamer1.0-plugins-bad, gstreamer1.0-libav, ${FRAME_HUB_LIBAVFORMAT_PACKAGE}")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

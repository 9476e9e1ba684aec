# Install rules for the programs, each in its package's install component (cmake/packages.cmake),
# and the Debian packages of them made by CPack (scripts/package.sh).

include(GNUInstallDirs)

# Runs once the top-level CMakeLists.txt is read through, so that programs defined anywhere in it,
# before or after this file, are installed when they are built.
function(frame_viewer_install_programs)
  foreach(program frame-viewer frame-sender frame-probe frame-hub)
    if(TARGET ${program})
      frame_viewer_package_of(${program} package)
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${package})
    endif()
  endforeach()
  # The Wireshark dissector goes with the probe, into the folder where Debian's Wireshark loads
  # Lua plugins from (lib/<multiarch>/wireshark/plugins under the prefix /usr).
  if(TARGET frame-probe)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/probe/frame_stream.lua
      DESTINATION ${FRAME_VIEWER_WIRESHARK_PLUGIN_DIR} COMPONENT viewer)
  endif()
  if(TARGET frame-hub)
    frame_viewer_install_hub_service()
  endif()
endfunction()

# The hub's systemd unit (installed disabled: nothing enables it), its options' file and its
# configuration file. All name paths under the prefix that the install runs with, which for the
# Debian package is /usr while the build was configured with another, so the unit is written at
# install time. The options go to /etc/default and the configuration to /etc/frame-hub where the
# prefix is /usr, as Debian keeps them, else to the prefix's etc/default and etc/frame-hub.
function(frame_viewer_install_hub_service)
  set(source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian)
  set(unit ${PROJECT_BINARY_DIR}/frame-hub.service)
  install(CODE "
    set(settings \"\${CMAKE_INSTALL_PREFIX}/etc/default\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(settings /etc/default)
    endif()
    set(FRAME_HUB_DEFAULTS \"\${settings}/frame-hub\")
    set(configs \"\${CMAKE_INSTALL_PREFIX}/etc/frame-hub\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(configs /etc/frame-hub)
    endif()
    set(FRAME_HUB_CONFIG \"\${configs}/frame-hub.yml\")
    set(FRAME_HUB_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/frame-hub\")
    configure_file(\"${source}/frame-hub.service.in\" \"${unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
      FILES \"${unit}\")
    file(INSTALL DESTINATION \"\${settings}\" TYPE FILE RENAME frame-hub
      FILES \"${source}/frame-hub.default\")
    file(INSTALL DESTINATION \"\${configs}\" TYPE FILE FILES \"${source}/frame-hub.yml\")
  " COMPONENT hub)
endfunction()
set(FRAME_VIEWER_WIRESHARK_PLUGIN_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins
  CACHE STRING "Where the Wireshark dissector is installed, relative to the prefix")
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL frame_viewer_install_programs)

# The packages that this build makes: the hub's only where the hub is built.
set(frame_viewer_packages viewer)
if(TARGET frame-hub)
  list(APPEND frame_viewer_packages hub)
endif()
set(CPACK_DEBIAN_VIEWER_PACKAGE_NAME frame-viewer)
set(CPACK_DEBIAN_HUB_PACKAGE_NAME frame-hub)

# Each package's copyright (one for the source, in Debian's machine-readable form) and changelog
# (Debian's form, gzipped as a package holds it), in /usr/share/doc/PACKAGE.
set(changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND gzip -9 --no-name --stdout ${CMAKE_CURRENT_LIST_DIR}/debian/changelog > ${changelog}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
add_custom_target(package_changelog ALL DEPENDS ${changelog})
foreach(package ${frame_viewer_packages})
  string(TOUPPER ${package} upper)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${package})
endforeach()

if(NOT WIN32 AND NOT APPLE)
  # Raises the cap on an ordinary user's socket buffer to the 4 MiB that the viewer and the hub
  # ask for, at every boot: lib/sysctl.d is where packages put sysctl settings (sysctl.d(5)), under
  # /usr and, for an install to /usr/local, under /usr/local, which systemd-sysctl reads too. A
  # file per package, as no file may be in two; each package's postinst applies its own.
  foreach(package ${frame_viewer_packages})
    string(TOUPPER ${package} upper)
    set(SYSCTL_NAME 60-${CPACK_DEBIAN_${upper}_PACKAGE_NAME}.conf)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/${SYSCTL_NAME} DESTINATION lib/sysctl.d
      COMPONENT ${package})
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postinst.in
      ${PROJECT_BINARY_DIR}/debian/${package}/postinst @ONLY)
  endforeach()
endif()

set(CPACK_PACKAGE_NAME frame-viewer)
set(CPACK_PACKAGE_VENDOR "frame-viewer maintainers")
set(CPACK_PACKAGE_CONTACT "frame-viewer maintainers <maintainers@frame-viewer.invalid>")
# Each package's summary is the first line of its own description (CPACK_DEBIAN_*_DESCRIPTION):
# CPack would put CPACK_PACKAGE_DESCRIPTION_SUMMARY before both.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${frame_viewer_packages})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE frame-viewer)
set(CPACK_STRIP_FILES ON)
# The dependencies are the packages that hold the shared libraries each package's programs link,
# as dpkg-shlibdeps finds them: OpenCV's runtime libraries, the C and C++ runtimes...
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_VIEWER_DESCRIPTION "Live viewer for 160x120 RGB565 frames streamed over UDP
frame-viewer receives frames sent as 39 UDP datagrams to port 2015 and shows each one, scaled to 640x480, in a window. frame-sender streams test frames, pictures, video or a camera; frame-probe reports link health, diagnoses why nothing shows, records and reads captures; a Lua dissector shows the format in Wireshark. The hub that serves every camera to browsers and players is in the package frame-hub.")
set(CPACK_DEBIAN_VIEWER_PACKAGE_SECTION graphics)
# The dissector is of use only with Wireshark or its console version.
set(CPACK_DEBIAN_VIEWER_PACKAGE_SUGGESTS "wireshark | tshark, frame-hub")
# postinst applies the sysctl file at once. On removal the file goes and the running value stays
# until the next boot, as with every package's sysctl.d file: nothing undoes a kernel setting.
set(CPACK_DEBIAN_VIEWER_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/viewer/postinst)

set(CPACK_DEBIAN_HUB_DESCRIPTION "HTTP and RTSP server for every camera of a raw UDP frame stream
frame-hub receives the frames that cameras send as 39 UDP datagrams to port 2015 (each sender's address one camera) and serves them to browsers (a live page, MJPEG, snapshots), media players, recorders and media servers (RTSP with H.264), for many viewers at once; it records, finds motion and keeps its events, and tells Home Assistant over MQTT and webhooks. Its systemd service, frame-hub.service, is installed disabled, with its configuration in /etc/frame-hub/frame-hub.yml and its options in /etc/default/frame-hub. It needs no display: none of OpenCV's GUI module, Qt or X comes with it.")
set(CPACK_DEBIAN_HUB_PACKAGE_SECTION video)
# The hub's RTSP server builds its pipeline from GStreamer plugins loaded at run time, which
# dpkg-shlibdeps cannot see: appsrc and videoconvert (base), rtph264pay (good), x264enc (ugly);
# its recorder's qtdemux (good), which reads recordings back for clips, h264parse (bad) and, for
# time-lapses, avdec_h264 (libav); and FFmpeg's libavformat, which the MP4 muxer loads with
# dlopen at its first MP4. Its HTTPS alerts check receivers against the system's certificates.
# Its WebRTC takes webrtcbin, dtlssrtpenc (bad) and capssetter (good), and libnice's ICE elements
# (gstreamer1.0-nice); webrtcbin's own library, libgstwebrtc, dpkg-shlibdeps finds.
set(CPACK_DEBIAN_HUB_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-ugly, gstreamer1.0-plugins-bad, gstreamer1.0-libav, ${FRAME_HUB_LIBAVFORMAT_PACKAGE}, gstreamer1.0-nice, ca-certificates")
# Up to 0.1.0 the hub, its unit and its settings were in frame-viewer: they move to this package,
# the administrator's settings with them.
set(CPACK_DEBIAN_HUB_PACKAGE_BREAKS "frame-viewer (<< 0.2.0)")
set(CPACK_DEBIAN_HUB_PACKAGE_REPLACES "frame-viewer (<< 0.2.0)")
# The hub's conffiles, which an upgrade keeps as the administrator changed them, are listed one
# a line in debian/conffiles: a file that the hub's package installs under /etc goes there too
# (scripts/package.sh checks that each one does). Nothing in its maintainer scripts enables or
# starts its service.
set(CPACK_DEBIAN_HUB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
  ${PROJECT_BINARY_DIR}/debian/hub/postinst)
include(CPack)

# The two Debian packages made from this source, as Debian splits one, and which program goes in
# which (the install rules of cmake/packaging.cmake and man/ name them as install components):
#   viewer  the package frame-viewer: the viewer, frame-sender, frame-probe and its dissector
#   hub     the package frame-hub: the hub, its service and its settings, so that a headless
#           server gets it without the viewer's GUI stack (OpenCV's highgui, Qt, X)

# frame_viewer_package_of(PROGRAM VAR): VAR is the install component of PROGRAM.
function(frame_viewer_package_of program var)
  if(program STREQUAL frame-hub)
    set(${var} hub PARENT_SCOPE)
  else()
    set(${var} viewer PARENT_SCOPE)
  endif()
endfunction()

# Run at install time: the kit's installed headers name each other as a door
# names them, <tarnwell/pc/pc.h>, so the include directory alone finds every
# one of them. TARNWELL_KIT_INCLUDE_DIR is set by the install rule.
file(GLOB_RECURSE headers "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${TARNWELL_KIT_INCLUDE_DIR}/*.h")
foreach(h ${headers})
  file(READ "${h}" text)
  string(REGEX REPLACE "#include \"((pc|testkit|session|dropfiles)/[^\"]+)\""
    "#include <tarnwell/\\1>" text "${text}")
  file(WRITE "${h}" "${text}")
endforeach()

# What `cmake --install` (and `make install`) puts on the system. The program finds the others
# from its own location (src/platform/gtk/program_dirs.h), so these folders stand in a fixed
# relation to bin/ and the tree runs under any prefix, staged under DESTDIR or moved as a whole.
# A prefix the desktop entry cannot name is refused before anything is copied.
install(CODE "
  include([==[${CMAKE_SOURCE_DIR}/cmake/desktop-entry.cmake]==])
  selvan_desktop_entry_exec(exec)
")
install(TARGETS selvan RUNTIME DESTINATION bin)
install(TARGETS selvan_webext LIBRARY DESTINATION lib/selvan)

# The resource folder. The agent core kit (runtime/) and the presentation files (dsh-presentation/)
# are outside components, which the package that ships them puts there; the stand-ins of the
# tests in build/resources and build/fixtures are never installed.
install(DIRECTORY DESTINATION share/selvan)

# The product icon in the desktop's icon theme, named after the identifier like the desktop entry,
# drawn at each size by the icon tool that also draws the window's own icon.
set(SELVAN_ICON_SIZES 16 24 32 48 64 128 256 512)
set(theme_icons)
foreach(size IN LISTS SELVAN_ICON_SIZES)
  set(png ${SELVAN_GENERATED_DIR}/icon/hicolor/${size}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SELVAN_GENERATED_DIR}/icon/hicolor
    COMMAND selvan_generate_icon ${size} ${png}
    DEPENDS selvan_generate_icon
    COMMENT "Drawing the ${size} x ${size} product icon")
  list(APPEND theme_icons ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${SELVAN_IDENTIFIER}.png)
endforeach()
add_custom_target(theme_icons ALL DEPENDS ${theme_icons})

# The desktop entry, written at install time for the prefix of that install. The window carries
# the identifier as its Wayland app_id and in both fields of its X11 WM_CLASS
# (src/platform/gtk/application.cpp), so StartupWMClass names the identifier too.
install(CODE "
  set(SELVAN_IDENTIFIER [==[${SELVAN_IDENTIFIER}]==])
  set(TEMPLATE [==[${CMAKE_SOURCE_DIR}/cmake/desktop-entry.in]==])
  set(OUT [==[${CMAKE_BINARY_DIR}/install/${SELVAN_IDENTIFIER}.desktop]==])
  include([==[${CMAKE_SOURCE_DIR}/cmake/desktop-entry.cmake]==])
  selvan_desktop_entry()
")

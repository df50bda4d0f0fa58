# Run by `cmake --install`: writes the desktop entry <identifier>.desktop for the prefix of this
# install, which `--prefix` may make another than the configured one, and installs it.
# Set by the caller: SELVAN_IDENTIFIER, SELVAN_WM_CLASS, TEMPLATE, OUT.
set(exec "${CMAKE_INSTALL_PREFIX}/bin/selvan")
# The freedesktop.org desktop entry format, its Exec key: a program path with a reserved character
# goes in double quotes, with ", `, $ and \ escaped by a backslash; the value is then a string
# whose backslashes are doubled. A literal % is written %%.
if(NOT exec MATCHES "^[A-Za-z0-9/._+-]+$")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  string(REPLACE "\\" "\\\\" exec "\"${exec}\"")
endif()
string(REPLACE "%" "%%" exec "${exec}")
configure_file(${TEMPLATE} ${OUT} @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES ${OUT})

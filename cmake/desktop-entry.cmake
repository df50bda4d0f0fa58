# Run by `cmake --install`, in two steps: before anything is copied, `selvan_desktop_entry_exec`
# checks that the desktop entry can name the program under the prefix of this install (which
# `--prefix` may make another than the configured one); after the files, `selvan_desktop_entry`
# writes <identifier>.desktop for that prefix and installs it.

# The Exec value that starts <prefix>/bin/selvan, into VAR; a prefix no Exec value can name ends
# the install with the reason.
function(selvan_desktop_entry_exec var)
  set(exec "${CMAKE_INSTALL_PREFIX}/bin/selvan")
  # A literal % is %% in Exec, and launching reads it so; but before that GLib looks for the
  # program under the written text, finds no …%%…/bin/selvan and drops the whole entry (GIO
  # launches nothing, menus show nothing). Written as a single %, the launch reads it as a field
  # code and starts another path. Only a wrapper program (env, sh -c) would pass both; the entry
  # names the program itself, so such a prefix is refused.
  if(exec MATCHES "%")
    message(FATAL_ERROR "The install prefix \"${CMAKE_INSTALL_PREFIX}\" holds a \"%\": the desktop "
      "entry's Exec line cannot name the program there so that GLib finds and launches it (GLib "
      "looks for the program before it reads \"%%\" as \"%\"). Install under a prefix without \"%\".")
  endif()
  # The freedesktop.org desktop entry format, its Exec key: a program path with a reserved
  # character goes in double quotes, with ", `, $ and \ escaped by a backslash; the value is then a
  # string whose backslashes are doubled.
  if(NOT exec MATCHES "^[A-Za-z0-9/._+-]+$")
    string(REPLACE "\\" "\\\\" exec "${exec}")
    string(REPLACE "\"" "\\\"" exec "${exec}")
    string(REPLACE "`" "\\`" exec "${exec}")
    string(REPLACE "$" "\\$" exec "${exec}")
    string(REPLACE "\\" "\\\\" exec "\"${exec}\"")
  endif()
  # Line breaks and tabs go as the format's string escapes: a line break as it is would end the
  # entry's line.
  string(REPLACE "\n" "\\n" exec "${exec}")
  string(REPLACE "\r" "\\r" exec "${exec}")
  string(REPLACE "\t" "\\t" exec "${exec}")
  set(${var} "${exec}" PARENT_SCOPE)
endfunction()

# Writes the entry from TEMPLATE to OUT and installs it; SELVAN_IDENTIFIER names it and the
# window's class.
function(selvan_desktop_entry)
  selvan_desktop_entry_exec(exec)
  configure_file(${TEMPLATE} ${OUT} @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES ${OUT})
endfunction()

# Run by `cmake --install`: writes the desktop entry with the installed program's path, so the
# launcher and `xdg-open orvane://…` find the app wherever the prefix put it, then refreshes the
# folder's scheme-handler cache when the desktop's tools are there.
# In: ORVANE_ENTRY_TEMPLATE, ORVANE_BINDIR and ORVANE_DATADIR (relative to the prefix).
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(program "${CMAKE_INSTALL_PREFIX}/${ORVANE_BINDIR}/Orvane")
# An Exec value is quoted when the path needs it: inside the quotes ", ` and $ take a backslash,
# itself written twice in the file, and % is always doubled.
string(REPLACE "%" "%%" exec "${program}")
if(exec MATCHES "[^A-Za-z0-9/._+,:@%=-]")
  string(REGEX REPLACE "([\"`$])" "\\\\\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
set(ORVANE_EXEC "${exec}")
set(ORVANE_TRY_EXEC "${program}")
set(applications "${prefix}/${ORVANE_DATADIR}/applications")
configure_file("${ORVANE_ENTRY_TEMPLATE}" "${applications}/orvane.desktop" @ONLY)
message(STATUS "Installing: ${applications}/orvane.desktop")
find_program(UPDATE_DESKTOP_DATABASE update-desktop-database)
if(UPDATE_DESKTOP_DATABASE)
  execute_process(COMMAND "${UPDATE_DESKTOP_DATABASE}" -q "${applications}")
endif()

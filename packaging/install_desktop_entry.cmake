# Writes the desktop entry at install time, so that it names the executable under the prefix that
# the install goes to (cmake --install --prefix may differ from the configured one).
set(vlm_bin "${CMAKE_INSTALL_PREFIX}/${VLM_BINDIR}")
if(IS_ABSOLUTE "${VLM_BINDIR}")
  set(vlm_bin "${VLM_BINDIR}")
endif()
file(READ "${VLM_DESKTOP_IN}" vlm_entry)
string(REPLACE "@VLM_EXEC@" "${vlm_bin}/velmarinth" vlm_entry "${vlm_entry}")
set(vlm_target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VLM_DATADIR}/applications/com.velmarinth.app.desktop")
message(STATUS "Installing: ${vlm_target}")
file(WRITE "${vlm_target}" "${vlm_entry}")

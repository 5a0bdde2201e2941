# Writes the desktop entry at install time, so that it names the executable under the prefix that
# the install goes to (cmake --install --prefix may differ from the configured one).
set(vlm_bin "${CMAKE_INSTALL_PREFIX}/${VLM_BINDIR}")
if(IS_ABSOLUTE "${VLM_BINDIR}")
  set(vlm_bin "${VLM_BINDIR}")
endif()
set(vlm_program "${vlm_bin}/velmarinth")

# A value of the string type: a backslash, a newline, a tab and a carriage return escaped.
function(vlm_desktop_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The Exec command line of one argument, the program: quoted whole (a home folder may hold a space
# or any other reserved character), with the double quote, the backtick, the dollar sign and the
# backslash escaped by a backslash inside the quotes, a percent sign written as %% (it would be a
# field code), and then written as a string value, which doubles each backslash again.
string(REPLACE "\\" "\\\\" vlm_exec "${vlm_program}")
string(REPLACE "\"" "\\\"" vlm_exec "${vlm_exec}")
string(REPLACE "`" "\\`" vlm_exec "${vlm_exec}")
string(REPLACE "$" "\\$" vlm_exec "${vlm_exec}")
string(REPLACE "%" "%%" vlm_exec "${vlm_exec}")
vlm_desktop_string(vlm_exec "\"${vlm_exec}\"")
# TryExec is a path, a plain string value.
vlm_desktop_string(vlm_try_exec "${vlm_program}")

file(READ "${VLM_DESKTOP_IN}" vlm_entry)
string(REPLACE "@VLM_EXEC@" "${vlm_exec}" vlm_entry "${vlm_entry}")
string(REPLACE "@VLM_TRY_EXEC@" "${vlm_try_exec}" vlm_entry "${vlm_entry}")
set(vlm_target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VLM_DATADIR}/applications/com.velmarinth.app.desktop")
message(STATUS "Installing: ${vlm_target}")
file(WRITE "${vlm_target}" "${vlm_entry}")

# Runs `npm ci` in UI_DIR only when node_modules is missing or package-lock.json has changed since
# the last install, and then touches STAMP so that the page build knows to run again.
# Arguments: -DNPM=... -DUI_DIR=... -DSTAMP=...

set(lock_file "${UI_DIR}/package-lock.json")
# Kept inside node_modules: deleting node_modules forgets it, and build folders share it.
set(installed_marker "${UI_DIR}/node_modules/.vlm-installed-lock.sha256")

file(SHA256 "${lock_file}" lock_hash)
set(installed_hash "")
if(EXISTS "${installed_marker}")
  file(READ "${installed_marker}" installed_hash)
  string(STRIP "${installed_hash}" installed_hash)
endif()

if(NOT lock_hash STREQUAL installed_hash)
  message(STATUS "npm ci in ${UI_DIR}")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE npm_result)
  if(NOT npm_result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR} (${npm_result})")
  endif()
  file(WRITE "${installed_marker}" "${lock_hash}\n")
  file(TOUCH "${STAMP}")
elseif(NOT EXISTS "${STAMP}")
  file(TOUCH "${STAMP}")
endif()

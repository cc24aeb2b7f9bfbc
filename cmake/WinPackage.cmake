# Writes the Windows package: a zip file holding one folder with quillon.exe (stripped of its
# debug information), README.txt and the licence texts of what the program links in.
# Text files get Windows line ends, for Notepad on older systems.
#
#   cmake -DEXE=... -DSTRIP=... -DREADME=... -DLICENSES="name=file[+file...]|..." -DSTAGE=dir
#         -DNAME=folder-name -DZIP=out.zip -P WinPackage.cmake
foreach(var EXE README LICENSES STAGE NAME ZIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "WinPackage.cmake: ${var} is not set")
  endif()
endforeach()

function(write_windows_text out)
  set(text "")
  foreach(part ${ARGN})
    file(READ "${part}" content)
    string(REPLACE "\r\n" "\n" content "${content}")
    if(NOT text STREQUAL "")
      string(APPEND text "\n\n")
    endif()
    string(APPEND text "${content}")
  endforeach()
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${out}" "${text}")
endfunction()

set(root "${STAGE}/${NAME}")
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${root}/licenses")
if(STRIP)
  execute_process(COMMAND "${STRIP}" --strip-debug -o "${root}/quillon.exe" "${EXE}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "WinPackage.cmake: ${STRIP} failed on ${EXE}")
  endif()
else()
  file(COPY_FILE "${EXE}" "${root}/quillon.exe")
endif()
write_windows_text("${root}/README.txt" "${README}")
string(REPLACE "|" ";" LICENSES "${LICENSES}")
foreach(entry ${LICENSES})
  string(REGEX MATCH "^([^=]+)=(.*)$" ignored "${entry}")
  string(REPLACE "+" ";" parts "${CMAKE_MATCH_2}")
  write_windows_text("${root}/licenses/${CMAKE_MATCH_1}.txt" ${parts})
endforeach()

file(REMOVE "${ZIP}")
# Stable member order and times, so that one build gives one zip file.
file(GLOB_RECURSE members RELATIVE "${STAGE}" "${root}/*")
list(SORT members)
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${ZIP}" --format=zip "--mtime=2000-01-01 00:00:00 UTC" -- ${members}
                WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "WinPackage.cmake: could not write ${ZIP}")
endif()

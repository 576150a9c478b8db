# cmake -DWINE=/usr/lib/wine/wine64 -P wine_no_crash_debugger.cmake
#
# Makes a program that crashes under Wine end at once with an error status, where it would wait
# for someone: the AeDebug key that names the crash debugger goes, and winedbg, which Wine still
# starts without it, prints its backtrace without showing its crash dialog. Creates the prefix
# when there is none yet.
if(NOT WINE)
  message(FATAL_ERROR "WINE names the wine program")
endif()
set(aedebug "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug")
# A Wine session that is still ending can fail a first attempt: try a few times.
foreach(attempt RANGE 1 5)
  execute_process(COMMAND ${WINE} reg delete ${aedebug} /f OUTPUT_QUIET ERROR_QUIET TIMEOUT 170)
  execute_process(
    COMMAND ${WINE} reg add "HKCU\\Software\\Wine\\WineDbg" /v ShowCrashDialog /t REG_DWORD /d 0 /f
    RESULT_VARIABLE added OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
  execute_process(COMMAND ${WINE} reg query ${aedebug}
    RESULT_VARIABLE still_there OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
  if(added EQUAL 0 AND NOT still_there EQUAL 0)
    return()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 2)
endforeach()
message(FATAL_ERROR "cannot turn off the crash debugger in the Wine prefix "
                    "(reg add: ${added}; AeDebug still there: ${still_there})")

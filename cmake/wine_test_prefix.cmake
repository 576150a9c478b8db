# cmake -DWINE=/usr/lib/wine/wine64 [-DWINE_FONTS=/usr/share/wine/fonts] -P wine_test_prefix.cmake
#
# Sets up the Wine prefix the tests run in (creating it when there is none yet):
# - Wine's own fonts (Debian package fonts-wine) go into its Windows font folder. Debian's Wine 8
#   looks for them in a folder that does not exist, and without them every face the program asks
#   for (MS Sans Serif) falls back to a wider one and its labels no longer fit.
# - A program that crashes ends at once with an error status, where it would wait for someone:
#   the AeDebug key that names the crash debugger goes, and winedbg, which Wine still starts
#   without it, prints its backtrace without showing its crash dialog.
if(NOT WINE)
  message(FATAL_ERROR "WINE names the wine program")
endif()
if(NOT WINE_FONTS)
  set(WINE_FONTS /usr/share/wine/fonts)
endif()
file(GLOB wine_fonts ${WINE_FONTS}/*.ttf ${WINE_FONTS}/*.fon)
if(NOT wine_fonts)
  message(FATAL_ERROR "no fonts in ${WINE_FONTS}: install the Debian package fonts-wine")
endif()
execute_process(COMMAND ${WINE} winepath -u "C:\\windows\\Fonts"
  OUTPUT_VARIABLE font_folder OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET TIMEOUT 170)
if(NOT IS_DIRECTORY "${font_folder}")
  message(FATAL_ERROR "cannot find the Wine prefix's font folder (winepath said '${font_folder}')")
endif()
file(COPY ${wine_fonts} DESTINATION ${font_folder})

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

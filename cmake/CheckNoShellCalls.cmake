# cmake -DROOT=<folder> -DFOLDERS="source;platform" -P CheckNoShellCalls.cmake
# Fails when a C or C++ file under ROOT/<folder> starts programs through a shell, or through a JUCE
# call that builds a shell command from its text (URL::launchInDefaultBrowser,
# Process::openDocument, File::startAsProcess). Child programs get an argv through posix_spawn.
if(NOT DEFINED ROOT OR NOT DEFINED FOLDERS)
  message(FATAL_ERROR "usage: cmake -DROOT=<folder> -DFOLDERS=<a;b> -P CheckNoShellCalls.cmake")
endif()

set(forbidden
  "launchInDefaultBrowser"
  "openDocument"
  "startAsProcess"
  "(^|[^A-Za-z0-9_])system[ \t]*\\("
  "(^|[^A-Za-z0-9_])popen[ \t]*\\("
  "/bin/sh"
  "g_spawn_command_line"
  "gtk_show_uri")

set(found "")
set(scanned 0)
foreach(folder IN LISTS FOLDERS)
  file(GLOB_RECURSE files "${ROOT}/${folder}/*.c" "${ROOT}/${folder}/*.cc" "${ROOT}/${folder}/*.cpp"
    "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.hpp")
  foreach(file IN LISTS files)
    math(EXPR scanned "${scanned} + 1")
    # One list element per line: the characters CMake's lists treat specially are masked first.
    file(READ "${file}" content)
    string(REPLACE ";" "<semicolon>" content "${content}")
    string(REPLACE "[" "<open>" content "${content}")
    string(REPLACE "]" "<close>" content "${content}")
    string(REPLACE "\\" "<backslash>" content "${content}")
    string(REPLACE "\n" ";" lines "${content}")
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      foreach(pattern IN LISTS forbidden)
        if(line MATCHES "${pattern}")
          file(RELATIVE_PATH shown "${ROOT}" "${file}")
          string(STRIP "${line}" text)
          string(REPLACE "<semicolon>" ";" text "${text}")
          string(REPLACE "<open>" "[" text "${text}")
          string(REPLACE "<close>" "]" text "${text}")
          string(REPLACE "<backslash>" "\\" text "${text}")
          string(APPEND found "  ${shown}:${number}: ${text}\n")
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(scanned EQUAL 0)
  message(FATAL_ERROR "no source files found under ${ROOT} in ${FOLDERS}")
endif()
if(found)
  message(FATAL_ERROR "programs must be started through posix_spawn with an argv, never through a "
    "shell or a call that builds a shell command:\n${found}")
endif()
message(STATUS "no shell calls in ${scanned} files")

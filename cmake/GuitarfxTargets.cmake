# Shared compile settings for every target of the project. GUITARFX_WARNINGS alone serves a
# program that must run without the sanitizers guitarfx_options adds.
set(GUITARFX_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(GUITARFX_WERROR)
  list(APPEND GUITARFX_WARNINGS -Werror)
endif()
add_library(guitarfx_options INTERFACE)
target_compile_options(guitarfx_options INTERFACE ${GUITARFX_WARNINGS})
target_include_directories(guitarfx_options INTERFACE ${PROJECT_SOURCE_DIR})

if(GUITARFX_SANITIZE STREQUAL "address")
  target_compile_options(guitarfx_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(guitarfx_options INTERFACE -fsanitize=address,undefined)
elseif(GUITARFX_SANITIZE STREQUAL "thread")
  target_compile_options(guitarfx_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(guitarfx_options INTERFACE -fsanitize=thread)
endif()
if(NOT GUITARFX_SANITIZE STREQUAL "")
  # ifunc resolvers (target_clones) run before the sanitizer runtime is up: no clones there.
  target_compile_definitions(guitarfx_options INTERFACE GUITARFX_SANITIZED_BUILD)
  # GCC's flow analysis sees uninitialised reads inside the standard library's <regex> once the
  # sanitizers instrument it; they are not there in the plain build.
  target_compile_options(guitarfx_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endif()
if(NOT GUITARFX_SANITIZE MATCHES "^(|address|thread)$")
  message(FATAL_ERROR "GUITARFX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# guitarfx_library(<name> [DEPS <targets>...] [EXCLUDE <regex>])
# One static library per subsystem folder, from every .cpp below the calling folder
# except those matching EXCLUDE (sources of programs kept in the folder).
# A folder without sources yet gives an interface target so dependants can already name it.
function(guitarfx_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(sources)
    add_library(guitarfx_${name} STATIC ${sources})
    target_link_libraries(guitarfx_${name} PUBLIC guitarfx_options ${ARG_DEPS})
  else()
    add_library(guitarfx_${name} INTERFACE)
    target_link_libraries(guitarfx_${name} INTERFACE guitarfx_options ${ARG_DEPS})
  endif()
endfunction()

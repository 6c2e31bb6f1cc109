# Shared compile settings and the helpers every folder uses.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(KESTROVA_WERROR)
  add_compile_options(-Werror)
endif()

if(KESTROVA_SANITIZE)
  add_compile_options(-fsanitize=${KESTROVA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KESTROVA_SANITIZE})
endif()

if(KESTROVA_FUZZ)
  # Every library gets coverage instrumentation; only fuzz targets link the fuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kestrova_library(<name> [DEPS libs...])
# One static library per subsystem folder, built from every source file in it
# except main.cpp, which is the entry point of a program (kestrova_program).
function(kestrova_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    set(_scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(${name} ${_scope} ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} ${_scope} ${ARG_DEPS} Threads::Threads)
endfunction()

# kestrova_program(<name> <library>): the program built from main.cpp of this folder.
function(kestrova_program name lib)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    target_link_libraries(${name} PRIVATE ${lib})
    install(TARGETS ${name} RUNTIME DESTINATION bin)
  endif()
endfunction()

# Installs the build into a fresh prefix, then builds and runs the consumer projects against
# it: through find_package (a C and C++ project, and one in C alone) and through pkg-config.
# Variables: BUILD_DIR, SOURCE_DIR (the consumer), WORK_DIR, GENERATOR, FLAGS (sanitizers),
# README (whose C example must compile).
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}${err}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

# Takes the next C example out of the text in variable TEXT_VAR: its code goes to OUT_VAR, and
# TEXT_VAR keeps what follows the example's opening line. WHAT ("" or "of the check ") names
# the example in the error when there is none.
function(take_c_example text_var out_var what)
  string(FIND "${${text_var}}" "```c\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no C example ${what}in ${README}")
  endif()
  math(EXPR at "${at} + 5")
  string(SUBSTRING "${${text_var}}" ${at} -1 rest)
  string(FIND "${rest}" "```" end)
  string(SUBSTRING "${rest}" 0 ${end} code)
  set(${text_var} "${rest}" PARENT_SCOPE)
  set(${out_var} "${code}" PARENT_SCOPE)
endfunction()

# The compiler and linker flags of an installed package, as pkg-config gives them, into
# OUT_VAR as a list.
function(pkg_config_flags package out_var)
  execute_process(COMMAND pkg-config --cflags --libs ${package}
                  OUTPUT_VARIABLE flags RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ${package}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out_var} ${flags} PARENT_SCOPE)
endfunction()

# Compiles the C example NAME.c in WORK_DIR as C11 and links it against the fetch library
# (the flags in `extra` and `fetch_flags` of the caller).
function(build_fetch_example name)
  run(c++ ${extra} -x c -std=c11 -Wall -Wextra -Werror -pedantic -c "${WORK_DIR}/${name}.c"
      -o "${WORK_DIR}/${name}.o" ${fetch_flags})
  run(c++ ${extra} "${WORK_DIR}/${name}.o" -o "${WORK_DIR}/${name}" ${fetch_flags})
endfunction()

run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(path include/holvirac/update_client.h lib/libholvirac-update-client.a
             lib/cmake/HolviracUpdateClient/HolviracUpdateClientConfig.cmake
             lib/pkgconfig/holvirac-update-client.pc)
  if(NOT EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

# Through CMake.
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/cmake-build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake-build")
file(MAKE_DIRECTORY "${WORK_DIR}/data-cmake")
run("${WORK_DIR}/cmake-build/consumer" "${WORK_DIR}/data-cmake")

# An application in C alone, with no C++ enabled in its project.
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}/c_only" -B "${WORK_DIR}/c-only-build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/c-only-build")
file(MAKE_DIRECTORY "${WORK_DIR}/data-c-only")
run("${WORK_DIR}/c-only-build/app" "${WORK_DIR}/data-c-only")
run("${WORK_DIR}/c-only-build/app_fetch")

# Through pkg-config, with nothing but the compiler.
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
pkg_config_flags(holvirac-update-client pc_flags)
run(pkg-config --atleast-version=1.4.0 holvirac-update-client)
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
run(cc -std=c11 -Wall -Wextra -Werror -pedantic ${extra} -c "${SOURCE_DIR}/main.c"
    -o "${WORK_DIR}/main.o" ${pc_flags})
run(c++ ${extra} -c "${SOURCE_DIR}/header_in_cpp.cpp" -o "${WORK_DIR}/header_in_cpp.o" ${pc_flags})
run(cc ${extra} "${WORK_DIR}/main.o" "${WORK_DIR}/header_in_cpp.o" -o "${WORK_DIR}/consumer-pc"
    ${pc_flags})
file(MAKE_DIRECTORY "${WORK_DIR}/data-pc")
run("${WORK_DIR}/consumer-pc" "${WORK_DIR}/data-pc")
# The C-only application, compiled and linked by the C compiler alone.
run(cc -std=c11 -Wall -Wextra -Werror -pedantic ${extra} "${SOURCE_DIR}/c_only/app.c"
    -o "${WORK_DIR}/app-pc" ${pc_flags})
run("${WORK_DIR}/app-pc" "${WORK_DIR}/data-c-only")

# The README's example compiles as it stands.
file(READ "${README}" readme)
take_c_example(readme example "")
file(WRITE "${WORK_DIR}/example.c" "${example}")
run(cc -std=c11 -Wall -Wextra -Werror -pedantic ${extra} "${WORK_DIR}/example.c"
    -o "${WORK_DIR}/example" ${pc_flags})

# The README's example of the check compiles and links against the fetch library as it stands.
take_c_example(readme check_example "of the check ")
file(WRITE "${WORK_DIR}/check_example.c" "${check_example}")
pkg_config_flags(holvirac-update-fetch fetch_flags)
build_fetch_example(check_example)

# The README's example of the download compiles and links against the fetch library.
take_c_example(readme download_example "of the download ")
file(WRITE "${WORK_DIR}/download_example.c" "${download_example}")
build_fetch_example(download_example)

# The README's whole application, from the check to the relaunch, compiles and links too.
take_c_example(readme app_example "of a whole application ")
file(WRITE "${WORK_DIR}/app_example.c" "${app_example}")
build_fetch_example(app_example)

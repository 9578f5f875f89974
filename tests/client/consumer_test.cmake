# Installs the build into a fresh prefix, then builds and runs the consumer project against
# it twice: through find_package and through pkg-config.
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

# Through pkg-config, with nothing but the compiler.
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
execute_process(COMMAND pkg-config --cflags --libs holvirac-update-client
                OUTPUT_VARIABLE pc_flags RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know holvirac-update-client")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
run(cc -std=c11 -Wall -Wextra -Werror -pedantic ${extra} -c "${SOURCE_DIR}/main.c"
    -o "${WORK_DIR}/main.o" ${pc_flags})
run(c++ ${extra} -c "${SOURCE_DIR}/header_in_cpp.cpp" -o "${WORK_DIR}/header_in_cpp.o" ${pc_flags})
run(cc ${extra} "${WORK_DIR}/main.o" "${WORK_DIR}/header_in_cpp.o" -o "${WORK_DIR}/consumer-pc"
    ${pc_flags})
file(MAKE_DIRECTORY "${WORK_DIR}/data-pc")
run("${WORK_DIR}/consumer-pc" "${WORK_DIR}/data-pc")

# The README's example compiles as it stands.
file(READ "${README}" readme)
string(FIND "${readme}" "```c\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no C example in ${README}")
endif()
math(EXPR start "${start} + 5")
string(SUBSTRING "${readme}" ${start} -1 example)
string(FIND "${example}" "```" end)
string(SUBSTRING "${example}" 0 ${end} example)
file(WRITE "${WORK_DIR}/example.c" "${example}")
run(cc -std=c11 -Wall -Wextra -Werror -pedantic ${extra} "${WORK_DIR}/example.c"
    -o "${WORK_DIR}/example" ${pc_flags})

# The README's example of the check compiles and links against the fetch library as it stands.
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "```c\n" next)
if(next EQUAL -1)
  message(FATAL_ERROR "no C example of the check in ${README}")
endif()
math(EXPR next "${next} + 5")
string(SUBSTRING "${rest}" ${next} -1 check_example)
string(FIND "${check_example}" "```" end)
string(SUBSTRING "${check_example}" 0 ${end} check_example)
file(WRITE "${WORK_DIR}/check_example.c" "${check_example}")
execute_process(COMMAND pkg-config --cflags --libs holvirac-update-fetch
                OUTPUT_VARIABLE fetch_flags RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know holvirac-update-fetch")
endif()
separate_arguments(fetch_flags UNIX_COMMAND "${fetch_flags}")
run(c++ ${extra} -x c -std=c11 -Wall -Wextra -Werror -pedantic -c "${WORK_DIR}/check_example.c"
    -o "${WORK_DIR}/check_example.o" ${fetch_flags})
run(c++ ${extra} "${WORK_DIR}/check_example.o" -o "${WORK_DIR}/check_example" ${fetch_flags})

# The README's example of the download compiles and links against the fetch library.
string(SUBSTRING "${rest}" ${next} -1 rest)
string(FIND "${rest}" "```c\n" next)
if(next EQUAL -1)
  message(FATAL_ERROR "no C example of the download in ${README}")
endif()
math(EXPR next "${next} + 5")
string(SUBSTRING "${rest}" ${next} -1 download_example)
string(FIND "${download_example}" "```" end)
string(SUBSTRING "${download_example}" 0 ${end} download_example)
file(WRITE "${WORK_DIR}/download_example.c" "${download_example}")
run(c++ ${extra} -x c -std=c11 -Wall -Wextra -Werror -pedantic -c "${WORK_DIR}/download_example.c"
    -o "${WORK_DIR}/download_example.o" ${fetch_flags})
run(c++ ${extra} "${WORK_DIR}/download_example.o" -o "${WORK_DIR}/download_example" ${fetch_flags})

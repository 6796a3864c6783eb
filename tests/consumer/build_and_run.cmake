# Builds tests/consumer against a driver package and runs it.
#   cmake -DCONSUMER=<tests/consumer> -DWORK=<dir> -DGENERATOR=... -DC_FLAGS=... -DLINKER_FLAGS=...
#         [-DPACKAGE_DIR=<dir with cnetdriverConfig.cmake> | -DPREFIX=<installation prefix>]
#         -P build_and_run.cmake
# Without either, the driver installed on the system (the Debian package).
# Except with PACKAGE_DIR, also builds consumer.c with pkg-config alone, as a
# Makefile would.
file(REMOVE_RECURSE ${WORK})
set(args -S ${CONSUMER} -B ${WORK}/cmake -G ${GENERATOR} "-DCMAKE_C_FLAGS=${C_FLAGS}"
         "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
if(PACKAGE_DIR)
  list(APPEND args -Dcnetdriver_DIR=${PACKAGE_DIR})
elseif(PREFIX)
  list(APPEND args -DCMAKE_PREFIX_PATH=${PREFIX})
endif()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run("configuring the consumer with find_package(cnetdriver)" ${CMAKE_COMMAND} ${args})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK}/cmake)
set(library_path "")
if(PREFIX)
  file(GLOB_RECURSE library ${PREFIX}/libcnetdriver.so.0)
  get_filename_component(library_dir "${library}" DIRECTORY)
  set(library_path LD_LIBRARY_PATH=${library_dir})
endif()
run("the consumer built with CMake" ${CMAKE_COMMAND} -E env ${library_path} ${WORK}/cmake/consumer)
if(NOT output MATCHES "^consumer: ok ")
  message(FATAL_ERROR "the consumer said: ${output}")
endif()
message(STATUS "find_package: ${output}")

if(NOT PACKAGE_DIR)
  set(pc_path "")
  if(PREFIX)
    file(GLOB_RECURSE pc ${PREFIX}/cnetdriver.pc)
    get_filename_component(pc_dir "${pc}" DIRECTORY)
    set(pc_path PKG_CONFIG_PATH=${pc_dir})
  endif()
  run("pkg-config --cflags --libs cnetdriver"
      ${CMAKE_COMMAND} -E env ${pc_path} pkg-config --cflags --libs cnetdriver)
  string(STRIP "${output}" pkg_flags)
  separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
  separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS} ${LINKER_FLAGS}")
  run("cc with pkg-config's flags"
      cc ${c_flags} -Wall -Wextra -Werror -o ${WORK}/consumer-pc ${CONSUMER}/consumer.c ${pkg_flags} -ldl)
  run("the consumer built with pkg-config" ${CMAKE_COMMAND} -E env ${library_path} ${WORK}/consumer-pc)
  message(STATUS "pkg-config: ${output}")
endif()

# Empties DIRECTORY, creating it when it does not exist: cmake -DDIRECTORY=... -P this file.
if(NOT DIRECTORY)
  message(FATAL_ERROR "DIRECTORY is not set")
endif()
file(REMOVE_RECURSE "${DIRECTORY}")
file(MAKE_DIRECTORY "${DIRECTORY}")

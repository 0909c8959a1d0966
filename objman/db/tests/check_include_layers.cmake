# Fails when a storage file includes a header of the layers above it.
# Run by CTest as komdb_include_layers:
#   cmake -DDB_DIR=<objman/db> -P check_include_layers.cmake
# The storage folders (base, files, cache, index, journal) reach the
# database only through base/engine_context.h and the seams they declare;
# none of their sources or headers (tests aside) may include database.h or a
# header of database/ or agent/.
if(NOT DB_DIR)
  message(FATAL_ERROR "DB_DIR not set")
endif()
set(storage_folders base files cache index journal)
set(violations "")
foreach(folder ${storage_folders})
  file(GLOB sources ${DB_DIR}/${folder}/*.h ${DB_DIR}/${folder}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      if(line MATCHES "\"(database\\.h|[^\"]*/database\\.h|database/[^\"]*|agent/[^\"]*)\"")
        file(RELATIVE_PATH where ${DB_DIR} ${source})
        string(APPEND violations "  ${where}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "storage files include the layers above them:\n${violations}")
endif()
message(STATUS "no storage file includes database.h, database/ or agent/")

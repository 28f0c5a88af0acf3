# Embeds every file under resources/ into the korvel_resources library. Each file becomes an
# entry of a table (relative path -> bytes) looked up with korvel::resources::find().
file(GLOB_RECURSE KORVEL_RESOURCE_FILES CONFIGURE_DEPENDS
     RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/resources ${CMAKE_CURRENT_SOURCE_DIR}/resources/*)
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/resources_data.cpp)
list(FILTER KORVEL_RESOURCE_FILES EXCLUDE REGEX "(^|/)\\.")
string(REPLACE ";" "|" _files_arg "${KORVEL_RESOURCE_FILES}")
set(_abs_files "")
foreach(f IN LISTS KORVEL_RESOURCE_FILES)
  list(APPEND _abs_files ${CMAKE_CURRENT_SOURCE_DIR}/resources/${f})
endforeach()
add_custom_command(
  OUTPUT ${_gen}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_gen} -DROOT=${CMAKE_CURRENT_SOURCE_DIR}/resources
          "-DFILES=${_files_arg}" -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/GenerateResources.cmake
  DEPENDS ${_abs_files} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/GenerateResources.cmake
  COMMENT "Embedding resources" VERBATIM)
add_library(korvel_resources STATIC ${_gen} ${CMAKE_CURRENT_SOURCE_DIR}/src/korvel/util/resources_index.cc)
target_include_directories(korvel_resources PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)

# Fails when a .cpp or .h file in a library folder is in no library's source list, so a file that was
# added but not listed is found by the suite rather than left out of the build without a word.
# Run as: cmake -DLISTS=<file> -P check_source_lists.cmake, where <file> is written at configure time
# (telvor_write_source_lists): one listed source per line, and "folder <dir>" for each library folder.
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${LISTS} lines)
set(listed)
set(folders)
foreach(line IN LISTS lines)
  if(line MATCHES "^folder (.*)$")
    list(APPEND folders ${CMAKE_MATCH_1})
  else()
    list(APPEND listed ${line})
  endif()
endforeach()

set(missing)
foreach(folder IN LISTS folders)
  file(GLOB found ${folder}/*.cpp ${folder}/*.h)
  foreach(source IN LISTS found)
    if(NOT source IN_LIST listed)
      list(APPEND missing ${source})
    endif()
  endforeach()
endforeach()

if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "In no library's source list (add them to their folder's CMakeLists.txt):\n  ${text}")
endif()

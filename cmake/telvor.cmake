# Shared build rules.

set(TELVOR_WARNINGS -Wall -Wextra -Werror)

# Libraries compile their files in batches: Qt's, QCoro's and nlohmann-json's headers are parsed, and what their
# templates make compiled, once a batch instead of once a file (eight files of media/ took 25 s of compiler time
# as one batch, 78 s one by one). A file whose file-local names are those of another file of its library goes in
# cmake/compile_apart.cmake.
option(TELVOR_UNITY_LIBRARIES "Compile the files of each library in batches" ON)
set(TELVOR_UNITY_LIBRARY_BATCH 8 CACHE STRING "Files of a library compiled as one")
if(TELVOR_SANITIZE)
  # GCC's flow-based warnings take the sanitizers' added checks for paths of their own and report accesses
  # that cannot happen; the normal build keeps them.
  list(APPEND TELVOR_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
    -Wno-maybe-uninitialized -Wno-restrict -Wno-null-dereference)
endif()

# telvor_library(NAME SOURCES <files...> LINK <targets...> [PRIVATE <targets...>])
# One static library per subsystem, built position-independent so it can go into app.so. Sources are listed
# in the folder's CMakeLists.txt; the suite's build.source_lists test finds a file that is in no list. LINK
# names what the library's headers use (public); after PRIVATE comes what only its .cpp files use.
function(telvor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TELVOR_LIBRARIES ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${TELVOR_WARNINGS})
  target_compile_definitions(${name} PUBLIC QT_NO_KEYWORDS)
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
  if(TELVOR_UNITY_LIBRARIES)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TELVOR_UNITY_LIBRARY_BATCH})
    # A coroutine's frame holding a type of the batch's anonymous namespace is no fault of a batch.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# telvor_compile_libraries_apart()
# Takes the files of cmake/compile_apart.cmake out of their libraries' batches. Called once every library has all
# its sources.
function(telvor_compile_libraries_apart)
  include(${PROJECT_SOURCE_DIR}/cmake/compile_apart.cmake)
  get_property(libraries GLOBAL PROPERTY TELVOR_LIBRARIES)
  foreach(library IN LISTS libraries)
    get_target_property(sources ${library} SOURCES)
    get_target_property(dir ${library} SOURCE_DIR)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
      if(relative IN_LIST TELVOR_COMPILE_APART)
        set_source_files_properties(${path} TARGET_DIRECTORY ${library} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# telvor_write_source_lists(FILE)
# Writes every library's sources (absolute paths) and, as "folder <dir>" lines, the folders they are in,
# for cmake/check_source_lists.cmake. Called once every library has all its sources.
function(telvor_write_source_lists file)
  get_property(libraries GLOBAL PROPERTY TELVOR_LIBRARIES)
  set(text "")
  set(folders)
  foreach(library IN LISTS libraries)
    get_target_property(sources ${library} SOURCES)
    get_target_property(dir ${library} SOURCE_DIR)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      string(APPEND text "${path}\n")
      cmake_path(GET path PARENT_PATH folder)
      list(APPEND folders ${folder})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    string(APPEND text "folder ${folder}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()

option(TELVOR_UNITY_TESTS "Compile the files of each test program in batches" ON)

# Test executables: tests/<folder>/*_test.cpp is unit, *_itest.cpp integration (processes, sockets),
# *_uitest.cpp ui (offscreen widgets), *_xtest.cpp x11 (Xvfb). One executable per folder and label.
# Tests keep a glob by suffix where libraries list their sources: the suffix already names the executable and
# the label a file belongs to, so a list would only repeat the folder's file names.
function(telvor_test_folder folder)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  foreach(kind IN ITEMS test:unit itest:integration uitest:ui xtest:x11)
    string(REPLACE ":" ";" pair ${kind})
    list(GET pair 0 suffix)
    list(GET pair 1 label)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_${suffix}.cpp)
    if(NOT sources)
      continue()
    endif()
    set(target test_${folder}_${label})
    add_executable(${target} ${sources})
    target_compile_options(${target} PRIVATE ${TELVOR_WARNINGS})
    target_link_libraries(${target} PRIVATE ${ARG_LINK} telvor_test_support)
    target_compile_definitions(${target} PRIVATE TELVOR_TEST_LABEL="${label}")
    # moc for a test program only where one of its files declares a Qt class (tests/CMakeLists.txt).
    foreach(source IN LISTS sources)
      file(STRINGS ${source} qt_classes REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE" LIMIT_COUNT 1)
      if(qt_classes)
        set_target_properties(${target} PROPERTIES AUTOMOC ON)
        break()
      endif()
    endforeach()
    # The headers nearly every test file includes, compiled once (tests/CMakeLists.txt).
    target_precompile_headers(${target} REUSE_FROM telvor_test_pch)
    target_compile_options(${target} PRIVATE -Winvalid-pch)
    if(TELVOR_UNITY_TESTS)
      # Batches of test files parse the heavy headers (Qt, QCoro, GoogleTest, nlohmann-json) once. The files
      # of a batch share one anonymous namespace, so a test program's file-local names differ from file to
      # file, and GCC's warning about a fixture in another file's anonymous namespace does not apply.
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    gtest_discover_tests(${target}
      PROPERTIES LABELS ${label}
      ENVIRONMENT "QT_QPA_PLATFORM=$<IF:$<STREQUAL:${label},x11>,xcb,offscreen>\\;TELVOR_BUILD_DIR=${PROJECT_BINARY_DIR}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# Shared build rules. Sources are picked up by folder so adding a file needs no list edit.

set(TELVOR_WARNINGS -Wall -Wextra -Werror)
if(TELVOR_SANITIZE)
  # GCC's flow-based warnings take the sanitizers' added checks for paths of their own and report accesses
  # that cannot happen; the normal build keeps them.
  list(APPEND TELVOR_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
    -Wno-maybe-uninitialized -Wno-restrict -Wno-null-dereference)
endif()

# telvor_library(NAME FOLDERS <dirs...> LINK <targets...>)
# One static library per subsystem, built position-independent so it can go into app.so.
function(telvor_library name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;LINK" ${ARGN})
  set(sources)
  foreach(folder IN LISTS ARG_FOLDERS)
    file(GLOB found CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    list(APPEND sources ${found})
  endforeach()
  add_library(${name} STATIC ${sources})
  # A re-glob (a file came or went) re-runs configure; make AUTOMOC rescan then, or a header that newly
  # declares Q_OBJECT is never moc'ed in an existing build folder.
  file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/timestamp)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${TELVOR_WARNINGS})
  target_compile_definitions(${name} PUBLIC QT_NO_KEYWORDS)
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# Test executables: tests/<folder>/*_test.cpp is unit, *_itest.cpp integration (processes, sockets),
# *_uitest.cpp ui (offscreen widgets), *_xtest.cpp x11 (Xvfb). One executable per folder and label.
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
    gtest_discover_tests(${target}
      PROPERTIES LABELS ${label}
      ENVIRONMENT "QT_QPA_PLATFORM=$<IF:$<STREQUAL:${label},x11>,xcb,offscreen>\\;TELVOR_BUILD_DIR=${PROJECT_BINARY_DIR}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# Folders appear as the system grows; a missing one is simply not built yet.
function(kiv_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# kiv_add_gtest(NAME name SOURCES ... LIBS ... [LABELS ...] [PROPERTIES key value ...])
# One GoogleTest executable registered with ctest test by test; PROPERTIES are
# further test properties (fixtures, environment) given to every test of it.
function(kiv_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" ${T_PROPERTIES})
endfunction()

# kiv_add_globbed_library(NAME name KIND STATIC|SHARED LIBS ...)
# A library made of every .cpp of the current folder; several people add
# files to these folders, so the list is not kept by hand. Headers of the
# folder are public. Without sources yet it is an interface library.
function(kiv_add_globbed_library)
  cmake_parse_arguments(L "" "NAME;KIND" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${L_NAME} ${L_KIND} ${sources})
    target_include_directories(${L_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${L_NAME} PUBLIC ${L_LIBS})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${L_NAME} INTERFACE ${L_LIBS})
  endif()
endfunction()

# kiv_add_globbed_tests(LIBS ...)
# Every *_test.cpp of the current folder becomes one test executable of the
# same name; files named *_threaded_test.cpp are labelled "threaded" so that
# they also run under ThreadSanitizer. Subfolders with their own
# CMakeLists.txt are added too.
function(kiv_add_globbed_tests)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test ${tests})
    get_filename_component(name ${test} NAME_WE)
    set(labels "")
    if(name MATCHES "_threaded_test$")
      set(labels threaded)
    endif()
    kiv_add_gtest(NAME ${name} SOURCES ${test} LIBS ${T_LIBS} LABELS ${labels})
  endforeach()
  file(GLOB subdirs CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(subdir ${subdirs})
    if(IS_DIRECTORY ${subdir} AND EXISTS ${subdir}/CMakeLists.txt)
      add_subdirectory(${subdir})
    endif()
  endforeach()
endfunction()

# Unity build: each library and test program is compiled in batches of
# source files, so that the logging and formatting templates every file uses
# are compiled once a batch rather than once a file; it roughly halves the
# build's CPU time. Files that cannot share a batch (a helper of the same
# name in an unnamed namespace of another file, a definition a test program
# replaces at link time) are listed in cmake/unity-apart.txt and compiled on
# their own. A redefinition error that appears only in this build means one
# more file belongs on that list (or a helper wants a more specific name).
option(VLM_UNITY "Compile sources in batches (unity build)" ON)
if(VLM_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # A test fixture in an unnamed namespace is "in the main file" only when
  # its file is compiled alone; in a batch g++ warns about every test of it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

# Called once every target exists: source properties belong to the folder
# whose targets use them, so the list is applied in each.
function(vlm_unity_apart)
  if(NOT VLM_UNITY)
    return()
  endif()
  get_directory_property(subdirs DIRECTORY ${CMAKE_SOURCE_DIR} SUBDIRECTORIES)
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/unity-apart.txt apart REGEX "^[^#]")
  foreach(f ${apart})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${f})
      message(FATAL_ERROR "cmake/unity-apart.txt names ${f}, which does not exist")
    endif()
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/${f} DIRECTORY ${CMAKE_SOURCE_DIR} ${subdirs}
                 PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

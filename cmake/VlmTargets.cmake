# Sources are picked up by glob so that parallel work on different classes
# never has to touch the same build file. Each folder's main.cpp is its
# program's entry point and stays out of the folder's library. A folder's
# sub-folders (its feature families) are part of its library.

function(vlm_library name folder)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/generated/${name}_empty.cpp)
    file(WRITE ${stub} "// ${folder} has no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS})

  # Remember which folders this one may include: its own and those of every
  # project library it links, directly or through another.
  set(allowed ${folder})
  foreach(lib ${ARG_PUBLIC_LIBS})
    get_property(lib_folders GLOBAL PROPERTY VLM_ALLOWED_${lib})
    if(lib_folders)
      list(APPEND allowed ${lib_folders})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY VLM_ALLOWED_${name} ${allowed})
  set_property(GLOBAL PROPERTY VLM_FOLDER_LIB_${folder} ${name})
  set_property(GLOBAL APPEND PROPERTY VLM_FOLDERS ${folder})
endfunction()

# Writes the table of allowed includes (one line per folder: the folder, then
# the folders it may include) for the layering check.
function(vlm_write_layering)
  get_property(folders GLOBAL PROPERTY VLM_FOLDERS)
  set(text "")
  foreach(folder ${folders})
    get_property(lib GLOBAL PROPERTY VLM_FOLDER_LIB_${folder})
    get_property(allowed GLOBAL PROPERTY VLM_ALLOWED_${lib})
    string(REPLACE ";" " " allowed "${allowed}")
    string(APPEND text "${folder} ${allowed}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/generated/layering.txt "${text}")
endfunction()

function(vlm_program name folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(EXISTS ${CMAKE_SOURCE_DIR}/${folder}/main.cpp)
    add_executable(${name} ${CMAKE_SOURCE_DIR}/${folder}/main.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
endfunction()

# Which folder of src/ may use which. A layer table (cmake/TrovaneLayers.cmake
# sets it as TROVANE_LAYERS) has one entry per folder that holds sources:
#   "<folder>: <folders it may use...>"      e.g. "playback/player: platform store playback/engine"
# A folder may always use itself. An entry may also name one header of a
# folder ("low: mid/Names.h"): that header may be included, and
# nothing else of its folder. Folders nest: a source or a target belongs to
# the longest folder of the table that holds it, and an include "x/y/File.h"
# to the longest folder of the table that prefixes it. Includes and libraries
# from outside the table (Qt, <nlohmann/json.hpp>, "httplib.h", CURL::libcurl,
# Threads::Threads) are not checked. Two checks hold the table:
#   trovane_check_layers(ROOT <src> LAYERS <entries...>)
#     at configure time, once the folders are added: no library or executable
#     of a folder links a library of a folder it may not use.
#   cmake -DROOT=<src> -DLAYERS_FILE=<file setting TROVANE_LAYERS> -P cmake/TrovaneDeps.cmake
#     as a test: every folder that holds sources has an entry, and no source
#     includes a header of a folder it may not use.

# Run as a script, the file sets its own policies (IN_LIST needs them).
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Reads the table <entries> into the caller's _trovane_layers (the folders)
# and _trovane_uses_<folder> (what each may use besides itself); faults of the
# table itself go to the list <problems>.
function(_trovane_read_layers entries problems)
  set(folders "")
  set(found "")
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^[ \t]*([^: \t]+)[ \t]*:(.*)$")
      list(APPEND found "layer table: \"${entry}\" is not \"<folder>: <folders it may use...>\"")
      continue()
    endif()
    set(folder ${CMAKE_MATCH_1})
    string(REGEX MATCHALL "[^ \t\n]+" uses "${CMAKE_MATCH_2}")
    if(folder IN_LIST folders)
      list(APPEND found "layer table: ${folder} has two entries")
    endif()
    list(APPEND folders ${folder})
    set(_trovane_uses_${folder} ${uses} PARENT_SCOPE)
    set(uses_${folder} ${uses})
  endforeach()
  set(_trovane_layers ${folders})
  foreach(folder IN LISTS folders)
    foreach(used IN LISTS uses_${folder})
      _trovane_layer_of(owner ${used})
      if(NOT used IN_LIST folders AND (owner STREQUAL "" OR NOT used MATCHES "\\.h(pp)?$"))
        list(APPEND found "layer table: ${folder} may use ${used}, which is neither a folder of the table nor a header of one")
      endif()
    endforeach()
  endforeach()
  set(_trovane_layers ${folders} PARENT_SCOPE)
  set(${problems} ${found} PARENT_SCOPE)
endfunction()

# The longest folder of the table that holds <path> (relative to src/), or "".
function(_trovane_layer_of out path)
  get_filename_component(dir "${path}" DIRECTORY)
  while(NOT dir STREQUAL "" AND NOT dir IN_LIST _trovane_layers)
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

function(_trovane_report problems)
  list(REMOVE_DUPLICATES problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "These break the layer rules (a folder uses only itself and what its entry in "
                      "the layer table names):\n  ${text}")
endfunction()

function(trovane_check_layers)
  cmake_parse_arguments(L "" "ROOT" "LAYERS" ${ARGN})
  _trovane_read_layers("${L_LAYERS}" problems)
  # Every directory added so far, walked from the top: the targets of one
  # under ROOT belong to its folder of the table (a folder without a
  # CMakeLists.txt of its own has no directory and no targets).
  set(targets "")
  set(owners "")
  set(dirs ${CMAKE_SOURCE_DIR})
  while(NOT dirs STREQUAL "")
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    cmake_path(IS_PREFIX L_ROOT ${dir} NORMALIZE under_root)
    if(NOT under_root)
      continue()
    endif()
    file(RELATIVE_PATH rel ${L_ROOT} ${dir}/CMakeLists.txt)
    _trovane_layer_of(folder ${rel})
    if(folder STREQUAL "")
      continue()
    endif()
    get_property(defined DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS defined)
      list(APPEND targets ${target})
      list(APPEND owners ${folder})
    endforeach()
  endwhile()
  foreach(target folder IN ZIP_LISTS targets owners)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS links interface_links)
      list(FIND targets "${lib}" at)
      if(at LESS 0)
        continue()
      endif()
      list(GET owners ${at} used)
      if(NOT used STREQUAL folder AND NOT used IN_LIST _trovane_uses_${folder})
        list(APPEND problems "${target} (${folder}) links ${lib} (${used})")
      endif()
    endforeach()
  endforeach()
  if(problems)
    _trovane_report("${problems}")
  endif()
endfunction()

# The number of the first line of <file> that reads exactly <line>.
function(_trovane_line_of out file line)
  file(READ ${file} text)
  string(FIND "\n${text}\n" "\n${line}\n" at)
  if(at LESS 0)
    set(${out} "?" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "\n${text}" 0 ${at} before)
  string(REGEX REPLACE "[^\n]" "" newlines "${before}")
  string(LENGTH "${newlines}" count)
  math(EXPR count "${count} + 1")
  set(${out} ${count} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT IS_DIRECTORY "${ROOT}")
    message(FATAL_ERROR "ROOT (${ROOT}) is not a folder")
  endif()
  include(${LAYERS_FILE})
  _trovane_read_layers("${TROVANE_LAYERS}" problems)
  file(GLOB_RECURSE sources RELATIVE ${ROOT}
       ${ROOT}/*.h ${ROOT}/*.hpp ${ROOT}/*.c ${ROOT}/*.cc ${ROOT}/*.cpp)
  list(SORT sources)
  foreach(source IN LISTS sources)
    get_filename_component(dir ${source} DIRECTORY)
    if(NOT dir IN_LIST _trovane_layers)
      list(APPEND problems "${dir}/: holds sources but has no entry in the layer table")
    endif()
    _trovane_layer_of(folder ${source})
    if(folder STREQUAL "")
      continue()
    endif()
    file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "[\"<]([^\">]+)" _ "${line}")
      set(header ${CMAKE_MATCH_1})
      _trovane_layer_of(used ${header})
      if(NOT used STREQUAL "" AND NOT used STREQUAL folder AND NOT used IN_LIST _trovane_uses_${folder}
         AND NOT header IN_LIST _trovane_uses_${folder})
        _trovane_line_of(number ${ROOT}/${source} "${line}")
        string(STRIP "${line}" line)
        list(APPEND problems "${source}:${number}: ${line} (${folder} may not use ${used})")
      endif()
    endforeach()
  endforeach()
  if(problems)
    _trovane_report("${problems}")
  endif()
  message(STATUS "Every folder of ${ROOT} includes only itself and what the layer table allows")
endif()

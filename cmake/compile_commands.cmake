# Merges the compilation databases of the host build and the cross
# sub-builds into one, for clangd and clang-tidy, and links it from the
# source root so that editors find it with no set-up.
#
#   cmake -DOUT=<file> -DLINK=<path> -DHOST=<db> -DFIRMWARE=<db> -DIMAGES=<db> -P compile_commands.cmake
#
# The cross entries name arm-none-eabi-g++, whose system headers (picolibc,
# libstdc++) clang cannot find on its own: they are asked of the compiler
# and added as -isystem, in its order. --specs is GCC's alone and dropped.
# Only the tools see these changes; the firmware is built as before.
cmake_minimum_required(VERSION 3.25)

# The cross compiler's <...> search list, for one language.
function(cross_system_dirs compiler lang out)
  execute_process(
    COMMAND ${compiler} -mcpu=cortex-m3 -mthumb --specs=picolibc.specs -E -x ${lang} -v /dev/null -o /dev/null
    ERROR_VARIABLE log OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot ask ${compiler} for its include directories:\n${log}")
  endif()
  string(REGEX MATCH "#include <\\.\\.\\.> search starts here:\n(.*)End of search list" _ "${log}")
  string(REPLACE "\n" ";" lines "${CMAKE_MATCH_1}")
  set(flags "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" dir)
    if(dir)
      file(REAL_PATH "${dir}" dir)
      string(APPEND flags " -isystem ${dir}")
    endif()
  endforeach()
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

set(entries "")
set(count 0)

function(add_db db cross)
  if(NOT EXISTS "${db}")
    return()
  endif()
  file(READ "${db}" json)
  string(JSON n LENGTH "${json}")
  if(n EQUAL 0)
    return()
  endif()
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(JSON entry GET "${json}" ${i})
    if(cross)
      string(JSON command GET "${entry}" command)
      string(REGEX REPLACE " --specs=[^ ]+" "" command "${command}")
      string(REGEX MATCH "^[^ ]+" compiler "${command}")
      if(compiler MATCHES "g\\+\\+$")
        set(dirs "${CXX_DIRS}")
      else()
        set(dirs "${C_DIRS}")
      endif()
      string(REGEX REPLACE "^([^ ]+)" "\\1${dirs}" command "${command}")
      string(REPLACE "\\" "\\\\" command "${command}")
      string(REPLACE "\"" "\\\"" command "${command}")
      string(JSON entry SET "${entry}" command "\"${command}\"")
    endif()
    string(APPEND entries ",\n${entry}")
    math(EXPR count "${count} + 1")
  endforeach()
  set(entries "${entries}" PARENT_SCOPE)
  set(count "${count}" PARENT_SCOPE)
endfunction()

cross_system_dirs(arm-none-eabi-g++ c++ CXX_DIRS)
cross_system_dirs(arm-none-eabi-gcc c C_DIRS)
add_db("${HOST}" OFF)
foreach(db IN ITEMS "${FIRMWARE}" "${IMAGES}")
  add_db("${db}" ON)
endforeach()

string(SUBSTRING "${entries}" 1 -1 entries)
file(WRITE "${OUT}.tmp" "[${entries}\n]\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
if(LINK)
  get_filename_component(link_dir "${LINK}" DIRECTORY)
  file(RELATIVE_PATH target "${link_dir}" "${OUT}")
  file(CREATE_LINK "${target}" "${LINK}" SYMBOLIC)
endif()
message(STATUS "compile_commands.json: ${count} entries")

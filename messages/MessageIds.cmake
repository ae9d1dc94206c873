# Writes the C++ header of the message ids from the message compiler's source: one
# constant per SymbolicName line, its value the severity bits over the MessageId, and
# the list of every id in the order of the file.
#   cmake -DSOURCE=pelorms1.mc -DOUTPUT=MessageIds.h -P MessageIds.cmake
if(NOT SOURCE OR NOT OUTPUT)
  message(FATAL_ERROR "MessageIds.cmake needs -DSOURCE=... and -DOUTPUT=...")
endif()

file(STRINGS ${SOURCE} lines)
set(severity_Success 0)
set(severity_Informational 1)
set(severity_Warning 2)
set(severity_Error 3)

set(severity 0)
set(next_id 1)
set(message_id "")
set(constants "")
set(names "")
set(count 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^MessageId[ \t]*=[ \t]*(0[xX][0-9a-fA-F]+|[0-9]+)?")
    if(CMAKE_MATCH_1)
      math(EXPR message_id "${CMAKE_MATCH_1}")
    else()
      set(message_id ${next_id})
    endif()
    math(EXPR next_id "${message_id} + 1")
  elseif(line MATCHES "^Severity[ \t]*=[ \t]*([A-Za-z]+)")
    if(NOT DEFINED severity_${CMAKE_MATCH_1})
      message(FATAL_ERROR "${SOURCE}: unknown severity ${CMAKE_MATCH_1}")
    endif()
    set(severity ${severity_${CMAKE_MATCH_1}})
  elseif(line MATCHES "^SymbolicName[ \t]*=[ \t]*([A-Za-z_][A-Za-z0-9_]*)")
    if(message_id STREQUAL "")
      message(FATAL_ERROR "${SOURCE}: ${CMAKE_MATCH_1} has no MessageId before it")
    endif()
    set(name ${CMAKE_MATCH_1})
    # The top two bits hold the severity; math() is 64-bit, so the value stays positive.
    math(EXPR value "(${severity} << 30) | ${message_id}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${value}" 2 -1 digits)
    string(TOLOWER "${digits}" digits)
    string(LENGTH "${digits}" width)
    while(width LESS 8)
      string(PREPEND digits "0")
      math(EXPR width "${width} + 1")
    endwhile()
    string(APPEND constants "inline constexpr std::uint32_t ${name} = 0x${digits};\n")
    string(APPEND names "    ${name},\n")
    math(EXPR count "${count} + 1")
    set(message_id "")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${SOURCE}: no SymbolicName line")
endif()

set(text "// Generated from messages/pelorms1.mc by messages/MessageIds.cmake: do not edit.
// The ids of the server's message texts, by their symbolic names.
#pragma once

#include <array>
#include <cstdint>

namespace sorvane {

${constants}
// Every message id in the order of the message file.
inline constexpr std::array<std::uint32_t, ${count}> kMessageIds = {
${names}};

}  // namespace sorvane
")
# Rewritten only when it changes, so that a touched message file rebuilds nothing else.
file(WRITE ${OUTPUT}.tmp "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.tmp ${OUTPUT})
file(REMOVE ${OUTPUT}.tmp)

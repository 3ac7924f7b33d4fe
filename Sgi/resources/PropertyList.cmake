# The plug-in property list: the one description of its 462 bytes.
#
#   cmake -DOUTPUT_DIR=<dir> -P PropertyList.cmake
#
# writes <dir>/PropertyListBytes.inc, the bytes as a C initializer (the ELF
# section of the Linux module and the tests), and <dir>/PropertyListWords.rc,
# the same bytes as little-endian 16-bit words for the resource compiler.
#
# Layout (all numbers little-endian):
#   header   u16 1, u32 0, u32 record count
#   record   vendor code, key code, u32 identifier 0, u32 data length (a
#            multiple of 4, counting the zero padding), data
# A four-character code is a u32 whose first character is the most
# significant byte, so its characters stand reversed in the bytes ("kind" is
# stored "dnik"). Extension lists and names are plain characters in reading
# order, zero-padded to the record length.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED OUTPUT_DIR)
  message(FATAL_ERROR "PropertyList.cmake: set OUTPUT_DIR")
endif()

set(kVendor "K7RW")

# Hex of the code's characters, reversed: the u32's little-endian bytes.
function(code_hex out text)
  string(LENGTH "${text}" n)
  if(NOT n EQUAL 4)
    message(FATAL_ERROR "four-character code expected, got '${text}'")
  endif()
  string(HEX "${text}" h)
  string(SUBSTRING "${h}" 0 2 c0)
  string(SUBSTRING "${h}" 2 2 c1)
  string(SUBSTRING "${h}" 4 2 c2)
  string(SUBSTRING "${h}" 6 2 c3)
  set(${out} "${c3}${c2}${c1}${c0}" PARENT_SCOPE)
endfunction()

function(le_hex out value bytes)
  set(h "")
  foreach(i RANGE 1 ${bytes})
    math(EXPR b "${value} & 255" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${b}" 2 -1 b)
    string(LENGTH "${b}" bl)
    if(bl EQUAL 1)
      set(b "0${b}")
    endif()
    string(APPEND h "${b}")
    math(EXPR value "${value} >> 8")
  endforeach()
  set(${out} "${h}" PARENT_SCOPE)
endfunction()

# Zero bytes up to the next multiple of 4.
function(pad_hex out h)
  string(LENGTH "${h}" n)
  math(EXPR rest "(8 - (${n} % 8)) % 8")
  if(rest GREATER 0)
    string(REPEAT "0" ${rest} zeros)
    string(APPEND h "${zeros}")
  endif()
  set(${out} "${h}" PARENT_SCOPE)
endfunction()

set(list_hex "")
set(record_count 0)

# add_property(KEY FORM VALUES...), FORM one of:
#   CODES   four-character codes, each a reversed u32
#   TEXT    characters in reading order, zero-padded
#   PASCAL  a length byte, the characters, zero-padded
#   BYTES   the data bytes as hex, in order
#   U16     16-bit numbers
macro(add_property key form)
  set(data "")
  if("${form}" STREQUAL "CODES")
    foreach(code IN ITEMS ${ARGN})
      code_hex(h "${code}")
      string(APPEND data "${h}")
    endforeach()
  elseif("${form}" STREQUAL "TEXT")
    string(HEX "${ARGV2}" data)
  elseif("${form}" STREQUAL "PASCAL")
    string(LENGTH "${ARGV2}" chars)
    if(chars GREATER 255)
      message(FATAL_ERROR "name text longer than its length byte can say")
    endif()
    le_hex(data ${chars} 1)
    string(HEX "${ARGV2}" h)
    string(APPEND data "${h}")
  elseif("${form}" STREQUAL "BYTES")
    set(data "${ARGV2}")
  elseif("${form}" STREQUAL "U16")
    foreach(v IN ITEMS ${ARGN})
      le_hex(h ${v} 2)
      string(APPEND data "${h}")
    endforeach()
  else()
    message(FATAL_ERROR "unknown property form ${form}")
  endif()
  pad_hex(data "${data}")
  string(LENGTH "${data}" hex_length)
  math(EXPR data_length "${hex_length} / 2")
  code_hex(vendor_hex "${kVendor}")
  code_hex(key_hex "${key}")
  le_hex(id_hex 0 4)
  le_hex(length_hex ${data_length} 4)
  string(APPEND list_hex "${vendor_hex}${key_hex}${id_hex}${length_hex}${data}")
  math(EXPR record_count "${record_count} + 1")
endmacro()

# The records, in order.
add_property(kind CODES "K7RF")                            # a file-format module
add_property(vers BYTES "00000100")                        # u32 0x00010000
add_property(prty BYTES "00000000")
add_property(host CODES "    ")                            # any host
add_property(name PASCAL "$$$/VX/Format/Name/SGI=SGI")     # 26 characters: length 28
add_property(mode BYTES "d0300000")                        # big-endian 0xD030: modes 0 1 3 10 11
add_property(RdTy CODES "SGI " "    ")                     # type read, any creator
add_property(fmTC CODES "SGI " "K7RW")
add_property(8664 TEXT "FilterMain")                       # x86-64 entry point, zero-ended
add_property(RdEx TEXT "sgi bw  rgb ")                     # extensions read
add_property(WrEx TEXT "sgi ")                             # extension written
add_property(WrTy CODES "SGI " "K7RW")                     # type written
add_property(fftT CODES "SGI " "    ")
add_property(fftE TEXT "sgi bw  rgb ")
add_property(fmtf BYTES "30000000")                        # flag byte 0x30
add_property(mxch U16 1 3 0 4 0 0 0 0 0 0 0 4 0 0 0 0)
add_property(mxsz U16 30000 30000)                         # 30000 x 30000 pixels
add_property(fmip BYTES "00000000")

le_hex(h_version 1 2)
le_hex(h_zero 0 4)
le_hex(h_count ${record_count} 4)
set(list_hex "${h_version}${h_zero}${h_count}${list_hex}")

string(LENGTH "${list_hex}" hex_length)
math(EXPR size "${hex_length} / 2")
if(NOT size EQUAL 462)
  message(FATAL_ERROR "property list is ${size} bytes, not 462")
endif()

# C initializer, 16 bytes a line.
set(c_text "// Generated from Sgi/resources/PropertyList.cmake; ${size} bytes.\n")
set(rc_text "/* Generated from Sgi/resources/PropertyList.cmake; ${size} bytes as 16-bit words. */\n")
math(EXPR last "${size} - 1")
foreach(i RANGE 0 ${last})
  math(EXPR at "${i} * 2")
  string(SUBSTRING "${list_hex}" ${at} 2 b)
  string(APPEND c_text "0x${b},")
  math(EXPR col "${i} % 16")
  if(col EQUAL 15 OR i EQUAL last)
    string(APPEND c_text "\n")
  endif()
endforeach()
math(EXPR words_last "${size} / 2 - 1")
foreach(i RANGE 0 ${words_last})
  math(EXPR at "${i} * 4")
  string(SUBSTRING "${list_hex}" ${at} 2 lo)
  math(EXPR at "${at} + 2")
  string(SUBSTRING "${list_hex}" ${at} 2 hi)
  if(i EQUAL words_last)
    string(APPEND rc_text "0x${hi}${lo}\n")
  else()
    string(APPEND rc_text "0x${hi}${lo},")
    math(EXPR col "${i} % 12")
    if(col EQUAL 11)
      string(APPEND rc_text "\n")
    endif()
  endif()
endforeach()

file(WRITE "${OUTPUT_DIR}/PropertyListBytes.inc" "${c_text}")
file(WRITE "${OUTPUT_DIR}/PropertyListWords.rc" "${rc_text}")

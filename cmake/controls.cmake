# kestrum_controls_header(<controls.txt> <header>): the table of controls
# (its format at the top of controls.txt) as C++ arrays for the harness,
# the tests, the fuzzer and the renderer: kt::table::objects, pedals and
# boardControls, each row as the file has it, in its order. Written at
# configure time; an edited table makes the build configure again.
#
# Copyright (c) 2026, the kestrum developers. BSD-3-Clause.

# A field as a C++ string literal: "-" is empty; with `spaces`, "_" is a space.
function(kt_controls_text out value spaces)
  if(value STREQUAL "-")
    set(value "")
  elseif(spaces)
    string(REPLACE "_" " " value "${value}")
  endif()
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(kestrum_controls_header table header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  # Only the rows: a comment may hold what a CMake list cannot.
  file(STRINGS ${table} rows ENCODING UTF-8 REGEX "^(object|pedal|control)[ \t]")
  set(objects "")
  set(pedals "")
  set(controls "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "[ \t]+" ";" f "${row}")
    list(GET f 0 kind)
    list(LENGTH f n)
    if(kind STREQUAL "object" OR kind STREQUAL "pedal")
      if(n LESS 8)
        message(FATAL_ERROR "${table}: a ${kind} row needs 8 fields: ${row}")
      endif()
      list(SUBLIST f 7 -1 about)
      list(JOIN about " " about)
      kt_controls_text(about "${about}" OFF)
    endif()
    if(kind STREQUAL "object")
      list(GET f 1 cls)
      list(GET f 2 sel)
      list(GET f 3 inlet)
      list(GET f 4 low)
      list(GET f 5 high)
      list(GET f 6 unit)
      kt_controls_text(unit "${unit}" OFF)
      string(APPEND objects
        "    {\"${cls}\", \"${sel}\", ${inlet}, ${low}, ${high}, ${unit}, ${about}},\n")
    elseif(kind STREQUAL "pedal")
      set(p "")
      foreach(i RANGE 1 6)
        list(GET f ${i} v)
        kt_controls_text(v "${v}" ON)
        list(APPEND p "${v}")
      endforeach()
      list(JOIN p ", " p)
      string(APPEND pedals "    {${p}, ${about}},\n")
    else()
      if(NOT n EQUAL 13)
        message(FATAL_ERROR "${table}: a control row has 13 fields: ${row}")
      endif()
      list(GET f 1 pedal)
      list(GET f 2 name)
      list(GET f 3 how)
      list(GET f 6 value)
      set(numbers "")
      foreach(i 4 5 6 7)
        list(GET f ${i} v)
        if(v STREQUAL "-" AND i EQUAL 7)
          set(v 0)
        elseif(v STREQUAL "-")
          set(v ${value})  # a fixed control's range: its value
        endif()
        list(APPEND numbers ${v})
      endforeach()
      list(JOIN numbers ", " numbers)
      list(GET f 8 unit)
      kt_controls_text(unit "${unit}" OFF)
      list(GET f 9 to)
      kt_controls_text(to "${to}" OFF)
      list(GET f 10 target)
      list(GET f 11 preset)
      if(preset STREQUAL "yes")
        set(preset true)
      else()
        set(preset false)
      endif()
      list(GET f 12 label)
      if(label STREQUAL "-")
        set(label ${name})
      endif()
      kt_controls_text(label "${label}" ON)
      string(APPEND controls "    {\"${pedal}\", \"${name}\", \"${how}\", ${numbers}, \"${value}\", "
        "${unit}, ${to}, \"${target}\", ${preset}, ${label}},\n")
    endif()
  endforeach()
  file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${table})
  file(CONFIGURE OUTPUT ${header} @ONLY CONTENT [=[
// The table of controls, from @source@ (its format is described there):
// written by cmake/controls.cmake, do not edit.
#pragma once

namespace kt::table {

// A control of a class: inlet 0 is the message "<selector> <value>" at
// the left inlet, k >= 1 a float at the k-th inlet after it.
struct Object {
    const char *cls, *selector;
    int inlet;
    double low, high;
    const char *unit, *about;
};

// A pedal of the board, in signal order ("" class: the output stage).
struct Pedal {
    const char *name, *cls, *main, *after, *colour, *title, *about;
};

// A control of a pedal, in the order its face shows them, in the board's
// units; `to` is "", "db" or "percent", `target` a selector or "*~".
struct BoardControl {
    const char *pedal, *name, *kind;
    double low, high, value, step;
    const char *valueText, *unit, *to, *target;
    bool preset;
    const char *label;
};

inline constexpr Object objects[] = {
@objects@};

inline constexpr Pedal pedals[] = {
@pedals@};

inline constexpr BoardControl boardControls[] = {
@controls@};

}  // namespace kt::table
]=])
endfunction()

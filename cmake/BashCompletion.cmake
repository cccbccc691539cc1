# cmake -DQM_PROGRAM=path -DQM_NAME=name -DQM_HELP_ARGS=--help
#       -DQM_OUTPUT=file -P BashCompletion.cmake
#
# Writes the bash completion of program QM_NAME from the options its help
# text lists, so that the completion follows the program's options. An
# option line is an indented line that starts with "-":
#
#   -w, --write FILE       text        -t, --tid=N    text
#   -i <iface> : text                  --keep-early   text
#
# Its names run up to the first word that is neither a name nor a value
# placeholder (upper case, or in <>); a placeholder means the option takes
# a value, and a value named FILE, PICTURE, IMAGE or like them is completed
# as a file name. Words that are not options complete as file names.
foreach(var QM_PROGRAM QM_NAME QM_OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BashCompletion.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT DEFINED QM_HELP_ARGS)
  set(QM_HELP_ARGS --help)
endif()

# Some programs print their usage on standard error, or with a failing
# status (quemon has no --help): both streams count, the status does not.
execute_process(COMMAND ${QM_PROGRAM} ${QM_HELP_ARGS}
                OUTPUT_VARIABLE qm_out ERROR_VARIABLE qm_err TIMEOUT 20)
set(qm_help "${qm_out}\n${qm_err}")
string(REPLACE ";" "," qm_help "${qm_help}")
string(REPLACE "\n" ";" qm_lines "${qm_help}")

set(qm_all "")
set(qm_file_opts "")
set(qm_value_opts "")
foreach(qm_line IN LISTS qm_lines)
  if(NOT qm_line MATCHES "^[ \t]+-")
    continue()
  endif()
  string(STRIP "${qm_line}" qm_line)
  string(REGEX REPLACE "   *.*$" "" qm_spec "${qm_line}")  # before the text
  string(REGEX REPLACE "[ ,]+" ";" qm_words "${qm_spec}")
  set(qm_names "")
  set(qm_value "")
  foreach(qm_word IN LISTS qm_words)
    if(qm_word MATCHES "^(--?[A-Za-z0-9][-A-Za-z0-9]*)\\[?(=([A-Za-z0-9_<>]+))?\\]?$")
      list(APPEND qm_names "${CMAKE_MATCH_1}")
      if(NOT CMAKE_MATCH_3 STREQUAL "")
        set(qm_value "${CMAKE_MATCH_3}")
      endif()
    elseif(qm_names AND (qm_word MATCHES "^[A-Z][A-Z0-9_]*:?$" OR qm_word MATCHES "^<"))
      set(qm_value "${qm_word}")
    else()
      break()
    endif()
  endforeach()
  list(APPEND qm_all ${qm_names})
  if(qm_value MATCHES "FILE|PICTURE|IMAGE|PATH|DIR|[<]file")
    list(APPEND qm_file_opts ${qm_names})
  elseif(NOT qm_value STREQUAL "")
    list(APPEND qm_value_opts ${qm_names})
  endif()
endforeach()
list(REMOVE_DUPLICATES qm_all)
if(NOT qm_all)
  message(FATAL_ERROR "BashCompletion.cmake: no option found in `${QM_NAME} ${QM_HELP_ARGS}`")
endif()

string(MAKE_C_IDENTIFIER "_qm_complete_${QM_NAME}" qm_function)
string(REPLACE ";" " " qm_words "${qm_all}")
set(qm_cases "")
if(qm_file_opts)
  string(REPLACE ";" "|" qm_pattern "${qm_file_opts}")
  string(APPEND qm_cases "    ${qm_pattern})\n      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n      return 0 ;;\n")
endif()
if(qm_value_opts)
  string(REPLACE ";" "|" qm_pattern "${qm_value_opts}")
  string(APPEND qm_cases "    ${qm_pattern})\n      COMPREPLY=()\n      return 0 ;;\n")
endif()

file(WRITE ${QM_OUTPUT} "\
# bash completion for ${QM_NAME}, made from `${QM_NAME} ${QM_HELP_ARGS}` when it was built.
${qm_function}() {
  local cur=\${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=\${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
${qm_cases}  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '${qm_words}' -- \"$cur\")
  else
    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")
  fi
  return 0
}
complete -o filenames -F ${qm_function} ${QM_NAME}
")

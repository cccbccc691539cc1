# cmake -DQM_PROGRAM=path -DQM_NAME=name -DQM_HELP_ARGS=--help
#       -DQM_OUTPUT=file -P BashCompletion.cmake
#
# Writes the bash completion of program QM_NAME from its help text, so that
# the completion follows the program's options. The completion runs on
# bash-completion's helpers (_init_completion, _filedir,
# _available_interfaces, _command_offset); a shell that sources the file
# without bash-completion loaded gets it loaded first.
#
# What is read from the help:
#
#   An option line is an indented line that starts with "-":
#     -w, --write FILE       text        -t, --tid=N    text
#     -i <iface> : text                  --keep-early   text
#   Its names run up to the first word that is neither a name nor a value
#   placeholder (upper case, 0xHHHH, or in <>); a placeholder means the option takes
#   a value. The more indented lines under it continue its text.
#
#   What a value completes to, first rule that fits:
#     a file placeholder (FILE, PICTURE, ...)   file names; capture files
#                                               (.pcap, .pcapng) when the
#                                               placeholder or text says pcap
#     an interface (IFACE, or "interface" in the text)   interface names
#     "comma-separated list of a (..), b (..)"  the words a, b, ... joined
#                                               by commas
#     "a:X | b:Y:Z"                             the model names "a:", "b:"
#     anything else                             nothing
#
#   The usage lines ("Usage: NAME ..." and the lines under it) give the
#   operands: a plain lower-case word outside brackets is a subcommand
#   (de2reg read|write|info); COMMAND means the words from the command on
#   are completed as that command's own line (de2drv -- de2reg ...); other
#   operands complete as file names.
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
# Semicolons and brackets would split or group CMake's list items.
string(REPLACE ";" "," qm_help "${qm_help}")
string(REPLACE "[" "{" qm_help "${qm_help}")
string(REPLACE "]" "}" qm_help "${qm_help}")
string(REPLACE "\n" ";" qm_lines "${qm_help}")

# Pass 1: option entries (names, placeholder, whole text) and usage lines.
set(qm_count 0)
set(qm_usage "")
set(qm_in_usage FALSE)
set(qm_open FALSE)  # the latest option entry may still take continuation lines
foreach(qm_line IN LISTS qm_lines)
  if(qm_line MATCHES "^[Uu]sage: *(.*)$")
    set(qm_in_usage TRUE)
    string(APPEND qm_usage " ${CMAKE_MATCH_1}")
    continue()
  endif()
  if(qm_in_usage AND qm_line MATCHES "^[ \t]+(.*)$")
    string(APPEND qm_usage " ${CMAKE_MATCH_1}")
    continue()
  endif()
  set(qm_in_usage FALSE)
  if(qm_line MATCHES "^[ \t]+-")
    string(STRIP "${qm_line}" qm_line)
    string(REGEX REPLACE "   *.*$" "" qm_head "${qm_line}")  # before the text
    string(REGEX REPLACE "[ ,]+" ";" qm_words "${qm_head}")
    set(qm_names "")
    set(qm_value "")
    foreach(qm_word IN LISTS qm_words)
      if(qm_word MATCHES "^(--?[A-Za-z0-9][-A-Za-z0-9]*){?(=([A-Za-z0-9_<>]+))?}?$")
        list(APPEND qm_names "${CMAKE_MATCH_1}")
        if(NOT CMAKE_MATCH_3 STREQUAL "")
          set(qm_value "${CMAKE_MATCH_3}")
        endif()
      elseif(qm_names AND (qm_word MATCHES "^(0x)?[A-Z][A-Z0-9_.]*:?$" OR qm_word MATCHES "^<"))
        set(qm_value "${qm_word}")
      else()
        break()
      endif()
    endforeach()
    if(qm_names)
      math(EXPR qm_count "${qm_count} + 1")
      set(qm_names_${qm_count} "${qm_names}")
      set(qm_value_${qm_count} "${qm_value}")
      set(qm_text_${qm_count} "${qm_line}")
      set(qm_open TRUE)
    endif()
  elseif(qm_open AND qm_line MATCHES "^[ \t]+([^ \t-].*)$")
    string(APPEND qm_text_${qm_count} " ${CMAKE_MATCH_1}")
  else()
    set(qm_open FALSE)
  endif()
endforeach()
if(qm_count EQUAL 0)
  message(FATAL_ERROR "BashCompletion.cmake: no option found in `${QM_NAME} ${QM_HELP_ARGS}`")
endif()

# Pass 2: what each option's value completes to.
set(qm_all "")
set(qm_value_opts "")
set(qm_cases "")
foreach(qm_i RANGE 1 ${qm_count})
  set(qm_names "${qm_names_${qm_i}}")
  set(qm_value "${qm_value_${qm_i}}")
  set(qm_text "${qm_text_${qm_i}}")
  list(APPEND qm_all ${qm_names})
  if(qm_value STREQUAL "")
    continue()
  endif()
  list(APPEND qm_value_opts ${qm_names})
  string(REPLACE ";" "|" qm_pattern "${qm_names}")
  string(TOLOWER "${qm_value} ${qm_text}" qm_lower)
  set(qm_action "")
  if(qm_value MATCHES "FILE|PICTURE|IMAGE|PATH|DIR|[<]file")
    if(qm_lower MATCHES "pcap")
      set(qm_action "_filedir '@(pcap|pcapng)'")
    else()
      set(qm_action "_filedir")
    endif()
  elseif(qm_value MATCHES "IFACE|iface" OR qm_lower MATCHES "interface")
    set(qm_action "_qm_interfaces")
  elseif(qm_text MATCHES "comma-separated list of (.*)$")
    # "a (what a is), b (...), c (...)": the words before each bracket.
    string(REGEX REPLACE "\\([^)]*\\)" "" qm_items "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "[,; ]+at most.*$" "" qm_items "${qm_items}")
    string(REGEX MATCHALL "[a-z][a-z0-9_-]*" qm_items "${qm_items}")
    string(REPLACE ";" " " qm_items "${qm_items}")
    set(qm_action "_qm_comma_list '${qm_items}'")
  elseif(qm_text MATCHES "[a-z]+:[A-Z]+[^|]* \\| [a-z]+:[A-Z]")
    string(REGEX MATCHALL "(^| )[a-z]+:[A-Z]" qm_models "${qm_text}")
    set(qm_items "")
    foreach(qm_model IN LISTS qm_models)
      string(REGEX REPLACE "^ ?([a-z]+):.*$" "\\1:" qm_model "${qm_model}")
      list(APPEND qm_items "${qm_model}")
    endforeach()
    list(REMOVE_DUPLICATES qm_items)
    string(REPLACE ";" " " qm_items "${qm_items}")
    set(qm_action "_qm_words '${qm_items}'")
  endif()
  if(qm_action STREQUAL "")
    set(qm_action "COMPREPLY=()")
  endif()
  string(APPEND qm_cases "    ${qm_pattern})\n      ${qm_action}\n      return ;;\n")
endforeach()
list(REMOVE_DUPLICATES qm_all)

# Operands, from the usage lines with the bracketed parts taken out
# (innermost first, so that nested ones go too).
set(qm_command FALSE)
if(qm_usage MATCHES "COMMAND")
  set(qm_command TRUE)
endif()
set(qm_bare "${qm_usage}")
set(qm_before "")
while(NOT qm_bare STREQUAL qm_before)
  set(qm_before "${qm_bare}")
  string(REGEX REPLACE "{[^{}]*}" " " qm_bare "${qm_bare}")
  string(REGEX REPLACE "\\([^()]*\\)" " " qm_bare "${qm_bare}")
endwhile()
string(REGEX REPLACE "[ \t]+" ";" qm_bare "${qm_bare}")
set(qm_subcommands "")
set(qm_first TRUE)  # the next word is the program's name
foreach(qm_word IN LISTS qm_bare)
  if(qm_word STREQUAL "")
    continue()
  endif()
  get_filename_component(qm_base "${qm_word}" NAME)
  if(qm_base STREQUAL QM_NAME)
    set(qm_first FALSE)
    set(qm_taken FALSE)
    continue()
  endif()
  if(NOT qm_first AND NOT qm_taken AND qm_word MATCHES "^[a-z][a-z0-9-]*$")
    list(APPEND qm_subcommands "${qm_word}")
  endif()
  set(qm_taken TRUE)  # only the first operand of each usage line
endforeach()
list(REMOVE_DUPLICATES qm_subcommands)
string(REPLACE ";" " " qm_subcommands "${qm_subcommands}")

string(REPLACE ";" "|" qm_value_pattern "${qm_value_opts}")
if(qm_value_pattern STREQUAL "")
  set(qm_value_pattern "--qm-no-value-option--")
endif()
if(qm_command)
  set(qm_operands "\
  # The command and what follows it complete as that command's own line.
  local i
  for ((i = 1; i < cword; i++)); do
    case \${words[i]} in
      --) _qm_command_at $((i + 1)); return ;;
      ${qm_value_pattern}) ((i++)) ;;
      -*) ;;
      *) _qm_command_at $i; return ;;
    esac
  done")
elseif(NOT qm_subcommands STREQUAL "")
  set(qm_operands "\
  # The first operand is a subcommand; those after it are its numbers.
  local i have_command=false
  for ((i = 1; i < cword; i++)); do
    case \${words[i]} in
      ${qm_value_pattern}) ((i++)) ;;
      -*) ;;
      *) have_command=true ;;
    esac
  done")
else()
  set(qm_operands "")
endif()

if(qm_command)
  set(qm_operand_action "_filedir")
elseif(NOT qm_subcommands STREQUAL "")
  set(qm_operand_action "\$have_command || _qm_words '${qm_subcommands}'")
elseif(qm_usage MATCHES "[a-z]+\\.pcap")
  set(qm_operand_action "_filedir '@(pcap|pcapng)'")
else()
  set(qm_operand_action "_filedir")
endif()

string(MAKE_C_IDENTIFIER "_qm_complete_${QM_NAME}" qm_function)
string(REPLACE ";" " " qm_words "${qm_all}")
string(REPLACE ";" " " qm_help_args "${QM_HELP_ARGS}")

string(CONFIGURE [=[
# bash completion for @QM_NAME@, made from `@QM_NAME@ @qm_help_args@` when it was built.

# Sourced by hand into a shell without bash-completion: load it first, the
# completion below runs on its helpers.
if ! declare -F _init_completion >/dev/null; then
  for qm_bc in /usr/share/bash-completion/bash_completion \
               /usr/local/share/bash-completion/bash_completion; do
    [[ -r $qm_bc ]] && . "$qm_bc" && break
  done
  unset qm_bc
fi

# The helpers every completion of the project shares.
if ! declare -F _qm_words >/dev/null; then
  # Offers the words of $1 that start with $cur. Words that end in ':' are
  # beginnings, so no space goes after them.
  _qm_words() {
    COMPREPLY=($(compgen -W "$1" -- "$cur"))
    [[ ${COMPREPLY[*]} == *: ]] && compopt -o nospace 2>/dev/null
    __ltrim_colon_completions "$cur"
  }
  # Completes the last item of a comma-separated list of the words of $1.
  _qm_comma_list() {
    local head=${cur%"${cur##*,}"}
    COMPREPLY=($(compgen -P "$head" -W "$1" -- "${cur##*,}"))
    compopt -o nospace 2>/dev/null
  }
  # Interface names; ip(8) writes a veth end as NAME@PEER, the name is NAME.
  _qm_interfaces() {
    _available_interfaces
    COMPREPLY=("${COMPREPLY[@]%%@*}")
  }
  # Completes words[$1...] as a line of its own command.
  _qm_command_at() {
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$cword
    _command_offset "$1"
  }
fi

@qm_function@() {
  local cur prev words cword split
  _init_completion -s -n : || return
@qm_operands@
  case $prev in
@qm_cases@  esac
  $split && return
  if [[ $cur == -* ]]; then
    _qm_words '@qm_words@'
    return
  fi
  @qm_operand_action@
}
complete -F @qm_function@ @QM_NAME@
]=] qm_script @ONLY)
file(WRITE ${QM_OUTPUT} "${qm_script}")
